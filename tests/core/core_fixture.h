// The real pieces for lifecycle tests: the core stand-in installed as
// zelkor-core beside geodata in a scratch "exe folder", upstream proxies that
// serve as node servers, and a Linux platform that records what it cannot do
// here (kill switch, system proxy). Runs inside a network namespace of its
// own (see tests/CMakeLists.txt), so the fixed ports and the TUN device
// never touch the host.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/process.h"
#include "plat_linux/linux_platform.h"
#include "testutil.h"

namespace zk::test {

class RecordingPlatform : public LinuxPlatform {
public:
    using LinuxPlatform::LinuxPlatform;

    std::atomic<int> prepares{0};
    std::atomic<int> engages{0};
    std::atomic<int> releases{0};
    std::atomic<bool> ksActive{false};
    std::atomic<bool> proxyOn{false};
    std::atomic<int> proxySets{0};

    // Called at every kill switch question and every question for the
    // core's path; set before any task runs.
    std::function<void()> onKillSwitchCheck;
    std::function<void()> onCorePath;

    std::string CorePath() override {
        if (onCorePath) onCorePath();
        return LinuxPlatform::CorePath();
    }

    bool KillSwitchActive() override {
        if (onKillSwitchCheck) onKillSwitchCheck();
        return ksActive;
    }
    Error KillSwitchEngage(const std::vector<std::string>& programs, const std::vector<std::string>&) override {
        std::lock_guard lock(mu_);
        lastPrograms_ = programs;
        ++engages;
        ksActive = true;
        return {};
    }
    Error KillSwitchRelease() override {
        ++releases;
        ksActive = false;
        return {};
    }
    Error SetSystemProxy(bool on) override {
        ++proxySets;
        proxyOn = on;
        return {};
    }
    void PrepareCore(ChildProcess& c) override {
        ++prepares;
        LinuxPlatform::PrepareCore(c);
    }
    std::vector<std::string> lastPrograms() {
        std::lock_guard lock(mu_);
        return lastPrograms_;
    }

private:
    std::mutex mu_;  // guards lastPrograms_
    std::vector<std::string> lastPrograms_;
};

// A plain proxy on loopback (the stand-in in upstream mode).
class Upstream {
public:
    Upstream();
    ~Upstream();
    int port() const { return port_; }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
};

struct CoreWorld {
    TempDir root;
    std::string binDir;
    std::unique_ptr<RecordingPlatform> plat;
    std::unique_ptr<App> app;
    Upstream up1, up2;

    // Subscription: socks5 and http nodes through the upstreams, and a
    // vless node the stand-in cannot carry.
    // graceMs: how long a core may take to stop before it is killed.
    explicit CoreWorld(AppTiming timing = fastTiming(), int graceMs = 2000);
    ~CoreWorld();

    static AppTiming fastTiming();
    std::string coreDir() const;
    // Faults for the next core start (see tests/fixtures/core.py).
    void faults(const std::string& json);
    void login();
    // Waits up to seconds for pred.
    template <class P>
    static bool eventually(P pred, double seconds = 10) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
    }
    std::string subscription() const;
};

// Starts a process running the stand-in as zelkor-core with no config
// worth the name, to play a core left over from an earlier run.
std::unique_ptr<ChildProcess> startStrayCore(const std::string& binDir, const std::string& home);

}  // namespace zk::test
