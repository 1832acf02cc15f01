// The self-test: checks, without a window and without a login, that the
// platform works on this machine, and writes one JSON report.
#include "base/files.h"
#include "main_windows/shell.h"

namespace zk::shell {

namespace {
constexpr const char* kProbe = "hello-dpapi";
}

json::Json selftestReport(winPlat& p) {
    // json::Json keeps its keys sorted byte-wise, as the report wants.
    json::Json r = json::Json::object();
    selftestCommon(p, r);

    Error saved = p.SaveSecret("selftest", kProbe);
    Result<std::string> loaded = p.LoadSecret("selftest");
    r["dpapiRoundtrip"] = !saved && loaded && *loaded == kProbe;
    Result<std::string> file = files::readAll(p.secretPath("selftest"), 1 << 20);
    r["dpapiEncrypted"] = file && !file->empty() && file->find(kProbe) == std::string::npos;
    p.DeleteSecret("selftest");
    return r;
}

void selftest(winPlat& p, const std::string& report) {
    // A report that can't be written is not an error of the run.
    files::writeAtomic(report, json::dump(selftestReport(p), 2));
}

}  // namespace zk::shell
