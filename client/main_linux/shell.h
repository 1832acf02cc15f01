// The client's shell on Linux: the process entry and its modes, the main
// window with the page's call path, the tray indicator, desktop
// notifications, the self-test and the maintenance commands. The rules and
// the call path are the portable ones (shell/shell.h); what is here is the
// desktop's: GTK, WebKitGTK, the session bus and the indicator.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/tasks.h"
#include "plat_linux/linux_platform.h"
#include "shell/shell.h"
#include "webview/webview.h"

namespace zk::shell {

// The application id: the name on the session bus that keeps one instance,
// the desktop entry's name and the window's and the indicator's icon.
inline constexpr const char* kAppId = "com.kestravavpn.Zelkor";
inline constexpr const char* kIdleIcon = "com.kestravavpn.Zelkor-idle";

// Process-wide objects of the client proper, set by the entry and kept
// until it returns.
extern App* theApp;
extern WebView* theView;
// Background work of the shell (watchdog, tray updater, connects and the
// exit from the menu); joined by the entry before the App goes.
extern TaskGroup* theTasks;
// Set once by shutdown or the quit item; never cleared.
extern std::atomic<bool> quitting;

// What developer tools and tests change; the shipped program passes none.
struct Seams {
    LinuxPlatform::Options plat;
    bool pageConsole = false;                // the page's console on the standard output
    std::vector<std::string> pageScripts;    // more document-start scripts, after the bridge's
    std::function<bool(const std::string&)> windowCall;  // tried before the window methods
};

// The entry: the mode from the arguments (without the program name), then
// that mode's work. Returns the exit code.
int clientMain(const std::vector<std::string>& args, const Seams& seams = {});

// Once per process: quitting flag, Disconnect, indicator gone, "exit"
// logged. Callers that arrive while it runs wait until it is done.
void shutdown();
// The quit item of the tray menu, the application's "quit" action and the
// end of the session (SIGTERM, SIGHUP, SIGINT): shutdown on a task of its
// own, then the loop ends.
void quitClient();
// Ends the GTK main loop (UI thread), after letting go of what the platform
// runs on it.
void endLoop();
// Whether the caller runs on the UI thread (the GTK main loop's).
bool onUiThread();

// Main window and the page's window calls (UI thread).
void setupWindow(bool hidden);
void showMain();
bool windowCall(const std::string& method);

// A failure told as a desktop notification (GNotification), as the balloon
// is on Windows; from any thread.
void notify(const std::string& text);

// The indicator in the tray (AppIndicator). trayAdd and trayRemove from
// the UI thread; the updater on a task of its own hands its changes there.
void trayAdd();
void trayRemove();
void trayPass();
void trayUpdater(std::stop_token stop);
std::optional<TrayPair> trayShown();

// The folder of our icon theme beside the program (the build's), or ""
// when the system's theme has them (installed).
std::string iconDir();

// The self-test report for the platform, written to the path.
json::Json selftestReport(Platform& p);
void selftest(Platform& p, const std::string& report);

// Maintenance commands; each returns the exit code.
int cleanupCommand(Platform& p);
int registerTasksCommand(Platform& p);
int unregisterTasksCommand(Platform& p);

}  // namespace zk::shell
