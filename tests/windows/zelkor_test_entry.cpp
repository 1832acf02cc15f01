// zelkor.exe as the whole-client tests run it: the same entry, with the
// test seams set from the environment first.
//   ZK_TEST_SETTINGS       JSON of build settings to replace (service host, ...)
//   ZK_TEST_MSGBOX         a file that receives each message box's text; the
//                          box is answered No
//   ZK_TEST_STARTUP_LIMIT  the web view's start-up limit in milliseconds
#include <windows.h>

#include <fstream>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/win.h"
#include "main_windows/shell.h"
#include "net/settings.h"
#include "webview/webview2.h"
#include "win_testutil.h"

namespace {

void applySeams() {
    using namespace zk;
    if (std::string s = zk::test::envVar("ZK_TEST_SETTINGS"); !s.empty()) {
        json::Json j = json::parse(s);
        net::BuildSettings b = net::settings();
        json::readInto(j, "serviceHost", b.serviceHost);
        json::readInto(j, "probeHost", b.probeHost);
        json::readInto(j, "ipLookupHost1", b.ipLookupHost1);
        json::readInto(j, "ipLookupHost2", b.ipLookupHost2);
        json::readInto(j, "windowsHelpPage", b.windowsHelpPage);
        net::overrideSettings(b);
    }
    if (std::string file = zk::test::envVar("ZK_TEST_MSGBOX"); !file.empty()) {
        webview_test::setMsgBox([file](const std::string& text, unsigned) {
            static std::mutex mu;
            std::lock_guard lock(mu);
            std::ofstream out(files::path(file), std::ios::app | std::ios::binary);
            out << text << "\n\x1e\n";
            return IDNO;
        });
    }
    if (std::string ms = zk::test::envVar("ZK_TEST_STARTUP_LIMIT"); !ms.empty())
        webview_test::setStartupLimit(std::chrono::milliseconds(std::stoll(ms)));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    zk::initUiThread();
    applySeams();
    return zk::shell::clientMain(zk::shell::processArgs());
}
