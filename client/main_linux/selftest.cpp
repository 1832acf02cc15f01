// The self-test: checks, without a window and without a login, that the
// platform works on this machine, and writes one JSON report. The Linux
// report has the Windows one's keys, with the secret store's in place of
// DPAPI's, and says what the desktop offers.
#include <gtk/gtk.h>

#include <cstdlib>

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
    selftestCommon(p, r);
    r["appId"] = kAppId;
    r["display"] = envSet("DISPLAY") || envSet("WAYLAND_DISPLAY");
    r["sessionBus"] = envSet("DBUS_SESSION_BUS_ADDRESS");
    r["gtk"] = std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
               std::to_string(gtk_get_micro_version());
    r["webkitgtk"] = webkitVersion();

    Error saved = p.SaveSecret("selftest", kProbe);
    Result<std::string> loaded = p.LoadSecret("selftest");
    r["secretRoundtrip"] = !saved && loaded && *loaded == kProbe;
    if (saved) r["secretErr"] = saved.text();
    p.DeleteSecret("selftest");
    r["secretDeleted"] = !p.LoadSecret("selftest");
    return r;
}

void selftest(Platform& p, const std::string& report) {
    // A report that can't be written is not an error of the run.
    files::writeAtomic(report, json::dump(selftestReport(p), 2));
}

}  // namespace zk::shell
