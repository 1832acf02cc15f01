// Bringing the tunnel up and down.
#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/log.h"
#include "base/rand.h"
#include "app/app.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

namespace {

constexpr const char* kNoAnswer = "核心程序没有响应，请点「一键诊断」或重启电脑后再试";
constexpr const char* kTunFallback =
    "全局模式开启失败（虚拟网卡可能被杀毒软件或其他 VPN 占用），已临时改用「仅浏览器」模式。";

Error canceledError() { return Error("canceled: the connection changed meanwhile", ErrKind::Canceled); }

// The end of what the core wrote, on one line, for the log when it ends
// at start.
std::string lastWords(const std::string& logPath) {
    constexpr std::streamoff kTail = 2048;
    std::ifstream in(files::path(logPath), std::ios::binary | std::ios::ate);
    if (!in) return "";
    std::streamoff size = in.tellg();
    in.seekg(size > kTail ? size - kTail : 0);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& ch : tail)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return tail;
}

}  // namespace

bool isCanceled(const Error& e) { return e.is(ErrKind::Canceled); }

std::string App::configPath() const { return files::join(P.DataDir(), "core", "config.yaml"); }

std::shared_ptr<Ctrl> App::controller() {
    std::lock_guard lock(mu);
    return ctrl;
}

App::Turn App::currentTurn() {
    std::lock_guard lock(mu);
    return Turn{turn, turnStop.get_token()};
}

App::Turn App::beginTurnLocked() {
    turnStop.request_stop();
    turnStop = std::stop_source();
    ++turn;
    // Facts of the turn that ended are not shown for this one.
    nodeNow.clear();
    tunActive = false;
    return Turn{turn, turnStop.get_token()};
}

bool App::current(const Turn& t) {
    std::lock_guard lock(mu);
    return turn == t.id;
}

bool App::setStateIn(const Turn& t, const std::string& st, const std::string& text) {
    {
        std::lock_guard lock(mu);
        if (turn != t.id) return false;
        state = st;
        errMsg = text;
        if (st == "on") since = std::chrono::steady_clock::now();
    }
    log::line("state", st, text);
    return true;
}

Error App::Connect() { return connectAfter(std::nullopt); }

Error App::connectAfter(std::optional<uint64_t> after) {
    Turn t;
    {
        // Waits for a Disconnect in progress. Checking the state and claiming
        // "connecting" is one step, so two connects never run two sequences.
        std::lock_guard order(turnMu);
        std::lock_guard lock(mu);
        if (after && turn != *after) return {};  // a later transition came first
        if (state == "connecting" || state == "on") return {};
        if (tok.empty()) return Error("请先登录");
        wantOn = true;
        state = "connecting";
        errMsg.clear();
        t = beginTurnLocked();
    }
    log::line("state", "connecting", "");

    Error err = connect(t);
    if (err.is(ErrKind::SessionExpired)) {
        // The fetch found the session expired and logged out, which ended
        // this turn: the user still learns why, unless a new login came.
        std::lock_guard lock(mu);
        if (tok.empty() && state == "off") {
            state = "error";
            errMsg = err.text();
        }
        return err;
    }
    if (!err || isCanceled(err)) return {};
    // Undo what the sequence left, unless a later turn owns the connection
    // by now: then it is that turn's to keep or undo.
    bool failed = false;
    step(t, [&] {
        stopCore();
        P.SetSystemProxy(false);
        if (P.KillSwitchActive()) P.KillSwitchRelease();
        std::lock_guard lock(mu);
        if (turn != t.id) return;
        wantOn = false;
        state = "error";
        errMsg = err.text();
        failed = true;
    });
    if (!failed) return {};
    log::line("state", "error", err.text());
    return err;
}

Error App::connect(const Turn& t) {
    // The fetch runs before the sequence takes its turn at seqMu, so an
    // earlier sequence that is still waiting for the service holds up no
    // later one; it finds its turn over when the answer comes.
    Error fetched = RefreshSub();
    if (fetched.is(ErrKind::SessionExpired)) return fetched;
    std::lock_guard seq(seqMu);
    if (!current(t)) return canceledError();
    if (fetched) return fetched;
    bool global, killSwitch;
    {
        std::lock_guard lock(mu);
        if (turn != t.id) return canceledError();
        global = S.Mode == "global";
        killSwitch = S.KillSwitch;
    }
    // What the machine lacks for this is said now, not found out later.
    if (Error err = P.ConnectAllowed(global, killSwitch)) return err;
    if (!step(t, [&] { P.KillStrayCores(); })) return canceledError();
    {
        std::lock_guard lock(mu);
        if (turn != t.id) return canceledError();
        global = S.Mode == "global";
        fallback.clear();
    }
    if (Error err = writeConfig(global, t)) return err;
    std::shared_ptr<ChildProcess> mine;
    SignalPtr dead;
    if (Error err = startCore(t, mine, dead)) return err;
    Error err = bringUp(t, global, dead);
    // A failed or cancelled attempt stops its own core: a retry then finds
    // it dead, and nothing of it outlives its turn.
    if (err) stopOwnCore(mine);
    return err;
}

Error App::bringUp(const Turn& t, bool global, const SignalPtr& dead) {
    std::shared_ptr<Ctrl> c = controller();
    if (!c->WaitAlive(timing.aliveWait, t.stop, dead.get())) {
        if (!current(t)) return canceledError();
        if (dead->fired()) {
            log::line("core exited at start:", lastWords(files::join(P.DataDir(), "core.log")));
        }
        return Error(kNoAnswer);
    }
    if (global) {
        bool up = false;
        for (int i = 0; i < timing.tunPolls && !up; ++i) {
            up = P.TunUp();
            if (!up && !sleepFor(t.stop, timing.tunPollInterval)) return canceledError();
        }
        if (!current(t)) return canceledError();
        if (!up) {
            log::line("TUN did not come up; falling back to system proxy");
            c->PatchTun(false, t.stop);
            std::lock_guard lock(mu);
            if (turn != t.id) return canceledError();
            fallback = kTunFallback;
        }
    }
    if (!step(t, [&] { P.SetSystemProxy(true); })) return canceledError();
    applyNode(t.stop);
    bool on = false;
    step(t, [&] {
        c->StartTraffic();
        if (P.KillSwitchActive()) P.KillSwitchRelease();
        std::lock_guard lock(mu);
        if (turn != t.id) return;  // the turn that ended this one undoes the two steps above
        state = "on";
        errMsg.clear();
        since = std::chrono::steady_clock::now();
        on = true;
    });
    if (!on) return canceledError();
    log::line("state", "on", "");
    refreshFacts(t);
    bool keeper;
    {
        // One keeper per turn, also when the watchdog reconnects within it.
        std::lock_guard lock(mu);
        keeper = factsKept != t.id;
        factsKept = t.id;
    }
    if (keeper) tasks.spawn([this, t](std::stop_token stop) { keepFacts(t, stop); });
    tasks.spawn([this, t] { refreshIP(t); });
    tasks.spawn([this, t] { testDelays(t); });
    return {};
}

void App::Disconnect() {
    std::lock_guard order(turnMu);
    disconnectLocked();
}

uint64_t App::disconnectLocked() {
    // Nothing begins a turn while this runs, so the "off" at the end holds.
    uint64_t mine;
    {
        // wantOn goes with the turn: nothing adopts the new turn as a
        // connection that is on.
        std::lock_guard lock(mu);
        wantOn = false;
        exitIP.clear();
        exitGeo.clear();
        mine = beginTurnLocked().id;
    }
    {
        // After the step of the ended turn that may be running now.
        std::lock_guard side(sideMu);
        stopCore();
        P.SetSystemProxy(false);
        if (P.KillSwitchActive()) P.KillSwitchRelease();
    }
    setState("off", "");
    return mine;
}

Error App::Reapply() {
    std::lock_guard seq(seqMu);
    Turn t;
    bool on, global;
    {
        std::lock_guard lock(mu);
        t = Turn{turn, turnStop.get_token()};
        // A dead core is reconnected by the watchdog with the new settings.
        on = wantOn && state == "on" && coreDead && !coreDead->fired();
        global = S.Mode == "global";
    }
    if (!on) return {};
    if (Error err = writeConfig(global, t)) return isCanceled(err) ? Error() : err;
    if (Error err = controller()->Reload(configPath(), t.stop)) return current(t) ? err : Error();
    if (!global && !step(t, [&] { P.SetSystemProxy(true); })) return {};
    applyNode(t.stop);
    refreshFacts(t);
    return {};
}

Error App::writeConfig(bool global, const Turn& t) {
    ProxyList list;
    std::vector<std::string> apps;
    bool cn, split;
    std::string secret;
    {
        std::lock_guard lock(mu);
        list = proxies;
        if (S.Apps)
            for (const AppEntry& e : *S.Apps)
                if (e.Checked) apps.push_back(e.Name);
        cn = S.CNDirect;
        split = S.SplitOnly;
        if (!ctrl) ctrl = std::make_shared<Ctrl>(randHex(16), timing.controller, timing.ctrl);
        secret = ctrl->Secret;
    }
    auto doc = mihomocfg::genConfig(global, cn, split, apps, secret, *list);
    if (!doc) return doc.error();

    std::string coreDir = files::join(P.DataDir(), "core");
    Error written;
    bool mine = step(t, [&] {
        files::mkdirAll(coreDir);
        std::string geo = P.GeoDir();
        for (const char* name : {"geoip.dat", "geosite.dat"}) {
            // The core would try to download missing geodata and fail its start.
            std::string shipped = files::join(geo, name);
            std::string copy = files::join(coreDir, name);
            int64_t size = files::size(shipped);
            if (size < 0 || files::size(copy) == size) continue;
            if (auto data = files::readAll(shipped)) files::writeAtomic(copy, *data);
        }
        written = files::writeAtomic(configPath(), *doc);
    });
    if (!mine) return canceledError();
    return written;
}

Error App::startCore(const Turn& t, std::shared_ptr<ChildProcess>& proc, SignalPtr& dead) {
    proc = std::make_shared<ChildProcess>();
    std::string coreDir = files::join(P.DataDir(), "core");
    proc->exe = P.CorePath();
    proc->args = {"-d", coreDir, "-f", configPath()};
    proc->dir = coreDir;
    P.PrepareCore(*proc);
    dead = std::make_shared<Signal>();
    Error err;
    bool mine = step(t, [&] {
        // core.log holds the latest run: emptied only by a start that happens.
        proc->output = OutputFile::create(files::join(P.DataDir(), "core.log"));
        err = proc->start();
        if (err) return;
        tasks.spawn([proc = proc, dead = dead] {
            proc->wait();
            proc->output.reset();  // closes core.log
            dead->fire();
        });
        std::lock_guard lock(mu);
        core = proc;
        coreDead = dead;
    });
    if (!mine) return canceledError();
    if (err) return Error("核心程序启动失败：" + err.text());
    return {};
}

void App::stopCore() {
    std::shared_ptr<ChildProcess> proc;
    std::shared_ptr<Ctrl> c;
    {
        std::lock_guard lock(mu);
        proc = std::move(core);
        core.reset();
        c = ctrl;
    }
    if (c) c->StopTraffic();
    if (proc) P.StopCore(*proc);
}

void App::stopOwnCore(const std::shared_ptr<ChildProcess>& mine) {
    {
        std::lock_guard lock(mu);
        if (core == mine) core.reset();
    }
    // Stopping a process that has ended already costs nothing.
    P.StopCore(*mine);
}

void App::applyNode(std::stop_token stop) {
    std::string node;
    {
        std::lock_guard lock(mu);
        node = S.Node;
    }
    std::shared_ptr<Ctrl> c = controller();
    if (!c) return;
    if (c->Select(mihomocfg::kSelectGroup, node.empty() ? mihomocfg::kAutoGroup : node, stop))
        c->Select(mihomocfg::kSelectGroup, mihomocfg::kAutoGroup, stop);
}

}  // namespace zk
