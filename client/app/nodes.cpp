// Delay tests and node choice.
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "ipcheck/ipcheck.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

void App::TestDelays() {
    bool on;
    std::vector<std::string> names;
    std::shared_ptr<Ctrl> c;
    Turn t;
    {
        std::lock_guard lock(mu);
        on = state == "on";
        names = mihomocfg::proxyNames(*proxies);
        c = ctrl;
        t = Turn{turn, turnStop.get_token()};
    }
    if (!on || !c) return;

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
    uint64_t asked;
    {
        std::lock_guard lock(mu);
        asked = turn;
    }
    ipcheck::Exit e = ipcheck::lookupExit();
    std::lock_guard lock(mu);
    // A lookup that ends after a disconnect or in a later connection stores
    // nothing.
    if (state == "on" && turn == asked) {
        exitIP = e.ip;
        exitGeo = e.geo;
    }
    return {e.ip, e.geo};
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
