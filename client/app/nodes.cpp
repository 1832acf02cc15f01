// Delay tests and node choice.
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

    // Every node at once on this task: a run takes about as long as the
    // slowest node, and a cancel (the turn's end) stops it at once.
    std::vector<int64_t> got = c->Delays(names, t.stop);

    // Merged in one step, built outside mu: a poll meanwhile sees the old
    // list or the new one.
    for (;;) {
        ProxyList list;
        DelayMap old;
        {
            std::lock_guard lock(mu);
            // A run that a Disconnect cut short measured nothing worth keeping.
            if (turn != t.id || state != "on") return;
            list = proxies;
            old = delays;
        }
        auto merged = std::make_shared<std::map<std::string, int64_t>>(*old);
        for (size_t i = 0; i < names.size(); ++i) (*merged)[names[i]] = got[i];
        auto built = std::make_shared<const std::vector<NodeView>>(nodeViews(*list, *merged));
        std::lock_guard lock(mu);
        if (turn != t.id || state != "on") return;
        if (proxies == list && delays == old) {
            delays = std::move(merged);
            rows = std::move(built);
            break;
        }
    }
    // The core's automatic choice follows the delays it measured.
    refreshFacts(t);
}

void App::refreshFacts(const Turn& t) {
    std::shared_ptr<Ctrl> c;
    uint64_t ticket;
    {
        std::lock_guard lock(mu);
        if (turn != t.id || state != "on" || !ctrl) return;
        c = ctrl;
        ticket = ++factsAsked;
    }
    // A core that does not answer costs this question a second, no poll.
    constexpr std::chrono::milliseconds kLimit{1000};
    std::string now = c->Now(mihomocfg::kSelectGroup, kLimit, t.stop);
    if (now == mihomocfg::kAutoGroup) now = c->Now(mihomocfg::kAutoGroup, kLimit, t.stop);
    bool tun = P.TunUp();
    std::lock_guard lock(mu);
    if (turn != t.id || state != "on" || ticket < factsStored) return;
    factsStored = ticket;
    // A core that did not answer keeps what it said last.
    if (!now.empty()) nodeNow = std::move(now);
    tunActive = tun;
}

void App::keepFacts(const Turn& t, std::stop_token stop) {
    // Ends with the turn, and when the App's tasks are stopped.
    std::stop_source either;
    std::stop_callback onTurn(t.stop, [&] { either.request_stop(); });
    std::stop_callback onStop(stop, [&] { either.request_stop(); });
    Turn mine{t.id, either.get_token()};
    while (sleepFor(mine.stop, std::chrono::seconds(1))) refreshFacts(mine);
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
    if (on) {
        applyNode();
        refreshFacts(currentTurn());
    }
    return {};
}

}  // namespace zk
