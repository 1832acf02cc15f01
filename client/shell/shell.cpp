/*
 * Command-line words map to a run mode, and a state snapshot maps to tray icon changes and failure
 * balloons. TrayShown remembers what was last applied, and trayUpdates repeats a pass on a timer.
 * PageCalls routes the page's hkcall binding to App::Handle through UiCalls, refusing calls once
 * quitting is set. selftestCommon fills a JSON report with platform checks.
 */
#include "shell/shell.h"

#include <regex>

#include "api/api.h"
#include "app/version.h"
#include "base/signal.h"
#include "ui/ui.h"

namespace zk::shell {

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    // A space only between items: {"a","b"} gives "a b".
    for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
    return s;
}

}  // namespace

ModeChoice chooseMode(const std::vector<std::string>& args) {
    std::string all = joined(args);
    ModeChoice c;
    // Substring search over the joined text, so "--cleanup" anywhere, even inside another
    // argument, beats every later check.
    if (all.find("--cleanup") != std::string::npos) c.mode = Mode::Cleanup;
    else if (all.find("--register-tasks") != std::string::npos) c.mode = Mode::RegisterTasks;
    else if (all.find("--unregister-tasks") != std::string::npos) c.mode = Mode::UnregisterTasks;
    else if (args.size() >= 2 && args[0] == "--selftest") {
        c.mode = Mode::Selftest;
        c.report = args[1];
    } else {
        c.mode = Mode::Client;
        c.autostart = all.find("--autostart") != std::string::npos;
    }
    return c;
}

TrayPair trayPairFor(const StateView& s) {
    TrayPair p;
    p.connected = s.State == "on";
    // An active kill switch outranks every state in the tooltip.
    if (s.KSActive) p.tip = "KestravaVPN · 断线保护中";
    else if (s.State == "on") p.tip = "KestravaVPN · 已连接 " + s.Current;
    else if (s.State == "connecting") p.tip = "KestravaVPN · 正在连接…";
    else if (s.State == "error") p.tip = "KestravaVPN · 连接失败";
    else p.tip = kIdleTip;
    return p;
}

TrayStep trayStep(const StateView& s, const std::optional<TrayPair>& was) {
    TrayStep step;
    TrayPair now = trayPairFor(s);
    // An unchanged pair leaves both set and balloon empty.
    if (was && *was == now) return step;
    step.set = now;
    // Never on the first pass: an error the client already had at start (or
    // when the icon was re-added) was told before.
    if (was && s.State == "error") step.balloon = s.Error;
    return step;
}

void TrayShown::added() {
    std::lock_guard lock(mu_);
    // Forgetting shown_ makes the next trayStep see no earlier pair, so it sets the icon but
    // raises no balloon.
    shown_.reset();
    ++adds_;
}

std::optional<TrayPair> TrayShown::get() const {
    std::lock_guard lock(mu_);
    return shown_;
}

void TrayShown::pass(const StateView& s, const std::function<void(const TrayStep&)>& apply) {
    std::optional<TrayPair> was;
    uint64_t gen;
    {
        std::lock_guard lock(mu_);
        was = shown_;
        // Snapshot under the lock; apply then runs without mu_ held.
        gen = adds_;
    }
    TrayStep step = trayStep(s, was);
    if (!step.set) return;
    apply(step);
    std::lock_guard lock(mu_);
    // If added() ran meanwhile, adds_ has moved on and shown_ stays reset, so the next pass sets
    // the icon again.
    if (adds_ == gen) shown_ = step.set;
}

void trayUpdates(std::stop_token stop, const std::atomic<bool>& quitting, const std::function<void()>& pass) {
    constexpr auto kEvery = std::chrono::milliseconds(1500);
    // The first pass runs at once; sleepFor returning false ends the loop before another pass.
    while (!quitting && !stop.stop_requested()) {
        pass();
        if (!sleepFor(stop, kEvery)) return;
    }
}

PageCalls::PageCalls(WebView& wv, App& app, const std::atomic<bool>& quitting, UiCalls::WindowCall windowCall)
    : wv_(wv),
      calls_(
          wv,
          [&app, &quitting](std::string_view m, std::string_view params) -> Result<json::OJson> {
              // Checked on each call's own task, so calls already under way when quitting is set
              // are refused too.
              if (quitting) return Error("KestravaVPN 正在退出");
              return app.Handle(m, params);
          },
          std::move(windowCall)) {}

void PageCalls::load() {
    // Bind comes before SetHtml, so hkcall is in place before the page is set.
    wv_.Bind("hkcall", bridge::bindable(std::function<void(int64_t, std::string, std::string)>(
                           [this](int64_t id, std::string method, std::string params) {
                               calls_.hkcall(id, method, params);
                           })));
    wv_.SetHtml(uiHTML());
}

void selftestCommon(Platform& p, json::Json& r) {
    r["version"] = std::string(clientVersion);
    r["os"] = p.OSLabel();
    r["dataDir"] = p.DataDir();
    r["corePath"] = p.CorePath();

    DeviceInfo d = p.Device();
    r["hwidLen"] = d.HWID.size();
    // The identifier must be 10 to 64 letters, digits, '=' or '-'; hwidStable asks Device again
    // and compares.
    r["hwidOK"] = std::regex_match(d.HWID, std::regex("^[a-zA-Z0-9=-]{10,64}$"));
    r["hwidStable"] = p.Device().HWID == d.HWID;
    r["deviceOS"] = d.OS;
    r["deviceVer"] = d.OSVersion;
    r["deviceModel"] = d.Model;

    std::vector<ProcInfo> procs = p.ListProcesses();
    r["processes"] = procs.size();
    if (!procs.empty()) r["processSample"] = procs.front().Name;

    r["proxyOursBefore"] = p.SystemProxyOurs();
    // The proxy is set and then turned off again; the report records whether it counted as ours
    // before, after setting, and after restoring.
    if (Error err = p.SetSystemProxy(true)) {
        r["proxyErr"] = err.text();
    } else {
        r["proxyOursAfterSet"] = p.SystemProxyOurs();
        p.SetSystemProxy(false);
        r["proxyOursAfterRestore"] = p.SystemProxyOurs();
    }

    auto latest = api::apiLatest();
    if (!latest) {
        r["latestAPIErr"] = latest.error().text();
    } else if (*latest) {
        const api::LatestInfo& l = **latest;
        r["latestAPI"] = {{"version", l.Version}, {"url", l.URL}, {"sha256", l.SHA256}, {"notes", l.Notes}};
    } else {
        r["latestAPI"] = nullptr;  // the service has no release on offer
    }
}

}  // namespace zk::shell
