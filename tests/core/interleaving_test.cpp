// Random interleavings of what users, cores and the network do to a
// connection, with the real client code, the core stand-in and the service
// stand-in. After every run the connection must be at rest in a state that
// is true. Seeded: a failure names its seed, and
//   ZK_SEED=<seed> ZK_RUNS=1 lifecycle_tests --gtest_filter='Interleavings.*'
// replays it. ZK_RUNS sets how many runs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "core/core_fixture.h"
#include "service_fixture.h"

namespace zk {
namespace {

using test::CoreWorld;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr int kRuns = 30;  // each run is several times slower there
#else
constexpr int kRuns = 100;
#endif

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

AppTiming quickTiming() {
    AppTiming t = CoreWorld::fastTiming();
    t.watchdogTick = 100ms;
    t.backoffUnit = 50ms;
    t.aliveWait = 1500ms;
    t.lookupLimit = 300ms;
    t.tunPolls = 4;
    t.tunPollInterval = 50ms;
    t.ctrl.aliveRetry = 50ms;
    t.ctrl.trafficRetry = 100ms;
    t.ctrl.requestTimeout = 2000ms;
    return t;
}

std::vector<int> cores() { return LinuxPlatform::findPids("zelkor-core"); }

// One thing that happens to the client, at a random moment, and how often
// it is drawn.
enum class Act { Connect, Disconnect, Mode, Reapply, Logout, Kill, Hang, Count };
constexpr int kWeights[] = {5, 4, 2, 2, 1, 5, 2};

const char* name(Act a) {
    switch (a) {
    case Act::Connect: return "connect";
    case Act::Disconnect: return "disconnect";
    case Act::Mode: return "mode";
    case Act::Reapply: return "reapply";
    case Act::Logout: return "logout";
    case Act::Kill: return "kill-core";
    case Act::Hang: return "hang-core";
    case Act::Count: break;
    }
    return "?";
}

// What the cores started in a run and the service do, for the whole run.
struct Weather {
    const char* name;
    const char* coreFaults;  // null: none
    int subStatus;
    double subDelay;
};
constexpr Weather kWeathers[] = {
    {"fair", nullptr, 200, 0},
    {"fair", nullptr, 200, 0},
    {"fair", nullptr, 200, 0},
    {"slow-core", R"({"slowMs": 300})", 200, 0},
    {"mute-core", R"({"neverAnswer": true})", 200, 0},
    {"dying-core", R"({"dieAfterReady": 0.05})", 200, 0},
    {"core-exits-at-start", R"({"dieAfter": 0.01})", 200, 0},
    {"fetch-fails", nullptr, 500, 0},
    {"fetch-fails-slowly", nullptr, 500, 0.4},
    {"fetch-slow", nullptr, 200, 0.4},
};

class Interleaving {
public:
    Interleaving(CoreWorld& w, test::Service& svc) : w_(w), svc_(svc) {}

    // Runs the acts of one seed at once, each after its own random delay.
    std::string run(uint64_t seed) {
        std::mt19937_64 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
        std::ostringstream story;
        // Every run starts from off or on, as its seed says, so a seed
        // replays on its own.
        if (!w_.app->LoggedIn()) w_.login();
        svc_.set({{"subStatus", 200}, {"subDelay", 0}});
        std::filesystem::remove(files::path(files::join(w_.coreDir(), "faults.json")));
        w_.app->Disconnect();
        if (pick(3)) {
            story << "(on) ";
            w_.app->Connect();
        }
        const Weather& wx = kWeathers[pick(std::size(kWeathers))];
        story << wx.name << ": ";
        if (wx.coreFaults) w_.faults(wx.coreFaults);
        svc_.set({{"subStatus", wx.subStatus}, {"subDelay", wx.subDelay}});

        int total = 0;
        for (int wgt : kWeights) total += wgt;
        int n = 2 + pick(4);
        std::vector<std::jthread> acts;
        for (int i = 0; i < n; ++i) {
            int r = pick(total), k = 0;
            while (r >= kWeights[k]) r -= kWeights[k++];
            Act a = static_cast<Act>(k);
            auto delay = std::chrono::milliseconds(pick(1500));
            int variant = pick(4);
            story << name(a) << "@" << delay.count() << "ms/" << variant << " ";
            acts.emplace_back([this, a, delay, variant] {
                std::this_thread::sleep_for(delay);
                act(a, variant);
            });
        }
        acts.clear();  // joins them
        probeWatchdog_ = pick(2) == 0;
        return story.str();
    }

    // Waits until the connection is at rest and checks what it claims.
    // Empty when all holds. The watchdog may act while the check looks (a
    // core dies just then): a verdict counts only when the state and the
    // cores did not move while it was reached, and no core was started
    // meanwhile (a whole reconnect may fit into the probe's wait).
    std::string check() {
        for (int look = 0; look < 12; ++look) {
            StateView v;
            if (std::string stuck = settle(v); !stuck.empty()) return stuck;
            std::vector<int> before = cores();
            int starts = w_.plat->prepares;
            std::string bad = judge(v);
            StateView after = w_.app->State();
            if (after.State != v.State || after.Error != v.Error || cores() != before ||
                w_.plat->prepares != starts)
                continue;
            if (bad.empty() && v.State == "on" && probeWatchdog_ && !watchdogTakesOver())
                bad = "on, but the watchdog ignores a core that died; ";
            return bad;
        }
        return "never at rest";
    }

private:
    // Waits while a connect or reconnect runs, as long as the longest one
    // may take here: a refused fetch, a stray core stopped, the controller
    // wait and the TUN wait, with room to spare.
    std::string settle(StateView& v) {
        auto limit = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            v = w_.app->State();
            bool busy = v.State == "connecting" || (v.State == "on" && !v.Error.empty());
            if (!busy) return "";
            if (std::chrono::steady_clock::now() > limit)
                return "still \"" + v.State + "\" (" + v.Error + ") after 20 s";
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string judge(const StateView& v) {
        std::ostringstream bad;
        // A core that was just stopped may take a moment to leave /proc.
        auto noCore = [] { return CoreWorld::eventually([] { return cores().empty(); }, 2); };
        if (v.State == "off") {
            if (!noCore()) bad << "off with a core running; ";
            if (w_.plat->ksActive) bad << "off with the kill switch engaged; ";
            if (w_.plat->proxyOn) bad << "off with the system proxy ours; ";
            if (!v.ExitIP.empty()) bad << "off with an exit address; ";
        } else if (v.State == "error") {
            if (!noCore()) bad << "error with a core running; ";
            // Only the watchdog's giving up keeps the kill switch (and the
            // system proxy it found).
            bool gaveUp = v.Error.starts_with("核心程序反复退出");
            if (!gaveUp && w_.plat->ksActive) bad << "error with the kill switch engaged; ";
            if (!gaveUp && w_.plat->proxyOn) bad << "error with the system proxy ours; ";
        } else if (v.State == "on") {
            // Either the core answers, or it died just now and the watchdog
            // takes it on at its next tick (and the state moves).
            Ctrl probe(secretOf(), "http://127.0.0.1:19090", Ctrl::Timing{2000ms, 50ms, 100ms});
            if (!probe.WaitAlive(2500ms)) {
                std::this_thread::sleep_for(400ms);
                bad << "on without a core that answers; ";
            } else {
                if (cores().size() != 1) bad << "on with " << cores().size() << " cores; ";
                if (!w_.plat->proxyOn) bad << "on without the system proxy; ";
                if (w_.plat->ksActive) bad << "on with the kill switch engaged; ";
            }
        } else {
            bad << "unknown state " << v.State << "; ";
        }
        if (!w_.app->LoggedIn()) {
            if (!w_.app->Nodes().empty()) bad << "logged out with a node list; ";
            if (w_.plat->LoadSecret("token")) bad << "logged out with a stored token; ";
            if (w_.plat->LoadSecret("sub-cache")) bad << "logged out with a stored subscription; ";
            if (v.State != "off" && v.State != "error") bad << "logged out and " << v.State << "; ";
        }
        return bad.str();
    }

    void act(Act a, int variant) {
        switch (a) {
        case Act::Connect: w_.app->Connect(); break;
        case Act::Disconnect: w_.app->Disconnect(); break;
        case Act::Mode:
            w_.app->Handle("setSetting", variant % 2 ? R"({"key":"mode","value":"browser"})"
                                                     : R"({"key":"mode","value":"global"})");
            break;
        case Act::Reapply:
            w_.app->Handle("setSetting", variant % 2 ? R"({"key":"cnDirect","value":true})"
                                                     : R"({"key":"cnDirect","value":false})");
            break;
        case Act::Logout: w_.app->Logout(); break;
        case Act::Kill:
            for (int pid : cores()) kill(pid, SIGKILL);
            break;
        case Act::Hang: {
            // Stopped for a while, then let go: a core that hangs, not one
            // that is gone.
            auto pids = cores();
            for (int pid : pids) kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + 400 * variant));
            for (int pid : pids) kill(pid, SIGCONT);
            break;
        }
        case Act::Count: break;
        }
    }

    // Kills the core of a connection that is on: the watchdog must notice.
    bool watchdogTakesOver() {
        std::vector<int> old = cores();
        for (int pid : old) kill(pid, SIGKILL);
        return CoreWorld::eventually([&] {
            StateView v = w_.app->State();
            if (v.State != "on" || !v.Error.empty()) return true;
            std::vector<int> now = cores();
            return !now.empty() && now != old;
        }, 5);
    }

    std::string secretOf() {
        auto text = files::readAll(files::join(w_.coreDir(), "config.yaml"));
        if (!text) return "";
        auto doc = yaml::parse(*text);
        if (!doc) return "";
        const yaml::Node* s = doc->find("secret");
        return s ? s->textOr() : "";
    }

    CoreWorld& w_;
    test::Service& svc_;
    bool probeWatchdog_ = false;  // the check kills a core that is on
};

TEST(Interleavings, TheConnectionNeverClaimsWhatItCannotConfirm) {
    test::Service& svc = test::Service::get();
    CoreWorld w(quickTiming(), 300);
    std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
    Interleaving it(w, svc);
    uint64_t first = static_cast<uint64_t>(envInt("ZK_SEED", static_cast<int>(std::random_device{}() % 1000000)));
    int runs = envInt("ZK_RUNS", kRuns);
    for (int i = 0; i < runs; ++i) {
        uint64_t seed = first + static_cast<uint64_t>(i);
        std::string story = it.run(seed);
        std::string bad = it.check();
        ASSERT_EQ(bad, "") << "seed " << seed << ": " << story
                           << "\nreplay: ZK_SEED=" << seed << " ZK_RUNS=1 lifecycle_tests --gtest_filter='Interleavings.*'";
    }
}

}  // namespace
}  // namespace zk
