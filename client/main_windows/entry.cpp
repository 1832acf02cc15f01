// The process entry: chooses the mode from the command line, and for the
// client proper keeps one instance, clears what a crashed run left, builds
// the window and the web view, starts the background tasks and runs the
// message loop until shutdown.
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "base/log.h"
#include "base/win.h"
#include "main_windows/shell.h"
#include "webview/webview2.h"

namespace zk::shell {

App* theApp = nullptr;
WebView* theView = nullptr;
std::atomic<HWND> mainWindow{nullptr};
std::atomic<bool> quitting{false};
TaskGroup* theTasks = nullptr;

namespace {

std::once_flag shutdownOnce;

// The kill switch stays only when the automatic connect below will lift it.
// Rules of ours without a state file are from an engage whose file was lost:
// nothing would ever lift that block, so it goes now.
void startupCleanup(winPlat& p, App& app) {
    if (p.KillSwitchActive() && !(app.LoggedIn() && app.settings().AutoConnect)) p.KillSwitchRelease();
    if (Error err = p.releaseLeftovers(nullptr)) log::line("killswitch leftovers:", err);
    if (!p.KillSwitchActive() && p.SystemProxyOurs()) p.restoreProxy();
}

int uiUnavailable(winPlat& p) {
    if (p.KillSwitchActive()) p.KillSwitchRelease();
    log::line("exit: ui unavailable");
    return 0;
}

int clientProper(winPlat& p, bool autostart) {
    // A second start brings the first one's window forward and leaves.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\ZELKOR_Client_v3");
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (HWND other = FindWindowW(L"webview", L"KestravaVPN"); other && !autostart) {
            ShowWindow(other, SW_RESTORE);
            SetForegroundWindow(other);
        }
        return 0;
    }
    // The mutex handle stays open for the life of the process.

    std::unique_ptr<App> app = NewApp(p);
    theApp = app.get();
    log::line("start", clientVersion, p.OSLabel(), "autostart:", autostart);
    startupCleanup(p, *app);

    if (!checkWebView2Runtime(p)) return uiUnavailable(p);
    std::unique_ptr<WebView> wv = createWebView(p);
    if (!wv) return uiUnavailable(p);
    theView = wv.get();

    PageCalls calls(*wv, *app, quitting, windowCall);
    TaskGroup tasks;  // declared after what the tasks use: stopped and joined before it goes
    theTasks = &tasks;
    tasks.spawn([&app](std::stop_token st) { app->Watchdog(st); });

    HWND hwnd = static_cast<HWND>(wv->Window());
    mainWindow = hwnd;
    p.setOwner(hwnd);
    setupWindow(autostart);
    calls.load();
    trayAdd();
    tasks.spawn([](std::stop_token st) { trayUpdater(st); });
    if (app->LoggedIn() && app->settings().AutoConnect) tasks.spawn([&app] { app->Connect(); });

    wv->Run();
    shutdown();
    // Calls still running (a request waiting for its deadline) are joined
    // below; the window goes first, so nothing looks alive meanwhile.
    DestroyWindow(hwnd);
    tasks.stopAndJoin();
    calls.finish();
    // A connect that was already past its start when the shutdown's
    // disconnect ran has ended meanwhile: "off" means off.
    if (app->State().State != "off") app->Disconnect();
    return 0;
}

}  // namespace

void shutdown() {
    std::call_once(shutdownOnce, [] {
        quitting = true;
        if (theApp) log::guarded("shutdown", [] { theApp->Disconnect(); });
        trayRemove();
        log::line("exit");
    });
}

std::vector<std::string> processArgs() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(win::narrow(argv[i]));
    if (argv) LocalFree(argv);
    return args;
}

int clientMain(const std::vector<std::string>& args) {
    winPlat p;  // creates the data folder, in every mode
    ModeChoice c = chooseMode(args);
    switch (c.mode) {
        case Mode::Cleanup: return cleanupCommand(p);
        case Mode::RegisterTasks: return registerTasksCommand(p);
        case Mode::UnregisterTasks: return unregisterTasksCommand(p);
        case Mode::Selftest: selftest(p, c.report); return 0;
        case Mode::Client: break;
    }
    return clientProper(p, c.autostart);
}

}  // namespace zk::shell
