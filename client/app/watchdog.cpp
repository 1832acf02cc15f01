// The watchdog: notices a core that exited on its own while the user wants
// the tunnel on, engages the kill switch and reconnects, up to five times in
// a row.
#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

void App::Watchdog(std::stop_token stop) {
    int failures = 0;
    while (sleepFor(stop, timing.watchdogTick)) {
        SignalPtr dead;
        std::string st;
        bool want, killSwitch;
        uint64_t seen;
        {
            std::lock_guard lock(mu);
            seen = epoch;
            dead = coreDead;
            st = state;
            want = wantOn;
            killSwitch = S.KillSwitch;
        }
        if (!want || st != "on" || !dead) continue;
        if (!dead->fired()) {
            failures = 0;
            continue;
        }
        ++failures;
        log::line("core died unexpectedly", failures);

        if (killSwitch && !P.KillSwitchActive()) {
            ProxyList list;
            {
                std::lock_guard lock(mu);
                list = proxies;
            }
            std::vector<std::string> programs{P.CorePath(), files::selfExe()};
            if (Error err = P.KillSwitchEngage(programs, mihomocfg::serverIPs(*list)))
                log::line("killswitch engage failed:", err);
        }
        if (superseded(seen)) continue;  // the user disconnected meanwhile
        setState("connecting", "连接意外中断，正在重连…");
        if (failures > 5) {
            setState("error", "核心程序反复退出，已停止重连。断线保护仍在生效，点「断开」可恢复上网。");
            std::lock_guard lock(mu);
            coreDead.reset();  // nothing more until a new core is started
            continue;
        }
        Error err = connectSince(seen);
        if (!err) continue;
        if (isCanceled(err)) continue;  // the user disconnected meanwhile
        log::line("reconnect failed:", err);
        setState("connecting", "重连失败，稍后自动重试…");
        {
            // Back to "on" without a log line, so the next cycle sees the
            // dead core again and retries.
            std::lock_guard lock(mu);
            if (wantOn) state = "on";
        }
        if (!sleepFor(stop, timing.backoffUnit * failures)) return;
    }
}

}  // namespace zk
