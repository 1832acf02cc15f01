// A Platform for unit tests of App: records every call and answers what the
// test set. Thread-safe, since App calls it from several tasks.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plat/platform.h"

namespace zk::test {

// Each override appends its name to calls_ under mu, plus the argument when it takes a name, text,
// URL or flag. Getters hand back the answer fields below, and setters write those same fields, so
// a later getter reflects them.
class FakePlatform : public Platform {
public:
    // dataDir_ is set only here and never changed, which is why DataDir reads it without the lock
    // and does not log the call.
    explicit FakePlatform(std::string dataDir) : dataDir_(std::move(dataDir)) {}

    // Answers.
    std::mutex mu;  // guards everything below and calls_
    // A test that changes an answer while App's tasks run must hold mu, since every override reads
    // these fields under it. std::mutex is not recursive, so no override may be called while mu is
    // held.
    bool autostart = false;
    Error autostartErr;
    std::string browsePath;
    Error copyErr;
    std::string corePath = "/nonexistent/zelkor-core";
    std::string geoDir = "/nonexistent/geo";
    DeviceInfo device{"0123456789abcdef0123456789abcdef", "Linux", "6.1", "PC"};
    bool killSwitchActive = false;
    std::vector<ProcInfo> processes;
    std::map<std::string, std::string> secrets;
    bool tunUp = false;
    bool systemProxyOn = false;
    // Runs inside the next KillSwitchActive/Autostart calls, for tests that
    // check what App holds while asking the platform.
    std::function<void()> onQuery;

    // Returns a copy taken under the lock, so a test can inspect it while App still appends.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu);
        return calls_;
    }
    // Counts exact matches only: an entry with an argument, such as "CopyText abc", is not counted
    // under "CopyText".
    int count(const std::string& name) {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& c : calls_) n += c == name;
        return n;
    }

    bool Autostart() override {
        hook();
        return answer("Autostart", autostart);
    }
    std::string BrowseExe() override { return answer("BrowseExe", browsePath); }
    // Logs the text itself and returns copyErr without changing any state.
    Error CopyText(const std::string& text) override {
        std::lock_guard lock(mu);
        calls_.push_back("CopyText " + text);
        return copyErr;
    }
    std::string CorePath() override { return answer("CorePath", corePath); }
    std::string DataDir() override { return dataDir_; }
    void DeleteSecret(const std::string& name) override {
        std::lock_guard lock(mu);
        calls_.push_back("DeleteSecret " + name);
        secrets.erase(name);
    }
    DeviceInfo Device() override { return answer("Device", device); }
    std::string GeoDir() override { return answer("GeoDir", geoDir); }
    void KillStrayCores() override { record("KillStrayCores"); }
    bool KillSwitchActive() override {
        hook();
        return answer("KillSwitchActive", killSwitchActive);
    }
    // Ignores both lists and only sets killSwitchActive, which the next KillSwitchActive returns.
    Error KillSwitchEngage(const std::vector<std::string>&, const std::vector<std::string>&) override {
        std::lock_guard lock(mu);
        calls_.push_back("KillSwitchEngage");
        killSwitchActive = true;
        return {};
    }
    Error KillSwitchRelease() override {
        std::lock_guard lock(mu);
        calls_.push_back("KillSwitchRelease");
        killSwitchActive = false;
        return {};
    }
    std::vector<ProcInfo> ListProcesses() override { return answer("ListProcesses", processes); }
    // A missing name gives Error("no secret"). This is the same map that SaveSecret fills and
    // DeleteSecret erases, and only the name is logged, never the data.
    Result<std::string> LoadSecret(const std::string& name) override {
        std::lock_guard lock(mu);
        calls_.push_back("LoadSecret " + name);
        auto it = secrets.find(name);
        if (it == secrets.end()) return Error("no secret");
        return it->second;
    }
    std::string OSLabel() override { return answer("OSLabel", std::string("Linux test")); }
    void OpenURL(const std::string& url) override {
        std::lock_guard lock(mu);
        calls_.push_back("OpenURL " + url);
    }
    void PrepareCore(ChildProcess&) override { record("PrepareCore"); }
    std::vector<std::string> RepairNetwork() override { return answer("RepairNetwork", std::vector<std::string>{"ok"}); }
    Error SaveSecret(const std::string& name, const std::string& data) override {
        std::lock_guard lock(mu);
        calls_.push_back("SaveSecret " + name);
        secrets[name] = data;
        return {};
    }
    // While autostartErr is set, the flag stays as it was, so a test can fake a failed change that
    // Autostart still reports unchanged.
    Error SetAutostart(bool on) override {
        std::lock_guard lock(mu);
        calls_.push_back(on ? "SetAutostart true" : "SetAutostart false");
        if (!autostartErr) autostart = on;
        return autostartErr;
    }
    Error SetSystemProxy(bool on) override {
        std::lock_guard lock(mu);
        calls_.push_back(on ? "SetSystemProxy true" : "SetSystemProxy false");
        systemProxyOn = on;
        return {};
    }
    void StopCore(ChildProcess&) override { record("StopCore"); }
    // Reads the flag that SetSystemProxy writes, so a proxy turned on through this fake reads back
    // as its own.
    bool SystemProxyOurs() override { return answer("SystemProxyOurs", systemProxyOn); }
    bool TunUp() override { return answer("TunUp", tunUp); }

private:
    // The value is returned by copy while mu is held, so a test writing the field under mu never
    // races with the read.
    template <class T>
    T answer(const char* name, const T& v) {
        std::lock_guard lock(mu);
        calls_.push_back(name);
        return v;
    }
    int record(const char* name) {
        std::lock_guard lock(mu);
        calls_.push_back(name);
        return 0;
    }
    // onQuery is copied under the lock and called after the lock is released, so the callback can
    // call other methods here, which lock mu themselves, without deadlocking.
    void hook() {
        std::function<void()> f;
        {
            std::lock_guard lock(mu);
            f = onQuery;
        }
        if (f) f();
    }

    std::string dataDir_;
    std::vector<std::string> calls_;
};

}  // namespace zk::test
