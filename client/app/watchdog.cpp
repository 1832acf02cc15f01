// The watchdog: notices a core that exited on its own while the user wants
// the tunnel on, engages the kill switch and reconnects, up to five times in
// a row.
#include <condition_variable>

#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

namespace {

// Sleeps for d unless either token is stopped first; false when one was.
bool pause(std::stop_token a, std::stop_token b, std::chrono::milliseconds d) {
    std::stop_source either;
    std::stop_callback onA(a, [&] { either.request_stop(); });
    std::stop_callback onB(b, [&] { either.request_stop(); });
    return sleepFor(either.get_token(), d);
}

// The node servers' addresses, looked up on a task of their own: the wait
// ends at limit or when stop is requested, whatever the resolver does.
std::vector<std::string> serverAddrs(TaskGroup& tasks, ProxyList list, std::chrono::milliseconds limit,
                                     std::stop_token stop) {
    struct Lookup {
        std::mutex mu;  // guards done and addrs
        std::condition_variable cv;
        bool done = false;
        std::vector<std::string> addrs;
    };
    auto l = std::make_shared<Lookup>();
    tasks.spawn([l, list] {
        auto addrs = mihomocfg::serverIPs(*list);
        std::lock_guard lock(l->mu);
        l->addrs = std::move(addrs);
        l->done = true;
        l->cv.notify_all();
    });
    bool stopped = false;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(l->mu);
        stopped = true;
        l->cv.notify_all();
    });
    std::unique_lock lock(l->mu);
    if (!l->cv.wait_for(lock, limit, [&] { return l->done || stopped; }) || !l->done) {
        if (!stop.stop_requested()) log::line("server lookup timed out");
        return {};
    }
    return l->addrs;
}

}  // namespace

void App::engageKillSwitch(const Turn& t, std::stop_token stop) {
    ProxyList list;
    {
        std::lock_guard lock(mu);
        list = proxies;
    }
    std::vector<std::string> addrs = serverAddrs(tasks, list, timing.lookupLimit, stop);
    std::vector<std::string> programs{P.CorePath(), files::selfExe()};
    // Within the turn only: a Disconnect that ended it releases after this.
    step(t, [&] {
        if (P.KillSwitchActive()) return;
        if (Error err = P.KillSwitchEngage(programs, addrs)) log::line("killswitch engage failed:", err);
    });
}

void App::Watchdog(std::stop_token stop) {
    int failures = 0;
    uint64_t counted = 0;  // the turn whose failures are counted
    bool retry = false;    // the last attempt of that turn failed
    while (sleepFor(stop, timing.watchdogTick)) {
        Turn t;
        SignalPtr dead;
        std::string st;
        bool want, killSwitch;
        {
            std::lock_guard lock(mu);
            t = Turn{turn, turnStop.get_token()};
            dead = coreDead;
            st = state;
            want = wantOn;
            killSwitch = S.KillSwitch;
        }
        if (t.id != counted) {
            // A new connection: nothing of the old one counts.
            counted = t.id;
            failures = 0;
            retry = false;
        }
        if (!want || st != "on" || !dead) continue;
        if (!retry && !dead->fired()) {
            failures = 0;
            continue;
        }
        retry = false;
        ++failures;
        log::line("core died unexpectedly", failures);

        // The attempt ends with its turn, and when the watchdog is stopped.
        std::stop_source either;
        std::stop_callback onTurn(t.stop, [&] { either.request_stop(); });
        std::stop_callback onStop(stop, [&] { either.request_stop(); });
        t.stop = either.get_token();

        if (killSwitch) engageKillSwitch(t, t.stop);
        if (!setStateIn(t, "connecting", "连接意外中断，正在重连…")) continue;
        if (failures > 5) {
            setStateIn(t, "error", "核心程序反复退出，已停止重连。断线保护仍在生效，点「断开」可恢复上网。");
            std::lock_guard lock(mu);
            if (turn == t.id) coreDead.reset();  // nothing more until a new core is started
            continue;
        }
        Error err = connect(t);
        if (!err || isCanceled(err)) continue;
        log::line("reconnect failed:", err);
        if (!setStateIn(t, "connecting", "重连失败，稍后自动重试…")) continue;
        {
            // Back to "on" without a log line; the next cycle retries.
            std::lock_guard lock(mu);
            if (turn != t.id) continue;
            state = "on";
        }
        retry = true;
        if (!pause(stop, t.stop, timing.backoffUnit * failures) && stop.stop_requested()) return;
    }
}

}  // namespace zk
