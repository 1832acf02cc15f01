// The client's shell on Windows: the process entry and its modes, the main
// window with the page's call path, the tray icon, the self-test and the
// maintenance commands. The process-wide values of the shell live here.
#pragma once

#include <windows.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/tasks.h"
#include "plat_windows/win_platform.h"
#include "shell/shell.h"
#include "webview/webview.h"

namespace zk::shell {

// Process-wide objects of the client proper, set by the entry before the
// window exists and kept until the process ends.
extern App* theApp;
extern WebView* theView;
extern std::atomic<HWND> mainWindow;
// Background work of the shell (watchdog, tray updater, connects and the
// exit from the tray menu); joined by the entry before the App goes.
extern TaskGroup* theTasks;
// Set once by shutdown or the tray menu's exit item; never cleared.
extern std::atomic<bool> quitting;

// The entry: the mode from the arguments (without the program name), then
// that mode's work. Returns the exit code.
int clientMain(const std::vector<std::string>& args);
// This process's arguments without the program name, as UTF-8.
std::vector<std::string> processArgs();

// Once per process: quitting flag, Disconnect, tray icon removed, "exit"
// logged. Callers that arrive while it runs wait until it is done.
void shutdown();

// Main window and the page's window calls.
void setupWindow(bool hidden);
LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void showMain();
// "win.min", "win.drag", "win.hide": done here on the UI thread; false for
// any other method.
bool windowCall(const std::string& method);

// Tray icon.
inline constexpr UINT kTrayMessage = WM_APP + 1;
void trayAdd();
void trayRemove();
void traySet(bool connected, const std::wstring& tip);
void trayBalloon(const std::wstring& title, const std::wstring& text);
void trayMenu();
void trayUpdater(std::stop_token stop);

// The tray's rules (trayPairFor, trayStep) are portable (shell/shell.h).
// One pass of the updater; and the pair the icon shows as far as the
// updater knows (none before its first pass and after the icon was re-added).
void trayPass();
std::optional<TrayPair> trayShown();
// text cut to at most max UTF-16 units, never inside a surrogate pair.
std::wstring cutUnits(std::wstring_view text, size_t max);

// The self-test report for the platform, written to the path.
void selftest(winPlat& p, const std::string& report);
json::Json selftestReport(winPlat& p);

// Maintenance commands; each returns the exit code.
int cleanupCommand(winPlat& p);
int registerTasksCommand(winPlat& p);
int unregisterTasksCommand(winPlat& p);

}  // namespace zk::shell
