// The self-test: checks, without a window and without a login, that the
// platform works on this machine, and writes one JSON report. The Linux
// report has the Windows one's keys, with the secret store's in place of
// DPAPI's, and says what the desktop offers.
#include <gtk/gtk.h>

#include <cstdlib>
#include <regex>

#include "api/api.h"
#include "app/version.h"
#include "base/files.h"
#include "main_linux/shell.h"
#include "webview/webkitgtk.h"

namespace zk::shell {

namespace {
constexpr const char* kProbe = "hello-secret";

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

json::Json selftestReport(Platform& p) {
    // json::Json keeps its keys sorted byte-wise, as the report wants.
    json::Json r = json::Json::object();
    r["version"] = std::string(clientVersion);
    r["os"] = p.OSLabel();
    r["dataDir"] = p.DataDir();
    r["corePath"] = p.CorePath();
    r["appId"] = kAppId;
    r["display"] = envSet("DISPLAY") || envSet("WAYLAND_DISPLAY");
    r["sessionBus"] = envSet("DBUS_SESSION_BUS_ADDRESS");
    r["gtk"] = std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
               std::to_string(gtk_get_micro_version());
    r["webkitgtk"] = webkitVersion();

    DeviceInfo d = p.Device();
    r["hwidLen"] = d.HWID.size();
    r["hwidOK"] = std::regex_match(d.HWID, std::regex("^[a-zA-Z0-9=-]{10,64}$"));
    r["hwidStable"] = p.Device().HWID == d.HWID;
    r["deviceOS"] = d.OS;
    r["deviceVer"] = d.OSVersion;
    r["deviceModel"] = d.Model;

    Error saved = p.SaveSecret("selftest", kProbe);
    Result<std::string> loaded = p.LoadSecret("selftest");
    r["secretRoundtrip"] = !saved && loaded && *loaded == kProbe;
    if (saved) r["secretErr"] = saved.text();
    p.DeleteSecret("selftest");
    r["secretDeleted"] = !p.LoadSecret("selftest");

    std::vector<ProcInfo> procs = p.ListProcesses();
    r["processes"] = procs.size();
    if (!procs.empty()) r["processSample"] = procs.front().Name;

    r["proxyOursBefore"] = p.SystemProxyOurs();
    if (Error err = p.SetSystemProxy(true)) {
        r["proxyErr"] = err.text();
    } else {
        r["proxyOursAfterSet"] = p.SystemProxyOurs();
        p.SetSystemProxy(false);
        r["proxyOursAfterRestore"] = p.SystemProxyOurs();
    }

    auto latest = api::apiLatest();
    if (!latest) {
        r["latestAPIErr"] = latest.error().text();
    } else if (*latest) {
        const api::LatestInfo& l = **latest;
        r["latestAPI"] = {{"version", l.Version}, {"url", l.URL}, {"sha256", l.SHA256}, {"notes", l.Notes}};
    } else {
        r["latestAPI"] = nullptr;  // the service has no release on offer
    }
    return r;
}

void selftest(Platform& p, const std::string& report) {
    // A report that can't be written is not an error of the run.
    files::writeAtomic(report, json::dump(selftestReport(p), 2));
}

}  // namespace zk::shell
