// Connect, disconnect, nodes and the watchdog with the real client code, the
// core stand-in as a child process and the service stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "base/files.h"
#include "core/core_fixture.h"
#include "net/net.h"
#include "service_fixture.h"

namespace zk {
namespace {

using test::CoreWorld;
using test::Service;
using namespace std::chrono_literals;

// What the core wrote, for failure messages.
std::string coreLog(CoreWorld& w) { return test::readFile(files::join(w.plat->DataDir(), "core.log")); }

// Reads the config that the app wrote for the core, which holds the controller secret.
std::string configText(CoreWorld& w) { return test::readFile(files::join(w.coreDir(), "config.yaml")); }

std::string secretOf(CoreWorld& w) {
    auto doc = yaml::parse(configText(w));
    // An empty secret comes back when the config does not parse.
    return doc ? doc->find("secret")->text() : "";
}

// A GET through the core's mixed port.
Result<net::Response> viaCore(const std::string& url) {
    net::Options o;
    // A core that hangs then fails this call instead of stalling the test.
    o.timeout = 10s;
    // This is the core's mixed port that the tests expect the app's config to open.
    o.proxy = "http://127.0.0.1:17890";
    net::Client c(o);
    net::Request r;
    r.url = url;
    return c.Do(r);
}

TEST(Lifecycle, BrowserModeCarriesTrafficThroughTheChosenNode) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    // The mode and node are set before the connect, so the config written by that connect already
    // uses browser mode and the chosen node.
    ASSERT_FALSE(w.app->Handle("setSetting", R"({"key":"mode","value":"browser"})").error());
    ASSERT_FALSE(w.app->Handle("selectNode", R"({"name":"日本 02/A"})").error());
    auto r = w.app->Handle("connect", "");
    ASSERT_TRUE(r) << r.error().text();
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "on");
    EXPECT_EQ(v.Current, "日本 02/A");
    // Browser mode routes only through the system proxy, so no TUN device is expected.
    EXPECT_FALSE(v.TunActive);
    EXPECT_TRUE(w.plat->proxyOn);
    EXPECT_EQ(w.plat->DataDir() + "/core/geoip.dat", files::join(w.coreDir(), "geoip.dat"));
    // Matches the text CoreWorld wrote into its bin folder, which shows the file was copied from
    // there.
    EXPECT_EQ(test::readFile(files::join(w.coreDir(), "geosite.dat")), "geosite");
    // Masked with perms::all, the mode must be exactly owner read and write, because the config
    // holds the controller secret.
    EXPECT_EQ(std::filesystem::status(files::path(files::join(w.coreDir(), "config.yaml"))).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The lookup host's traffic goes through the node (an http upstream).
    auto plain = viaCore("http://localhost:" + std::to_string(svc.httpPort()) + "/json");
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->status, 200);
    // This is the address the test service's /json route answers with. It proves the request went
    // through the core to the service.
    EXPECT_NE(plain->body.find("203.0.113.7"), std::string::npos);
    // The traffic figures are updated in the background, so they are polled for up to 5 s.
    EXPECT_TRUE(CoreWorld::eventually([&] { return w.app->State().Down > 0; }, 5));

    w.app->Disconnect();
    v = w.app->State();
    EXPECT_EQ(v.State, "off");
    EXPECT_FALSE(w.plat->proxyOn);
    // Disconnect resets the counters to zero.
    EXPECT_EQ(v.Up + v.Down, 0);
    // A stopped core may stay in /proc for a moment, so this waits for it.
    EXPECT_TRUE(CoreWorld::eventually([&] { return LinuxPlatform::findPids("zelkor-core").empty(); }, 5));
}

// No mode is set, so the connect uses the default mode, which expects a TUN device.
TEST(Lifecycle, GlobalModeBringsTheTunUp) {
    Service::get();
    CoreWorld w;
    w.login();
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "on");
    EXPECT_TRUE(v.TunActive) << coreLog(w);
    // An empty notice means the connect did not fall back to browser mode.
    EXPECT_EQ(v.Notice, "");
    EXPECT_EQ(v.Current, "香港 01");  // automatic: the first node alive
    w.app->Disconnect();
    // The TUN device goes away after the core does, so this polls for it.
    EXPECT_TRUE(CoreWorld::eventually([&] { return !w.plat->TunUp(); }, 5));
}

TEST(Lifecycle, TunThatNeverComesUpFallsBackWithANotice) {
    Service::get();
    AppTiming t = CoreWorld::fastTiming();
    t.tunPolls = 30;
    // 30 polls at 400 ms each. The 11 s check below leaves a second of slack.
    t.tunPollInterval = 400ms;  // the client's own wait: about 12 seconds
    CoreWorld w(t);
    w.login();
    // The next core never raises its TUN device, so the client's whole wait runs out.
    w.faults(R"({"noTun": true})");
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 11s);
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "on");
    EXPECT_EQ(v.Notice, "全局模式开启失败（虚拟网卡可能被杀毒软件或其他 VPN 占用），已临时改用「仅浏览器」模式。");
    // The fallback turns the system proxy on instead.
    EXPECT_TRUE(w.plat->proxyOn);
    EXPECT_NE(test::readFile(files::join(w.plat->DataDir(), "client.log")).find("TUN did not come up; falling back to system proxy"),
              std::string::npos);
    w.app->Disconnect();
    EXPECT_EQ(w.app->State().Notice, v.Notice);  // stays until the next connect
}

TEST(Lifecycle, UnknownNodeFallsBackToAutomaticAndReapplyReloads) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    ASSERT_FALSE(w.app->SelectNode("已下线"));
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    // No URL is passed, so the probe uses the Ctrl's default controller address.
    Ctrl probe(secretOf(w));
    EXPECT_EQ(probe.Now("节点选择"), "自动选择");
    EXPECT_EQ(w.app->settings().Node, "已下线");

    // A new node appears: refresh, re-apply, and the running core knows it.
    svc.set({{"subscription", w.subscription() + "- {name: 新节点, type: socks5, server: 127.0.0.1, port: " +
                                  std::to_string(w.up1.port()) + "}\n"}});
    ASSERT_TRUE(w.app->Handle("refreshSub", ""));
    // Refreshing the list alone does not reach the running core, which still rejects the new node
    // with 400.
    EXPECT_EQ(probe.Select("节点选择", "新节点").text(), "切换失败（400）");
    // Changing a setting rewrites the config and reloads it into the running core, which then
    // knows the new node.
    ASSERT_FALSE(w.app->Handle("setSetting", R"({"key":"cnDirect","value":false})").error());
    EXPECT_FALSE(probe.Select("节点选择", "新节点"));
    // With cnDirect false, the rule that sends cn sites directly is left out of the config.
    EXPECT_EQ(configText(w).find("GEOSITE,cn,DIRECT"), std::string::npos);

    // Selecting while on switches the core at once, and the state says so
    // at once.
    ASSERT_FALSE(w.app->SelectNode("日本 02/A"));
    EXPECT_EQ(probe.Now("节点选择"), "日本 02/A");
    EXPECT_EQ(w.app->State().Current, "日本 02/A");
    // A change the client did not make shows within about a second.
    ASSERT_FALSE(probe.Select("节点选择", "香港 01"));
    EXPECT_TRUE(CoreWorld::eventually([&] { return w.app->State().Current == "香港 01"; }, 5));
}

TEST(Lifecycle, DelayTestsRunInParallelAndKeepFailures) {
    Service::get();
    CoreWorld w;
    w.login();
    // Every delay test by the next core takes 1.5 s.
    w.faults(R"({"delayMs": 1500})");
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    auto start = std::chrono::steady_clock::now();
    auto r = w.app->Handle("testDelays", "");
    ASSERT_TRUE(r);
    // Three tests of 1.5 s each, at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    auto nodes = w.app->Nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_GT(nodes[0].Delay, 0);
    EXPECT_GT(nodes[1].Delay, 0);
    EXPECT_EQ(nodes[2].Delay, -1);  // the stand-in cannot carry vless

    // Let the run that the connect started finish before the core goes, or
    // its tests fail and the later merge wins.
    std::this_thread::sleep_for(2s);
    nodes = w.app->Nodes();
    w.app->Disconnect();
    // While off, no node is tested and the run still succeeds. Each delay stays at the value it
    // had.
    auto again = w.app->Handle("testDelays", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(w.app->Nodes()[0].Delay, nodes[0].Delay);  // not tested, kept
}

// Threads of this process now.
int threadCount() {
    // Reads the kernel's thread count for this process. The 8 skips "Threads:", atoi skips the
    // tab, and -1 means the line was not found.
    std::string status = test::readFile("/proc/self/status");
    auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

TEST(Lifecycle, ADelayRunOfManyNodesUsesAFewThreads) {
    Service& svc = Service::get();
    CoreWorld w;
    // With 1 s per delay test, 300 nodes run one thread per node would show as a large jump in the
    // thread count.
    constexpr int kNodes = 300;
    std::string doc = "proxies:\n";
    for (int i = 0; i < kNodes; ++i)
        doc += "- {name: n" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
               std::to_string(w.up1.port()) + "}\n";
    svc.set({{"subscription", doc}});
    w.login();
    w.faults(R"({"delayMs": 1000})");
    ASSERT_FALSE(w.app->Handle("setSetting", R"({"key":"mode","value":"browser"})").error());
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    // A delay of 0 marks a node that has not been tested yet.
    auto allTested = [&] {
        for (const NodeView& n : w.app->Nodes())
            if (n.Delay == 0) return false;
        return true;
    };
    // The run that the connect started.
    ASSERT_TRUE(CoreWorld::eventually(allTested, 30));
    // Taken after the connect's own run has finished, so its threads are not counted.
    int before = threadCount();
    std::atomic<bool> done{false};
    std::atomic<int> most{before};
    // Samples every 5 ms and keeps the highest count. The sampler itself adds one thread to the
    // total.
    std::thread watch([&] {
        while (!done) {
            most = std::max(most.load(), threadCount());
            std::this_thread::sleep_for(5ms);
        }
    });
    w.app->TestDelays();
    done = true;
    watch.join();
    // Every node in flight at once, on one task: not a thread for each.
    EXPECT_LT(most - before, 20) << "threads before " << before << ", at most " << most;
    auto nodes = w.app->Nodes();
    ASSERT_EQ(nodes.size(), static_cast<size_t>(kNodes));
    // Each delay includes the 1 s that the fault adds, so no result can be lower.
    for (const NodeView& n : nodes) EXPECT_GE(n.Delay, 1000) << n.Name;
}

TEST(Lifecycle, SecondSubscriptionAttemptGoesThroughTheCoreOnlyWhileOn) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    // From now on, every subscription fetch fails.
    svc.set({{"subStatus", 500}});
    auto countSub = [&] {
        int n = 0;
        for (const auto& r : svc.requests())
            if (json::str(r, "path").starts_with("/sub/")) ++n;
        return n;
    };
    int start = countSub();
    EXPECT_FALSE(w.app->RefreshSub());  // served from the cache
    // While on, the failing fetch is tried twice.
    EXPECT_EQ(countSub() - start, 2);
    w.app->Disconnect();
    start = countSub();
    w.app->RefreshSub();
    // While off, it is tried only once.
    EXPECT_EQ(countSub() - start, 1);
}

TEST(Lifecycle, WatchdogReconnectsAfterTheCoreIsKilled) {
    // A fresh world for each setting, so the engage and release counters start at zero.
    for (bool killSwitch : {true, false}) {
        Service::get();
        CoreWorld w;
        w.login();
        ASSERT_FALSE(w.app->Handle("setSetting", json::dump(json::Json{{"key", "killSwitch"}, {"value", killSwitch}})).error());
        ASSERT_FALSE(w.app->Connect()) << coreLog(w);
        // Declared after w, so this watchdog thread is stopped and joined before the world is torn
        // down.
        std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
        auto pids = LinuxPlatform::findPids("zelkor-core");
        ASSERT_EQ(pids.size(), 1u);
        kill(pids[0], SIGKILL);
        EXPECT_TRUE(CoreWorld::eventually([&] {
            StateView v = w.app->State();
            // The reconnect state with its message must show before the connection is back on.
            return v.State == "connecting" && v.Error == "连接意外中断，正在重连…";
        }, 5)) << killSwitch;
        EXPECT_TRUE(CoreWorld::eventually([&] { return w.app->State().State == "on"; }, 20)) << killSwitch;
        EXPECT_EQ(w.plat->engages.load(), killSwitch ? 1 : 0);
        EXPECT_FALSE(w.plat->ksActive);
        if (killSwitch) {
            auto programs = w.plat->lastPrograms();
            ASSERT_EQ(programs.size(), 2u);
            // The programs allowed through are the core and this process's own executable, in that
            // order.
            EXPECT_EQ(programs[0], w.plat->CorePath());
            EXPECT_EQ(programs[1], files::selfExe());
        }
        // The client log counts the deaths; this is the first.
        EXPECT_NE(test::readFile(files::join(w.plat->DataDir(), "client.log")).find("core died unexpectedly 1"),
                  std::string::npos);
    }
}

TEST(Lifecycle, WatchdogGivesUpAfterTheSixthDeath) {
    Service::get();
    CoreWorld w;
    w.login();
    // Every core dies 0.05 s after it is ready, so each reconnect ends in another death.
    w.faults(R"({"dieAfterReady": 0.05})");
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
    // The watchdog's backoff grows after each death, hence the 60 s allowance.
    EXPECT_TRUE(CoreWorld::eventually([&] { return w.app->State().State == "error"; }, 60));
    StateView v = w.app->State();
    EXPECT_EQ(v.Error, "核心程序反复退出，已停止重连。断线保护仍在生效，点「断开」可恢复上网。");
    EXPECT_TRUE(v.KSActive);  // stays engaged until the user acts
    std::string log = test::readFile(files::join(w.plat->DataDir(), "client.log"));
    EXPECT_NE(log.find("core died unexpectedly 6"), std::string::npos);
    // The sixth death is the last one; there must be no seventh.
    EXPECT_EQ(log.find("core died unexpectedly 7"), std::string::npos);
    // prepares counts core starts, so an unchanged count shows that reconnecting has stopped.
    int starts = w.plat->prepares;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(w.plat->prepares.load(), starts);  // no more reconnects
    w.app->Disconnect();
    // Only the user's Disconnect releases the kill switch kept after giving up.
    EXPECT_FALSE(w.app->State().KSActive);
}

TEST(Lifecycle, DisconnectDuringConnectWins) {
    Service::get();
    CoreWorld w;
    w.login();
    // The core runs but its controller never answers, so the Connect hangs in its alive wait.
    w.faults(R"({"neverAnswer": true})");
    auto connecting = std::async(std::launch::async, [&] { return w.app->Connect(); });
    ASSERT_TRUE(CoreWorld::eventually([&] { return !LinuxPlatform::findPids("zelkor-core").empty(); }, 10));
    w.app->Disconnect();
    Error err = connecting.get();
    // A connect ended by the user's Disconnect reports no error.
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(w.app->State().State, "off");
    EXPECT_TRUE(CoreWorld::eventually([&] { return LinuxPlatform::findPids("zelkor-core").empty(); }, 10));
    EXPECT_FALSE(w.plat->proxyOn);
}

TEST(Lifecycle, TwoConnectsAtOnceRunOneSequence) {
    Service::get();
    CoreWorld w;
    w.login();
    auto a = std::async(std::launch::async, [&] { return w.app->Connect(); });
    auto b = std::async(std::launch::async, [&] { return w.app->Connect(); });
    // Both calls return without error, but prepares shows that only one core was ever started.
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_TRUE(CoreWorld::eventually([&] { return w.app->State().State == "on"; }, 20));
    EXPECT_EQ(w.plat->prepares.load(), 1);
    EXPECT_EQ(LinuxPlatform::findPids("zelkor-core").size(), 1u);
}

TEST(Lifecycle, SecretStaysCoreLogHoldsTheLastRunStrayCoresStop) {
    Service::get();
    CoreWorld w;
    w.login();
    // Started from its own scratch home, so the connect must find it by its process name.
    auto stray = test::startStrayCore(w.binDir, w.root.file("stray"));
    // Waits on the stray process so that, once stopped, it is reaped and leaves /proc.
    std::jthread reaper([&] { stray->wait(); });
    // Makes sure the stray core is running before the connect looks for strays.
    ASSERT_TRUE(CoreWorld::eventually([&] { return LinuxPlatform::findPids("zelkor-core").size() == 1; }));
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    // The stray must already have gone once Connect returns.
    EXPECT_TRUE(stray->waitExitFor(1s)) << "the stray core was not stopped";
    std::string first = secretOf(w);
    // A 32-character secret is generated on the first connect and kept for the ones after it.
    EXPECT_EQ(first.size(), 32u);
    w.app->Disconnect();
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    EXPECT_EQ(secretOf(w), first);
    std::string coreLog = test::readFile(files::join(w.plat->DataDir(), "core.log"));
    size_t first_at = coreLog.find("RESTful API listening");
    EXPECT_NE(first_at, std::string::npos);
    // "RESTful API listening" appears only once after two connects, so core.log holds only the
    // last run.
    EXPECT_EQ(coreLog.find("RESTful API listening", first_at + 1), std::string::npos);
}

TEST(Lifecycle, FailedConnectUndoesEverything) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    // The single node has no type or port.
    svc.set({{"subscription", "proxies:\n- {name: a, server: 0.0.0.0}\n"}});
    Error err = w.app->Connect();
    EXPECT_EQ(err.text(), "套餐已到期或已停用，续费后即可使用");
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "error");
    EXPECT_EQ(v.Error, err.text());
    EXPECT_FALSE(w.plat->proxyOn);
    EXPECT_TRUE(LinuxPlatform::findPids("zelkor-core").empty());

    w.app->Logout();
    // After logout, Connect refuses before it starts, and the state goes back to off instead of
    // error.
    EXPECT_EQ(w.app->Connect().text(), "请先登录");
    EXPECT_EQ(w.app->State().State, "off");
}

}  // namespace
}  // namespace zk

namespace zk {
namespace {

TEST(ExitIP, LookedUpThroughTheTunnelAfterConnect) {
    test::Service& svc = test::Service::get();
    test::CoreWorld w;
    w.login();
    // Not connected: the local proxy port refuses; nothing is stored.
    auto off = w.app->RefreshIP();
    EXPECT_EQ(off.first, "");
    EXPECT_EQ(w.app->State().ExitIP, "");

    ASSERT_FALSE(w.app->Connect());
    // The connect starts a lookup of its own, so the address arrives without a RefreshIP call.
    EXPECT_TRUE(test::CoreWorld::eventually([&] { return w.app->State().ExitIP == "203.0.113.7"; }, 10));
    EXPECT_EQ(w.app->State().ExitGeo, "日本");

    // The first service gives no address: the second one's answer is used.
    svc.route("/json", {{"status", 502}, {"body", "<html>bad gateway</html>"}});
    svc.set({{"exitIP", {{"ip", "198.51.100.4"}, {"country", "BR"}}}});
    auto r = w.app->Handle("refreshIP", "");
    ASSERT_TRUE(r);
    // The country code is passed on unchanged as the geo.
    EXPECT_EQ(json::dump(*r), R"({"ip":"198.51.100.4","geo":"BR"})");
    EXPECT_EQ(w.app->State().ExitIP, "198.51.100.4");
    w.app->Disconnect();
    // Disconnect clears the exit address.
    EXPECT_EQ(w.app->State().ExitIP, "");
}

TEST(Diagnose, ItemsWhileOffAndOn) {
    test::Service::get();
    test::CoreWorld w;
    w.login();
    // Joins the item keys with spaces, so each comparison checks both the order and the count.
    auto keys = [](const DiagResult& r) {
        std::string k;
        for (const auto& it : r.Items) k += it.Key + " ";
        return k;
    };
    DiagResult off = w.app->Diagnose();
    // While off, a single "lines" item stands for the line checks, which are skipped.
    EXPECT_EQ(keys(off), "net dns lines mode time acct ");
    EXPECT_EQ(off.Pass, 4);  // the two skipped items are not counted
    EXPECT_EQ(off.Warn + off.Fail, 0);
    EXPECT_NE(off.Report.find("[跳过] 线路：未连接，跳过线路检测（连接后再诊断可以测线路）\n"), std::string::npos);
    EXPECT_NE(off.Report.find("客户端：Linux 3.0.2\n"), std::string::npos);
    EXPECT_NE(off.Report.find("模式：全局  国内直连：true  断线保护：true  应用分流：false\n\n"), std::string::npos);

    ASSERT_FALSE(w.app->Connect());
    DiagResult on = w.app->Diagnose();
    // While on, there is one "line" item for each of the three nodes, eight items in all.
    EXPECT_EQ(keys(on), "net dns line line line mode time acct ");
    // The main line is the current node, and the backup line is the next one in the list.
    EXPECT_EQ(on.Items[2].Name, "主线路 · 香港 01");
    EXPECT_EQ(on.Items[3].Name, "备用线路 · 日本 02/A");
    EXPECT_EQ(on.Items[4].Status, "fail");  // vless: the stand-in cannot carry it
    EXPECT_EQ(on.Items[5].Status, "pass");  // global mode, TUN up
    auto j = w.app->Handle("diagnose", "");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["items"].size(), 8u);
}

TEST(LinuxCoreStop, ACoreThatIgnoresSigintIsKilledAfterTheGracePeriod) {
    test::Service::get();
    test::CoreWorld w;  // grace period 2 s
    w.login();
    // The next core ignores SIGINT, so the stop has to wait out the grace period and then kill it.
    w.faults(R"({"ignoreSigint": true})");
    ASSERT_FALSE(w.app->Connect());
    auto start = std::chrono::steady_clock::now();
    w.app->Disconnect();
    // 1.9 s instead of 2 s leaves room for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    // No polling is done here: the core must already be gone when Disconnect returns.
    EXPECT_TRUE(LinuxPlatform::findPids("zelkor-core").empty());
    EXPECT_EQ(w.app->State().State, "off");
}

}  // namespace
}  // namespace zk

// Each of these once left the connection in a state it could not confirm.
namespace zk {
namespace {

using test::CoreWorld;
using test::Service;
using namespace std::chrono_literals;

std::string clientLog(CoreWorld& w) { return test::readFile(files::join(w.plat->DataDir(), "client.log")); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

AppTiming shortAlive() {
    AppTiming t = CoreWorld::fastTiming();
    // With a 1 s alive wait, each mute core fails its reconnect quickly, so attempts follow one
    // another fast.
    t.aliveWait = 1s;
    return t;
}

TEST(Races, AReconnectWhoseCoreNeverAnswersIsRetriedUntilOneWorks) {
    Service::get();
    CoreWorld w(shortAlive());
    w.login();
    ASSERT_FALSE(w.app->Connect());
    std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
    // Set after the connect, so only the cores that the watchdog starts are mute.
    w.faults(R"({"neverAnswer": true})");
    for (int pid : LinuxPlatform::findPids("zelkor-core")) kill(pid, SIGKILL);
    ASSERT_TRUE(CoreWorld::eventually([&] { return count(clientLog(w), "reconnect failed:") >= 2; }, 20));
    // The failed attempts stopped their cores.
    EXPECT_LE(LinuxPlatform::findPids("zelkor-core").size(), 1u);
    // Without the fault, the next attempt's core answers and the connection must come back on.
    std::filesystem::remove(files::path(files::join(w.coreDir(), "faults.json")));
    EXPECT_TRUE(CoreWorld::eventually([&] {
        StateView v = w.app->State();
        return v.State == "on" && v.Error.empty();
    }, 20)) << clientLog(w);
    EXPECT_EQ(LinuxPlatform::findPids("zelkor-core").size(), 1u);
    EXPECT_FALSE(w.plat->ksActive);
}

TEST(Races, DisconnectDuringAFailingReconnectStaysOff) {
    Service::get();
    CoreWorld w(shortAlive());
    w.login();
    ASSERT_FALSE(w.app->Connect());
    std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
    w.faults(R"({"neverAnswer": true})");
    for (int pid : LinuxPlatform::findPids("zelkor-core")) kill(pid, SIGKILL);
    // Waits until the watchdog has started reconnecting, so the Disconnect lands during a failing
    // attempt.
    ASSERT_TRUE(CoreWorld::eventually([&] { return w.app->State().Error == "连接意外中断，正在重连…"; }, 10));
    w.app->Disconnect();
    // Long enough for the attempt that was running to end and for two more
    // watchdog ticks.
    std::this_thread::sleep_for(1500ms);
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "off");
    EXPECT_EQ(v.Error, "");
    EXPECT_FALSE(w.plat->ksActive);
    EXPECT_FALSE(w.plat->proxyOn);
    // A stopped core may take a moment to leave /proc on a loaded machine; a
    // core started after the Disconnect would stay.
    EXPECT_TRUE(CoreWorld::eventually([] { return LinuxPlatform::findPids("zelkor-core").empty(); }, 3));

    // A later Connect starts afresh. Its core has only a second to answer
    // here, which a loaded machine can miss; then the next try must work.
    std::filesystem::remove(files::path(files::join(w.coreDir(), "faults.json")));
    if (auto err = w.app->Connect()) {
        EXPECT_EQ(err.text(), "核心程序没有响应，请点「一键诊断」或重启电脑后再试");
        EXPECT_FALSE(w.app->Connect());
    }
    EXPECT_EQ(w.app->State().State, "on");
}

TEST(Races, ADisconnectWhileTheWatchdogEngagesLeavesTheKillSwitchReleased) {
    // The user's Disconnect lands at two moments of the watchdog's engage:
    // after its servers were looked up (it finds the turn over), and while
    // it asks about the kill switch (the release waits for the engage).
    for (bool duringCheck : {false, true}) {
        // The hook's state outlives the world, whose own Disconnect at its
        // end asks the hook once more.
        std::atomic<bool> armed{true};
        // Declared before w, like armed, because the world's destructor still calls the hook.
        std::future<void> user;  // set by the hook before launched
        std::atomic<bool> launched{false};
        Service::get();
        CoreWorld w;
        w.login();
        ASSERT_FALSE(w.app->Connect());
        auto land = [&] {
            // exchange makes the hook act only once, however often the platform calls it.
            if (!armed.exchange(false)) return;
            if (duringCheck) {
                // Runs the Disconnect on another thread and gives it 300 ms to start, so it waits
                // on the engage that is under way.
                user = std::async(std::launch::async, [&] { w.app->Disconnect(); });
                launched = true;
                std::this_thread::sleep_for(300ms);
            } else {
                w.app->Disconnect();
                launched = true;
            }
        };
        (duringCheck ? w.plat->onKillSwitchCheck : w.plat->onCorePath) = land;
        std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
        for (int pid : LinuxPlatform::findPids("zelkor-core")) kill(pid, SIGKILL);
        ASSERT_TRUE(CoreWorld::eventually([&] { return launched.load(); }, 10)) << duringCheck;
        // user is valid only when the hook launched the Disconnect on another thread.
        if (user.valid()) user.wait();
        std::this_thread::sleep_for(1s);  // a few watchdog ticks
        EXPECT_EQ(w.app->State().State, "off") << duringCheck;
        EXPECT_FALSE(w.plat->ksActive) << "the firewall blocks the machine while off; " << duringCheck;
    }
}

TEST(Races, AFailedFetchOfAnEarlierConnectLeavesTheLaterOneArmed) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    // The first connect's fetch takes 1.5 s and then fails, so it is still running when the
    // Disconnect and the second connect arrive.
    svc.set({{"subStatus", 500}, {"subDelay", 1.5}});
    auto first = std::async(std::launch::async, [&] { return w.app->Connect(); });
    ASSERT_TRUE(CoreWorld::eventually([&] {
        for (const auto& r : svc.requests())
            if (json::str(r, "path").starts_with("/sub/")) return true;
        return false;
    }));
    w.app->Disconnect();
    // Restored before the second connect, so only the first connect's fetch fails.
    svc.set({{"subStatus", 200}, {"subDelay", 0}});
    auto second = std::async(std::launch::async, [&] { return w.app->Connect(); });
    // The first connect was ended by the Disconnect and reports no error.
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(CoreWorld::eventually([&] { return w.app->State().State == "on"; }, 10));
    EXPECT_EQ(w.app->State().Error, "");

    // The watchdog is armed: a core that dies is reconnected.
    std::jthread dog([&](std::stop_token st) { w.app->Watchdog(st); });
    for (int pid : LinuxPlatform::findPids("zelkor-core")) kill(pid, SIGKILL);
    // Exactly one death must be logged, which shows the watchdog took the death on after the
    // earlier connect's failed fetch.
    EXPECT_TRUE(CoreWorld::eventually([&] { return count(clientLog(w), "core died unexpectedly 1") == 1; }, 10));
    EXPECT_TRUE(CoreWorld::eventually([&] {
        StateView v = w.app->State();
        return v.State == "on" && v.Error.empty() && LinuxPlatform::findPids("zelkor-core").size() == 1;
    }, 20));
}

TEST(Races, DisconnectDuringTheTunWaitEndsIt) {
    Service::get();
    AppTiming t = CoreWorld::fastTiming();
    t.tunPolls = 30;
    t.tunPollInterval = 400ms;
    CoreWorld w(t);
    w.login();
    w.faults(R"({"noTun": true})");
    auto connecting = std::async(std::launch::async, [&] { return w.app->Connect(); });
    // The controller line in core.log shows the core is up, so the client is past its alive wait.
    ASSERT_TRUE(CoreWorld::eventually([&] { return count(test::readFile(files::join(w.plat->DataDir(), "core.log")),
                                                         "RESTful API listening") == 1; }));
    std::this_thread::sleep_for(500ms);  // inside the TUN wait
    w.app->Disconnect();
    // Recorded right after the Disconnect. No proxy switch may follow it.
    int sets = w.plat->proxySets;
    // Well before the wait's own 12 s.
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "off");
    EXPECT_EQ(v.Notice, "");
    EXPECT_EQ(w.plat->proxySets.load(), sets) << "the system proxy was switched after the disconnect";
    EXPECT_FALSE(w.plat->proxyOn);
    // The wait ended because of the Disconnect, so the fallback was never reached or logged.
    EXPECT_EQ(clientLog(w).find("TUN did not come up"), std::string::npos);
}

TEST(Races, ACoreThatExitsAtStartFailsTheConnectAtOnceWithItsLastWords) {
    Service::get();
    AppTiming t = CoreWorld::fastTiming();
    // With a 60 s alive wait, only noticing the exit can end the connect within 20 s.
    t.aliveWait = 60s;
    CoreWorld w(t);
    w.login();
    w.faults(R"({"dieAfter": 0.01})");
    auto connecting = std::async(std::launch::async, [&] { return w.app->Connect(); });
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready) << "the wait did not notice the exit";
    EXPECT_EQ(connecting.get().text(), "核心程序没有响应，请点「一键诊断」或重启电脑后再试");
    std::string log = clientLog(w);
    EXPECT_NE(log.find("core exited at start:"), std::string::npos) << log;
    // The core's own output, "dying (simulated)", is copied into the client log.
    EXPECT_NE(log.find("dying (simulated)"), std::string::npos) << log;
}

TEST(Races, WaitAliveKeepsItsDeadlineAgainstACoreThatNeverAnswers) {
    Service::get();
    CoreWorld w;
    w.login();
    w.faults(R"({"neverAnswer": true})");
    auto connecting = std::async(std::launch::async, [&] { return w.app->Connect(); });
    ASSERT_TRUE(CoreWorld::eventually([&] { return !LinuxPlatform::findPids("zelkor-core").empty(); }));
    // An empty secret, a 10 s per-request timeout and short retries.
    Ctrl probe("", "http://127.0.0.1:19090", Ctrl::Timing{std::chrono::milliseconds(10000), 100ms, 300ms});
    auto waiting = std::async(std::launch::async, [&] { return probe.WaitAlive(1s); });
    // Each request is cut to what is left of the second, not the 10 s of a request.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // And a stop ends it at once.
    std::stop_source stop;
    // The stop token must end a 60 s wait after about 200 ms.
    auto stopped = std::async(std::launch::async, [&] { return probe.WaitAlive(60s, stop.get_token()); });
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    w.app->Disconnect();
    // The connect that was hanging ends without an error once disconnected.
    EXPECT_FALSE(connecting.get());
}

TEST(Races, ADelayRunCutShortByADisconnectKeepsTheEarlierResults) {
    Service::get();
    CoreWorld w;
    w.login();
    w.faults(R"({"delayMs": 1000})");
    ASSERT_FALSE(w.app->Connect());
    // The run that the connect started.
    ASSERT_TRUE(CoreWorld::eventually([&] { return w.app->Nodes()[0].Delay > 0; }));
    auto before = w.app->Nodes();
    auto run = std::async(std::launch::async, [&] { w.app->TestDelays(); });
    // 300 ms into a run whose tests take 1 s each, so none of them have finished when the
    // Disconnect lands.
    std::this_thread::sleep_for(300ms);
    w.app->Disconnect();
    run.get();
    auto after = w.app->Nodes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Delay, before[i].Delay) << after[i].Name;
}

TEST(Races, AStatePollIsNotHeldUpByACoreThatStopsAnswering) {
    Service::get();
    CoreWorld w;
    w.login();
    ASSERT_FALSE(w.app->Handle("setSetting", R"({"key":"mode","value":"browser"})").error());
    ASSERT_FALSE(w.app->Connect()) << coreLog(w);
    ASSERT_EQ(w.app->State().Current, "香港 01");
    // The running core turns mute: a node choice and a delay run hang on it.
    test::writeFile(files::join(w.coreDir(), "live-faults.json"), R"({"neverAnswer": true})");
    auto select = std::async(std::launch::async, [&] { return w.app->SelectNode("日本 02/A"); });
    auto delays = std::async(std::launch::async, [&] { w.app->TestDelays(); });
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        StateView v = w.app->State();
        // Far less than any wait for the core.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "poll " << i;
        EXPECT_EQ(v.State, "on");
        EXPECT_EQ(v.Current, "香港 01") << "the last the core said";
        std::this_thread::sleep_for(300ms);
    }
    // The hanging calls end with the connection.
    w.app->Disconnect();
    ASSERT_EQ(delays.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(select.wait_for(20s), std::future_status::ready);
    // Once disconnected, the current node is cleared.
    EXPECT_EQ(w.app->State().Current, "");
}

TEST(Races, ASessionFoundExpiredByConnectIsSaid) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    // The service now treats the token as expired, and the connect finds this out.
    svc.set({{"expireTokens", true}});
    Error err = w.app->Connect();
    EXPECT_EQ(err.text(), "登录已过期，请重新登录");
    StateView v = w.app->State();
    EXPECT_EQ(v.State, "error");
    EXPECT_EQ(v.Error, err.text());
    // The expired session also logs the user out.
    EXPECT_FALSE(v.LoggedIn);
    EXPECT_TRUE(LinuxPlatform::findPids("zelkor-core").empty());
}

TEST(Races, NothingOfAnAccountOutlivesItsLogout) {
    Service& svc = Service::get();
    CoreWorld w;
    w.login();
    // The fetch takes 1 s, which gives the logout time to land while it is in flight.
    svc.set({{"subDelay", 1.0}});
    auto refresh = std::async(std::launch::async, [&] { return w.app->RefreshSub(); });
    ASSERT_TRUE(CoreWorld::eventually([&] {
        for (const auto& r : svc.requests())
            if (json::str(r, "path").starts_with("/sub/")) return true;
        return false;
    }));
    w.app->Logout();
    // The refresh returns an error and does not store its list.
    EXPECT_TRUE(refresh.get());  // its list is dropped
    EXPECT_TRUE(w.app->Nodes().empty());
    EXPECT_FALSE(w.plat->LoadSecret("sub-cache"));
    EXPECT_FALSE(w.plat->LoadSecret("token"));

    // The next account on this machine, whose fetch fails, is given nothing.
    svc.set({{"subDelay", 0}, {"subStatus", 500}, {"users", {{"other@example.com", "pw"}}}});
    ASSERT_FALSE(w.app->Login("other@example.com", "pw"));
    EXPECT_TRUE(w.app->RefreshSub());
    EXPECT_TRUE(w.app->Nodes().empty());
}

}  // namespace
}  // namespace zk
