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
#include <stop_token>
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
// The last delay of each node and the rows of the node list: replaced whole
// too, so a state poll copies them without building anything.
using DelayMap = std::shared_ptr<const std::map<std::string, int64_t>>;
using NodeRows = std::shared_ptr<const std::vector<NodeView>>;

std::vector<AppEntry> cleanApps(const std::vector<AppEntry>& apps);

// The error a connect sequence ends with when its turn ended under it.
bool isCanceled(const Error& e);

// Waits and intervals of the connection lifecycle and the watchdog. The
// defaults are the client's; tests shorten them.
struct AppTiming {
    std::chrono::milliseconds watchdogTick{3000};
    std::chrono::milliseconds backoffUnit{3000};  // pause after the n-th failed reconnect: n units
    std::chrono::milliseconds aliveWait{12000};
    std::chrono::milliseconds lookupLimit{5000};  // the watchdog's server name lookups, all of them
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

    // A turn on the connection. Connect and Disconnect each begin one and
    // end the one before; the watchdog and Reapply act within the current
    // one. Every wait of a turn ends when the turn does, and a step of a
    // turn that has ended changes nothing.
    struct Turn {
        uint64_t id = 0;
        std::stop_token stop;  // requested when the turn ends
    };
    Turn currentTurn();
    Turn beginTurnLocked();  // caller holds mu
    bool current(const Turn& t);
    // Runs f holding sideMu, if t is still the current turn: whatever f
    // changes outside the process is then undone by the turn that ends t,
    // which takes sideMu after it has ended t. False when t had ended.
    template <class F>
    bool step(const Turn& t, F&& f) {
        std::lock_guard side(sideMu);
        if (!current(t)) return false;
        f();
        return true;
    }
    // setState, if t is still the current turn.
    bool setStateIn(const Turn& t, const std::string& st, const std::string& text);

    // Connect, only while the turn is still `after` when given (a restart
    // that a later transition overtook does nothing).
    Error connectAfter(std::optional<uint64_t> after);
    // Disconnect's work; the caller holds turnMu. Returns the turn it began.
    uint64_t disconnectLocked();
    // Within turn t only: a run or lookup of an ended connection stores nothing.
    void testDelays(const Turn& t);
    void refreshIP(const Turn& t);
    // Rebuilds the node list's rows from the nodes and delays, outside mu,
    // and installs them unless either changed meanwhile.
    void rebuildRows();

    // The core's and the system's facts a state poll shows (the node in use,
    // the TUN device), asked within turn t and stored if t is still "on".
    // A poll only copies them: they are asked again once a second by the
    // turn's keeper, and after every change the client makes.
    void refreshFacts(const Turn& t);
    void keepFacts(const Turn& t, std::stop_token stop);

    // The connect sequence proper, for turn t; a failed attempt stops the
    // core it started.
    Error connect(const Turn& t);
    Error bringUp(const Turn& t, bool global, const SignalPtr& dead);
    Error writeConfig(bool global, const Turn& t);
    Error startCore(const Turn& t, std::shared_ptr<ChildProcess>& proc, SignalPtr& dead);
    void stopCore();
    void stopOwnCore(const std::shared_ptr<ChildProcess>& mine);
    void applyNode(std::stop_token stop = {});
    std::shared_ptr<Ctrl> controller();
    // The watchdog's kill switch: engaged only within turn t.
    void engageKillSwitch(const Turn& t, std::stop_token stop);

    // Ends the session; with only set, only if the token is still that one.
    void endSession(const std::string* only);

    Error setSetting(const std::string& key, const json::Json& value);
    void save();  // caller holds mu
    void setState(const std::string& st, const std::string& text);

    Platform& P;
    const AppTiming timing;

    // Lock order: turnMu, seqMu, sideMu, mu. mu is never held across a
    // network request, a wait, a process start or stop, or a platform call.
    std::mutex turnMu;  // held by Disconnect throughout and by Connect's claim
    std::mutex seqMu;   // one connect sequence or Reapply at a time
    std::mutex sideMu;  // changes outside the process: the core, the system proxy,
                        // the kill switch, config.yaml, the stored token and cache

    std::mutex mu;  // guards every field below
    Settings S;
    std::string tok;
    std::string state = "off";
    std::string errMsg;
    std::chrono::steady_clock::time_point since;
    ProxyList proxies = std::make_shared<const std::vector<yaml::Node>>();
    DelayMap delays = std::make_shared<const std::map<std::string, int64_t>>();
    NodeRows rows = std::make_shared<const std::vector<NodeView>>();  // built from proxies and delays
    std::string nodeNow;     // the node in use, as the core said last
    bool tunActive = false;  // the TUN device, as the system said last
    uint64_t factsAsked = 0;   // facts asked so far; a later question's
    uint64_t factsStored = 0;  // answer is never overwritten by an earlier one
    uint64_t factsKept = 0;    // the turn whose facts a keeper refreshes
    bool wantOn = false;
    std::optional<api::MeResp> me;
    std::chrono::steady_clock::time_point meAt;
    std::string exitIP;
    std::string exitGeo;
    std::string fallback;
    std::shared_ptr<ChildProcess> core;
    SignalPtr coreDead;
    std::shared_ptr<Ctrl> ctrl;  // made once, then only read
    uint64_t turn = 0;
    std::stop_source turnStop;

    TaskGroup tasks;  // background work started by calls; joined on destruction
};

// Builds the one App: data folder, client.log, settings.json, the token.
std::unique_ptr<App> NewApp(Platform& p, AppTiming timing = {});

}  // namespace zk
