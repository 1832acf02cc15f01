// UI call dispatch: one method name and a JSON text of parameters in, a JSON
// value or an error out.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <unordered_set>

#include "app/app.h"
#include "base/clock.h"
#include "base/strings.h"
#include "diag/redact.h"
#include "update/update.h"

namespace zk {

namespace {

// Cap on the entries cleanApps keeps; entries past it are dropped without an error.
constexpr size_t kMaxApps = 200;

// Last element of a path with either kind of separator.
std::string baseName(const std::string& path) {
    // Both '/' and '\\' count, so "C:\\a\\b.exe" gives "b.exe"; with no separator the whole path
    // comes back.
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string todayLocal() {
    std::tm tm = localTm(std::time(nullptr));
    char buf[48];
    // The local date as YYYY-MM-DD, the text stored as the snooze day.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

json::OJson procJson(const ProcInfo& p) {
    json::OJson j;
    j["name"] = p.Name;
    j["path"] = p.Path;
    return j;
}

}  // namespace

std::vector<AppEntry> cleanApps(const std::vector<AppEntry>& apps) {
    std::vector<AppEntry> out;
    std::unordered_set<std::string> seen;
    for (const AppEntry& in : apps) {
        // The cap counts entries kept, not entries read, so rejected entries do not use it up.
        if (out.size() >= kMaxApps) break;
        std::string name = in.Name;
        // Backslashes become slashes so baseName strips a Windows path; the name is then trimmed.
        std::replace(name.begin(), name.end(), '\\', '/');
        name = trimSpace(baseName(name));
        std::string key = lowerAscii(name);
        // The .exe test is on the lower-cased copy, so "App.EXE" passes and keeps its own case in
        // the output.
        if (name.empty() || !key.ends_with(".exe")) continue;
        if (name.find_first_of(",\n\r") != std::string::npos) continue;
        // Duplicates are found case-insensitively and the first spelling wins: "a.exe" then
        // "A.EXE" keeps only "a.exe".
        if (!seen.insert(key).second) continue;
        out.push_back(AppEntry{name, in.Path, in.Checked});
    }
    return out;
}

rpcReq decodeReq(std::string_view params) {
    rpcReq r;
    // Empty params give a default request without parsing.
    if (params.empty()) return r;
    json::Json j = json::parse(params);
    json::readInto(j, "email", r.Email);
    json::readInto(j, "password", r.Password);
    json::readInto(j, "name", r.Name);
    json::readInto(j, "key", r.Key);
    if (j.is_object()) {
        // value and apps are read only from an object; value stays raw JSON for setSetting to
        // interpret per key, and apps stays unset when absent.
        if (auto it = j.find("value"); it != j.end()) r.Value = *it;
        if (auto it = j.find("apps"); it != j.end()) r.Apps = readAppList(*it);
    }
    json::readInto(j, "text", r.Text);
    json::readInto(j, "url", r.URL);
    json::readInto(j, "force", r.Force);
    return r;
}

Error App::setSetting(const std::string& key, const json::Json& value) {
    // A non-boolean reads as false and a non-string as empty text, so a wrong type switches a
    // boolean setting off and fails the mode check.
    bool b = value.is_boolean() && value.get<bool>();
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    {
        std::lock_guard lock(mu);
        if (key == "mode") {
            // The mode is checked before anything changes, so a bad one leaves settings and file
            // untouched.
            if (text != "global" && text != "browser") return Error("bad mode");
            S.Mode = text;
        } else if (key == "cnDirect") {
            S.CNDirect = b;
        } else if (key == "splitOnly") {
            S.SplitOnly = b;
        } else if (key == "killSwitch") {
            S.KillSwitch = b;
        } else if (key == "autoConnect") {
            S.AutoConnect = b;
        } else if (key == "autostart") {
            // Lives in the Task Scheduler, not in settings.json.
        } else {
            return Error("unknown setting");
        }
        // Saved while mu is still held; the follow-up actions below run after it is released.
        if (key != "autostart") save();
    }
    if (key == "autostart") return P.SetAutostart(b);
    // Only these two change routing and need Reapply; killSwitch and autoConnect are only stored.
    if (key == "cnDirect" || key == "splitOnly") return Reapply();
    if (key == "mode") {
        bool on;
        {
            // A running connect or reconnect noted the old mode: it starts over too.
            std::lock_guard lock(mu);
            // Read under mu in its own block, which is released before turnMu is taken.
            on = wantOn && (state == "on" || state == "connecting");
        }
        if (on) {
            // One restart: a Disconnect or Connect that lands in between wins.
            uint64_t mine;
            {
                std::lock_guard order(turnMu);
                // disconnectLocked runs with turnMu held, and its number goes to connectAfter,
                // tying the reconnect to this disconnect.
                mine = disconnectLocked();
            }
            return connectAfter(mine);
        }
    }
    return {};
}

Result<json::OJson> App::Handle(std::string_view method, std::string_view params) {
    // Parameters are decoded once for every method; each method reads only its own fields.
    rpcReq req = decodeReq(params);

    if (method == "state") return toJson(State());
    if (method == "login") {
        if (Error err = Login(req.Email, req.Password)) return err;
        // The refresh after login runs on a background task, so login answers at once and a
        // refresh failure does not fail it.
        tasks.spawn([this] { RefreshSub(); });
        return json::OJson(true);
    }
    if (method == "account") {
        auto me = Account(req.Force);
        if (!me) return me.error();
        return api::toJson(*me);
    }
    if (method == "refreshSub") {
        if (Error err = RefreshSub()) return err;
        return toJson(Nodes());
    }
    if (method == "sendDiag") {
        std::string token;
        {
            std::lock_guard lock(mu);
            token = tok;
        }
        // The token is copied under mu and the send runs unlocked; the text passes through redact
        // first.
        auto id = api::apiSendDiag(token, redact(req.Text));
        if (!id) return id.error();
        json::OJson j;
        j["id"] = *id;
        return j;
    }
    if (method == "connect") {
        if (Error err = Connect()) return err;
        return json::OJson(true);
    }
    if (method == "disconnect") {
        Disconnect();
        return json::OJson(true);
    }
    if (method == "selectNode") {
        if (Error err = SelectNode(req.Name)) return err;
        return json::OJson(true);
    }
    if (method == "testDelays") {
        TestDelays();
        return toJson(Nodes());
    }
    if (method == "logout") {
        Logout();
        return json::OJson(true);
    }
    if (method == "setSetting") {
        if (Error err = setSetting(req.Key, req.Value)) return err;
        return json::OJson(true);
    }
    if (method == "setApps") {
        {
            std::lock_guard lock(mu);
            // Missing apps become an empty list, which clears the saved ones.
            S.Apps = cleanApps(req.Apps.value_or(std::vector<AppEntry>{}));
            save();
        }
        if (Error err = Reapply()) return err;
        return json::OJson(true);
    }
    if (method == "listProcesses") {
        json::OJson list = json::OJson::array();
        for (const ProcInfo& p : P.ListProcesses()) list.push_back(procJson(p));
        return list;
    }
    if (method == "browseExe") {
        std::string path = P.BrowseExe();
        // An empty path answers null rather than an error.
        if (path.empty()) return json::OJson(nullptr);
        return procJson(ProcInfo{baseName(path), path});
    }
    if (method == "copy") {
        if (Error err = P.CopyText(req.Text)) return err;
        return json::OJson(true);
    }
    if (method == "open") {
        if (req.URL.size() <= 7 || !req.URL.starts_with("https://")) return Error("bad url");
        P.OpenURL(req.URL);
        return json::OJson(true);
    }
    if (method == "repair") {
        // Disconnects before the network repair; each line the repair returns becomes one array
        // element.
        Disconnect();
        json::OJson steps = json::OJson::array();
        for (const std::string& line : P.RepairNetwork()) steps.push_back(line);
        return steps;
    }
    if (method == "diagnose") return toJson(Diagnose());
    if (method == "refreshIP") {
        auto [ip, geo] = RefreshIP();
        json::OJson j;
        j["ip"] = ip;
        j["geo"] = geo;
        return j;
    }
    if (method == "checkUpdate") return update::toJson(update::CheckUpdate());
    if (method == "deviceId") {
        // Only a prefix: the whole identifier never reaches the page.
        return json::OJson(P.Device().HWID.substr(0, 8) + "…");
    }
    if (method == "snoozeExpiry") {
        std::lock_guard lock(mu);
        // Stores today's local date and saves under mu, as the other setting changes do.
        S.RemindSnooze = todayLocal();
        save();
        return json::OJson(true);
    }
    // Any method not matched above ends here, its name in the error text.
    return Error("unknown method " + std::string(method));
}

}  // namespace zk
