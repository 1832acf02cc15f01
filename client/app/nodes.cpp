// Delay tests and node choice.
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "ipcheck/ipcheck.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

void App::TestDelays() {
    Turn t;
    {
        std::lock_guard lock(mu);
        if (!wantOn || state != "on") return;
        t = Turn{turn, turnStop.get_token()};
    }
    testDelays(t);
}

void App::testDelays(const Turn& t) {
    std::vector<std::string> names;
    std::shared_ptr<Ctrl> c;
    {
        std::lock_guard lock(mu);
        if (turn != t.id || state != "on") return;
        names = mihomocfg::proxyNames(*proxies);
        c = ctrl;
    }
    if (!c) return;

    // Every node at once: a run takes about as long as the slowest node.
    std::mutex resultMu;  // guards results
    std::map<std::string, int64_t> results;
    {
        std::vector<std::jthread> running;
        running.reserve(names.size());
        for (const std::string& name : names) {
            running.emplace_back([&, name] {
                log::guarded("delay test", [&] {
                    int64_t d = c->Delay(name, t.stop);
                    std::lock_guard lock(resultMu);
                    results[name] = d;
                });
            });
        }
    }  // joins them all
    std::lock_guard lock(mu);
    // A run that a Disconnect cut short measured nothing worth keeping.
    if (turn != t.id || state != "on") return;
    for (const auto& [name, d] : results) delays[name] = d;
}

std::pair<std::string, std::string> App::RefreshIP() {
    Turn t;
    {
        std::lock_guard lock(mu);
        t = Turn{turn, turnStop.get_token()};
        if (!wantOn) t.id = 0;  // turns start at 1: stores nothing
    }
    ipcheck::Exit e = ipcheck::lookupExit();
    std::lock_guard lock(mu);
    if (t.id != 0 && turn == t.id && state == "on") {
        exitIP = e.ip;
        exitGeo = e.geo;
    }
    return {e.ip, e.geo};
}

void App::refreshIP(const Turn& t) {
    ipcheck::Exit e = ipcheck::lookupExit();
    std::lock_guard lock(mu);
    // A lookup that ends after a disconnect or in a later connection stores
    // nothing.
    if (turn == t.id && state == "on") {
        exitIP = e.ip;
        exitGeo = e.geo;
    }
}

Error App::SelectNode(const std::string& name) {
    bool on;
    {
        std::lock_guard lock(mu);
        S.Node = name == mihomocfg::kAutoGroup ? "" : name;
        save();
        on = state == "on";
    }
    if (on) applyNode();
    return {};
}

}  // namespace zk
