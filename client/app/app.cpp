/*
 * Holds the application object's settings I/O, JSON views and the read side of its state. NewApp
 * builds the App, opens the log, merges settings.json over the defaults and loads the stored
 * token; save writes the settings back whole. State and Nodes take snapshots under mu, copying
 * scalars and the shared pointers of immutable lists, then do the slower work (controller
 * counters, platform questions) after releasing it. rebuildRows recomputes the rows from snapshots
 * of the proxies and delays and installs them only if neither was replaced meanwhile.
 */
#include "app/app.h"

#include "base/files.h"
#include "base/log.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

namespace {
constexpr int64_t kLogLimit = 2 * 1024 * 1024;  // client.log is emptied at start above this
}

Settings defaultSettings() { return Settings{}; }

json::OJson toJson(const AppEntry& e) {
    json::OJson j;
    j["name"] = e.Name;
    j["path"] = e.Path;
    j["checked"] = e.Checked;
    return j;
}

// The keys match readSettings', so a saved file reads back into an equal Settings; Apps keeps the
// difference between null and an empty array.
json::OJson toJson(const Settings& s) {
    json::OJson j;
    j["mode"] = s.Mode;
    j["cnDirect"] = s.CNDirect;
    j["killSwitch"] = s.KillSwitch;
    j["splitOnly"] = s.SplitOnly;
    if (s.Apps) {
        j["apps"] = json::OJson::array();
        for (const auto& e : *s.Apps) j["apps"].push_back(toJson(e));
    } else {
        j["apps"] = nullptr;
    }
    j["node"] = s.Node;
    j["email"] = s.Email;
    j["remindSnooze"] = s.RemindSnooze;
    j["autoConnect"] = s.AutoConnect;
    return j;
}

// A non-array gives no value; an item missing a member keeps that member's default, so every
// element yields one entry.
std::optional<std::vector<AppEntry>> readAppList(const json::Json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<AppEntry> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        AppEntry e;
        json::readInto(item, "name", e.Name);
        json::readInto(item, "path", e.Path);
        json::readInto(item, "checked", e.Checked);
        out.push_back(std::move(e));
    }
    return out;
}

void readSettings(const json::Json& j, Settings& s) {
    json::readInto(j, "mode", s.Mode);
    json::readInto(j, "cnDirect", s.CNDirect);
    json::readInto(j, "killSwitch", s.KillSwitch);
    json::readInto(j, "splitOnly", s.SplitOnly);
    if (j.is_object()) {
        if (auto it = j.find("apps"); it != j.end()) {
            // null clears the list and an array replaces it; any other type leaves the current
            // value as it was.
            if (it->is_null()) s.Apps.reset();
            else if (it->is_array()) s.Apps = readAppList(*it);
        }
    }
    json::readInto(j, "node", s.Node);
    json::readInto(j, "email", s.Email);
    json::readInto(j, "remindSnooze", s.RemindSnooze);
    json::readInto(j, "autoConnect", s.AutoConnect);
}

json::OJson toJson(const NodeView& n) {
    json::OJson j;
    j["name"] = n.Name;
    j["type"] = n.Type;
    j["delay"] = n.Delay;
    return j;
}

json::OJson toJson(const std::vector<NodeView>& nodes) {
    if (nodes.empty()) return nullptr;
    json::OJson j = json::OJson::array();
    for (const auto& n : nodes) j.push_back(toJson(n));
    return j;
}

json::OJson toJson(const StateView& v) {
    json::OJson j;
    j["loggedIn"] = v.LoggedIn;
    j["email"] = v.Email;
    j["state"] = v.State;
    j["error"] = v.Error;
    j["notice"] = v.Notice;
    j["seconds"] = v.Seconds;
    j["up"] = v.Up;
    j["down"] = v.Down;
    j["node"] = v.Node;
    j["current"] = v.Current;
    j["curDelay"] = v.CurDelay;
    j["nodes"] = toJson(v.Nodes);
    j["exitIp"] = v.ExitIP;
    j["exitGeo"] = v.ExitGeo;
    j["settings"] = toJson(v.Settings);
    j["killSwitchActive"] = v.KSActive;
    j["tunActive"] = v.TunActive;
    j["version"] = v.Version;
    j["autostart"] = v.Autostart;
    return j;
}

App::App(Platform& p, AppTiming t) : P(p), timing(std::move(t)), S(defaultSettings()) {}

// The log is closed last, after the tasks are joined, so background work can still write lines
// while it finishes.
App::~App() {
    // Background tasks may be waiting for the core: stop it first.
    stopCore();
    tasks.stopAndJoin();
    log::close();
}

std::unique_ptr<App> NewApp(Platform& p, AppTiming timing) {
    std::unique_ptr<App> a(new App(p, std::move(timing)));
    std::string dir = p.DataDir();
    files::mkdirAll(dir);  // a failure shows up as the missing log and settings
    log::openFile(files::join(dir, "client.log"), kLogLimit);

    // Reads at most 1 MiB; if the file is missing or unreadable, every setting keeps its default.
    if (auto text = files::readAll(a->settingsPath(), 1 << 20)) {
        // Members that decode replace the defaults; the rest keep them.
        readSettings(json::parse(*text), a->S);
    }
    // With no stored token, tok stays empty and the client starts logged out.
    if (auto tok = p.LoadSecret("token")) a->tok = *tok;
    return a;
}

std::string App::settingsPath() const { return files::join(P.DataDir(), "settings.json"); }

void App::save() {
    // Written whole and replaced atomically: a crash keeps the old file.
    files::writeAtomic(settingsPath(), json::dump(toJson(S), 2));
}

bool App::LoggedIn() {
    std::lock_guard lock(mu);
    return !tok.empty();
}

Settings App::settings() {
    std::lock_guard lock(mu);
    return S;
}

// since is reset on every change to "on", so Seconds counts from the latest one; the log line is
// written after mu is released.
void App::setState(const std::string& st, const std::string& text) {
    {
        std::lock_guard lock(mu);
        state = st;
        errMsg = text;
        if (st == "on") since = std::chrono::steady_clock::now();
    }
    log::line("state", st, text);
}

StateView App::State() {
    // A lock and a copy: the controller's facts come from what background
    // work keeps current, so a slow core or a delay run holds up no poll.
    StateView v;
    NodeRows list;
    std::shared_ptr<Ctrl> c;
    bool on = false;
    {
        std::lock_guard lock(mu);
        // Copies only the pointer: a published row list is never changed, so reading it after
        // unlocking sees one whole list.
        list = rows;
        c = ctrl;
        v.LoggedIn = !tok.empty();
        v.Email = S.Email;
        v.State = state;
        v.Error = errMsg;
        v.Notice = fallback;
        v.Node = S.Node;
        v.ExitIP = exitIP;
        v.ExitGeo = exitGeo;
        v.Settings = S;
        v.Version = std::string(clientVersion);
        on = state == "on";
        if (on) {
            v.Seconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - since)
                            .count();
            v.Current = nodeNow;
            v.TunActive = tunActive;
        }
    }
    v.Nodes = *list;
    // Both checks are needed: the counters are asked of the controller only while "on", and
    // outside mu.
    if (on && c) {
        v.Up = c->up();
        v.Down = c->down();
        // CurDelay comes from the first row named like Current; it stays 0 if there is none. For
        // example, Current "n5" with a 120 ms row gives 120.
        for (const NodeView& n : v.Nodes) {
            if (n.Name == v.Current) {
                v.CurDelay = n.Delay;
                break;
            }
        }
    }
    // Platform questions run without the lock.
    v.KSActive = P.KillSwitchActive();
    v.Autostart = P.Autostart();
    return v;
}

std::vector<NodeView> App::Nodes() {
    NodeRows list;
    {
        std::lock_guard lock(mu);
        list = rows;
    }
    return *list;
}

void App::rebuildRows() {
    // Compares pointers, not contents. If TestDelays replaces delays during the build, the check
    // fails and the loop rebuilds from the new map. The last writer's rows therefore always match
    // what is stored.
    for (;;) {
        ProxyList list;
        DelayMap d;
        {
            std::lock_guard lock(mu);
            list = proxies;
            d = delays;
        }
        // Built outside mu, so a state poll is not held up by building a thousand rows.
        auto built = std::make_shared<const std::vector<NodeView>>(nodeViews(*list, *d));
        std::lock_guard lock(mu);
        // Rows of what is stored now, whichever rebuild comes last.
        if (proxies == list && delays == d) {
            rows = std::move(built);
            return;
        }
    }
}

std::vector<NodeView> nodeViews(const std::vector<yaml::Node>& proxies,
                                const std::map<std::string, int64_t>& delays) {
    std::vector<NodeView> rows;
    rows.reserve(proxies.size());
    for (const yaml::Node& p : proxies) {
        NodeView n;
        if (const yaml::Node* name = p.find("name")) n.Name = name->textOr();
        if (const yaml::Node* type = p.find("type")) n.Type = type->textOr();
        // Delays are keyed by name, so nodes with the same name share one delay, and a node that
        // was never tested keeps 0.
        if (auto it = delays.find(n.Name); it != delays.end()) n.Delay = it->second;
        rows.push_back(std::move(n));
    }
    return rows;
}

}  // namespace zk
