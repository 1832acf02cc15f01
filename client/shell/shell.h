// The part of the client's shell that is the same on every system: the mode
// the command line chooses, the tray's rules (what the icon shows for a
// state, when a failure is told) and the page's call path (hkcall bound on
// the web view, every call to App's Handle on a task of its own). The
// window, the tray and the message loop are per system (main_windows,
// main_linux).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "rpc/uicall.h"
#include "webview/webview.h"

namespace zk::shell {

// The mode the arguments (without the program name) choose: their joined
// text is searched for the maintenance words in order, then "--selftest"
// with a report path as the first two arguments, else the client proper.
enum class Mode { Cleanup, RegisterTasks, UnregisterTasks, Selftest, Client };
struct ModeChoice {
    Mode mode = Mode::Client;
    std::string report;      // Selftest: the report path
    bool autostart = false;  // Client: started at logon
};
ModeChoice chooseMode(const std::vector<std::string>& args);

// What the tray icon shows: blue or grey, and the tooltip (UTF-8; a system
// with a shorter field cuts it where it writes it).
struct TrayPair {
    bool connected = false;
    std::string tip;
    friend bool operator==(const TrayPair&, const TrayPair&) = default;
};
inline constexpr const char* kIdleTip = "KestravaVPN · 未连接";
TrayPair trayPairFor(const StateView& s);

// One updater pass: the pair to set (none when unchanged) and the failure
// to tell the user (none for nothing). shown is what the icon shows now
// (none before the first pass and after the icon was re-added).
struct TrayStep {
    std::optional<TrayPair> set;
    std::optional<std::string> balloon;
};
TrayStep trayStep(const StateView& s, const std::optional<TrayPair>& shown);

// What the tray icon shows as far as its updater knows. Adding the icon
// (again) puts it in its start form; a pass that raced such an add does not
// claim what it set, so the next pass shows the state again.
class TrayShown {
public:
    // The icon was added in its start form: the next pass is as a first one.
    void added();
    std::optional<TrayPair> get() const;
    // One updater pass for s: when trayStep has a pair to set, apply shows
    // it (and the failure, if any), and it is recorded.
    void pass(const StateView& s, const std::function<void(const TrayStep&)>& apply);

private:
    mutable std::mutex mu_;
    std::optional<TrayPair> shown_;
    uint64_t adds_ = 0;  // counts added(), so a pass that raced one does not claim what it set
};

// The tray's updater: pass now and then every 1.5 s, until quitting is set
// or stop is requested.
void trayUpdates(std::stop_token stop, const std::atomic<bool>& quitting, const std::function<void()>& pass);

// The self-test's checks that are the same on every system: the version,
// the folders, the device's identity, the program list, the system proxy
// set and put back, and the service's release on offer. Each system adds
// its own (the secret store, the desktop).
void selftestCommon(Platform& p, json::Json& r);

// The page and its calls on one web view. Once quitting is set no new call
// reaches the App: a connect begun then would outlive the shutdown's
// disconnect.
class PageCalls {
public:
    PageCalls(WebView& wv, App& app, const std::atomic<bool>& quitting, UiCalls::WindowCall windowCall);
    // Binds hkcall and loads the page from uiHTML; on the UI thread.
    void load();
    // Waits for the calls still running.
    void finish() { calls_.finish(); }

private:
    WebView& wv_;
    UiCalls calls_;
};

}  // namespace zk::shell
