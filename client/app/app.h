// The one application object: the user's settings, the login token, the
// connection state, the node list with its delays, the running core and its
// controller. Every user action and every background task works on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "app/version.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/yaml.h"
#include "base/signal.h"
#include "controller/controller.h"
#include "diag/diag.h"
#include "plat/platform.h"

namespace zk {


// One split-routing program.
struct AppEntry {
    std::string Name;
    std::string Path;
    bool Checked = false;
    friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

struct Settings {
    std::string Mode = "global";
    bool CNDirect = true;
    bool KillSwitch = true;
    bool SplitOnly = false;
    std::optional<std::vector<AppEntry>> Apps;  // never set: written as null
    std::string Node;
    std::string Email;
    std::string RemindSnooze;
    bool AutoConnect = true;
    friend bool operator==(const Settings&, const Settings&) = default;
};

Settings defaultSettings();
json::OJson toJson(const AppEntry& e);
json::OJson toJson(const Settings& s);
// Decodes onto s: members present with the right type replace what s holds.
void readSettings(const json::Json& j, Settings& s);
std::optional<std::vector<AppEntry>> readAppList(const json::Json& j);

// One row of the node list.
struct NodeView {
    std::string Name;
    std::string Type;
    int64_t Delay = 0;
};
json::OJson toJson(const NodeView& n);
// The rows of a node list: name and type when they are texts, the last delay.
std::vector<NodeView> nodeViews(const std::vector<yaml::Node>& proxies,
                                const std::map<std::string, int64_t>& delays);
// null when empty, as the page expects.
json::OJson toJson(const std::vector<NodeView>& nodes);

struct StateView {
    bool LoggedIn = false;
    std::string Email;
    std::string State;
    std::string Error;
    std::string Notice;
    int64_t Seconds = 0;
    int64_t Up = 0;
    int64_t Down = 0;
    std::string Node;
    std::string Current;
    int64_t CurDelay = 0;
    std::vector<NodeView> Nodes;
    std::string ExitIP;
    std::string ExitGeo;
    ::zk::Settings Settings;
    bool KSActive = false;
    bool TunActive = false;
    std::string Version;
    bool Autostart = false;
};
json::OJson toJson(const StateView& v);

// The parameters of any UI call.
struct rpcReq {
    std::string Email;
    std::string Password;
    std::string Name;
    std::string Key;
    json::Json Value;  // null when absent
    std::optional<std::vector<AppEntry>> Apps;
    std::string Text;
    std::string URL;
    bool Force = false;
};
rpcReq decodeReq(std::string_view params);

// The subscription's nodes: replaced whole, never changed in place, so a
// copy of the pointer is a stable snapshot.
using ProxyList = std::shared_ptr<const std::vector<yaml::Node>>;

std::vector<AppEntry> cleanApps(const std::vector<AppEntry>& apps);

// The error a connect sequence ends with when a Disconnect interrupted it.
bool isCanceled(const Error& e);

// Waits and intervals of the connection lifecycle and the watchdog. The
// defaults are the client's; tests shorten them.
struct AppTiming {
    std::chrono::milliseconds watchdogTick{3000};
    std::chrono::milliseconds backoffUnit{3000};  // pause after the n-th failed reconnect: n units
    std::chrono::milliseconds aliveWait{12000};
    int tunPolls = 30;
    std::chrono::milliseconds tunPollInterval{400};
    std::string controller = "http://127.0.0.1:19090";
    Ctrl::Timing ctrl;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::string settingsPath() const;
    bool LoggedIn();
    StateView State();
    Settings settings();  // a copy, for callers outside the UI calls

    // UI call dispatch: the method's value as JSON (null for none) or its error.
    Result<json::OJson> Handle(std::string_view method, std::string_view params);

    // Nodes and node choice.
    std::vector<NodeView> Nodes();
    void TestDelays();
    Error SelectNode(const std::string& name);

    // Session.
    Error Login(const std::string& email, const std::string& password);
    void Logout();
    Result<api::MeResp> Account(bool force);

    // Subscription.
    Error RefreshSub();

    // One-click diagnostics.
    DiagResult Diagnose();

    // The tunnel's exit address and its place; stored while "on".
    std::pair<std::string, std::string> RefreshIP();

    // Connection lifecycle.
    Error Connect();
    void Disconnect();
    Error Reapply();
    std::string configPath() const;

    // Runs until stop is requested: reconnects a core that died while the
    // user wants the tunnel on.
    void Watchdog(std::stop_token stop);

private:
    friend std::unique_ptr<App> NewApp(Platform& p, AppTiming timing);
    App(Platform& p, AppTiming timing);

    Error connect();
    // The sequence, cancelled by any Disconnect after myEpoch.
    Error connectSince(uint64_t myEpoch);
    Error writeConfig(bool global);
    Error startCore();
    void stopCore();
    void applyNode();
    std::shared_ptr<Ctrl> controller();
    // True when a Disconnect came after the sequence that began at epoch.
    bool superseded(uint64_t epoch);
    // Undoes what an interrupted sequence started: its core, the traffic
    // reader, the system proxy.
    void abandon(const std::shared_ptr<ChildProcess>& mine);

    Error setSetting(const std::string& key, const json::Json& value);
    void save();  // caller holds mu
    void setState(const std::string& st, const std::string& text);

    Platform& P;
    const AppTiming timing;

    std::mutex mu;  // guards every field below
    Settings S;
    std::string tok;
    std::string state = "off";
    std::string errMsg;
    std::chrono::steady_clock::time_point since;
    ProxyList proxies = std::make_shared<const std::vector<yaml::Node>>();
    std::map<std::string, int64_t> delays;
    bool wantOn = false;
    std::optional<api::MeResp> me;
    std::chrono::steady_clock::time_point meAt;
    std::string exitIP;
    std::string exitGeo;
    std::string fallback;
    std::shared_ptr<ChildProcess> core;
    SignalPtr coreDead;
    std::shared_ptr<Ctrl> ctrl;  // made once, then only read
    uint64_t epoch = 0;          // counts Disconnects, so a running sequence notices one

    // Held for a whole connect sequence (never while mu is held; mu may be
    // taken inside it), so at most one sequence runs at a time.
    std::mutex seqMu;

    TaskGroup tasks;  // background work started by calls; joined on destruction
};

// Builds the one App: data folder, client.log, settings.json, the token.
std::unique_ptr<App> NewApp(Platform& p, AppTiming timing = {});

}  // namespace zk
