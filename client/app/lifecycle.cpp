// Bringing the tunnel up and down.
#include "base/files.h"
#include "base/log.h"
#include "base/rand.h"
#include "app/app.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

namespace {

Error canceledError() { return Error("canceled by disconnect", ErrKind::Canceled); }

}  // namespace

bool isCanceled(const Error& e) { return e.is(ErrKind::Canceled); }

std::string App::configPath() const { return files::join(P.DataDir(), "core", "config.yaml"); }

std::shared_ptr<Ctrl> App::controller() {
    std::lock_guard lock(mu);
    return ctrl;
}

bool App::superseded(uint64_t e) {
    std::lock_guard lock(mu);
    return epoch != e;
}

Error App::Connect() {
    {
        // Checking the state and claiming "connecting" is one step, so two
        // connects never run two sequences.
        std::lock_guard lock(mu);
        if (state == "connecting" || state == "on") return {};
        if (tok.empty()) return Error("请先登录");
        wantOn = true;
        state = "connecting";
        errMsg.clear();
    }
    log::line("state", "connecting", "");

    Error err = connect();
    // A Disconnect that came in between has set "off" and undone the rest;
    // the sequence stopped what it started after it.
    if (!err || isCanceled(err)) return {};
    stopCore();
    P.SetSystemProxy(false);
    setState("error", err.text());
    {
        std::lock_guard lock(mu);
        wantOn = false;
    }
    if (P.KillSwitchActive()) P.KillSwitchRelease();
    return err;
}

void App::abandon(const std::shared_ptr<ChildProcess>& mine) {
    {
        std::lock_guard lock(mu);
        if (core == mine) core.reset();
    }
    if (auto c = controller()) c->StopTraffic();
    if (mine) P.StopCore(*mine);
    P.SetSystemProxy(false);
}

Error App::connect() {
    uint64_t now;
    {
        std::lock_guard lock(mu);
        now = epoch;
    }
    return connectSince(now);
}

Error App::connectSince(uint64_t myEpoch) {
    // One sequence at a time: a Connect after a Disconnect waits here until
    // the sequence that the Disconnect interrupted has cleaned up.
    std::lock_guard seq(seqMu);
    if (superseded(myEpoch)) return canceledError();
    if (Error err = RefreshSub()) return err;
    P.KillStrayCores();
    bool global;
    {
        std::lock_guard lock(mu);
        global = S.Mode == "global";
        fallback.clear();
    }
    if (superseded(myEpoch)) return canceledError();
    if (Error err = writeConfig(global)) return err;
    if (Error err = startCore()) return err;
    std::shared_ptr<ChildProcess> mine;
    {
        std::lock_guard lock(mu);
        mine = core;
    }
    auto canceled = [&] {
        abandon(mine);
        return canceledError();
    };
    std::shared_ptr<Ctrl> c = controller();
    bool alive = c->WaitAlive(timing.aliveWait);
    if (superseded(myEpoch)) return canceled();
    if (!alive) return Error("核心程序没有响应，请点「一键诊断」或重启电脑后再试");
    if (global) {
        bool up = false;
        for (int i = 0; i < timing.tunPolls && !up; ++i) {
            up = P.TunUp();
            if (!up) std::this_thread::sleep_for(timing.tunPollInterval);
        }
        if (!up) {
            log::line("TUN did not come up; falling back to system proxy");
            c->PatchTun(false);
            std::lock_guard lock(mu);
            fallback = "全局模式开启失败（虚拟网卡可能被杀毒软件或其他 VPN 占用），已临时改用「仅浏览器」模式。";
        }
    }
    P.SetSystemProxy(true);
    applyNode();
    c->StartTraffic();
    if (P.KillSwitchActive()) P.KillSwitchRelease();
    bool on = false;
    {
        std::lock_guard lock(mu);
        // "on" only if no Disconnect came in the meantime.
        if (epoch == myEpoch) {
            state = "on";
            errMsg.clear();
            since = std::chrono::steady_clock::now();
            on = true;
        }
    }
    if (!on) return canceled();
    log::line("state", "on", "");
    tasks.spawn([this] { RefreshIP(); });
    tasks.spawn([this] { TestDelays(); });
    return {};
}

void App::Disconnect() {
    {
        std::lock_guard lock(mu);
        wantOn = false;
        exitIP.clear();
        exitGeo.clear();
        ++epoch;
    }
    stopCore();
    P.SetSystemProxy(false);
    if (P.KillSwitchActive()) P.KillSwitchRelease();
    setState("off", "");
}

Error App::Reapply() {
    bool on, global;
    {
        std::lock_guard lock(mu);
        on = state == "on";
        global = S.Mode == "global";
    }
    if (!on) return {};
    if (Error err = writeConfig(global)) return err;
    if (Error err = controller()->Reload(configPath())) return err;
    if (!global) P.SetSystemProxy(true);
    applyNode();
    return {};
}

Error App::writeConfig(bool global) {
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
    return files::writeAtomic(configPath(), *doc);
}

Error App::startCore() {
    auto proc = std::make_shared<ChildProcess>();
    std::string coreDir = files::join(P.DataDir(), "core");
    proc->exe = P.CorePath();
    proc->args = {"-d", coreDir, "-f", configPath()};
    proc->dir = coreDir;
    proc->output = OutputFile::create(files::join(P.DataDir(), "core.log"));
    P.PrepareCore(*proc);
    if (Error err = proc->start()) return Error("核心程序启动失败：" + err.text());
    auto dead = std::make_shared<Signal>();
    {
        std::lock_guard lock(mu);
        core = proc;
        coreDead = dead;
    }
    tasks.spawn([proc, dead] {
        proc->wait();
        proc->output.reset();  // closes core.log
        dead->fire();
    });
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

void App::applyNode() {
    std::string node;
    {
        std::lock_guard lock(mu);
        node = S.Node;
    }
    std::shared_ptr<Ctrl> c = controller();
    if (!c) return;
    if (c->Select(mihomocfg::kSelectGroup, node.empty() ? mihomocfg::kAutoGroup : node))
        c->Select(mihomocfg::kSelectGroup, mihomocfg::kAutoGroup);
}

}  // namespace zk
