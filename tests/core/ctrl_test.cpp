// The controller client against the core stand-in.
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "core/core_fixture.h"
#include "net/net.h"
#include "service_fixture.h"

namespace zk {
namespace {

using test::CoreWorld;
using test::Service;
using namespace std::chrono_literals;

std::string secretOf(CoreWorld& w) {
    auto doc = yaml::parse(test::readFile(w.coreDir() + "/config.yaml"));
    return doc->find("secret")->text();
}

TEST(Ctrl, CallsAndTheirErrors) {
    Service::get();
    CoreWorld w;
    w.login();
    ASSERT_FALSE(w.app->Connect());
    Ctrl::Timing t;
    t.aliveRetry = 100ms;
    t.trafficRetry = 200ms;
    Ctrl c(secretOf(w), "http://127.0.0.1:19090", t);

    EXPECT_TRUE(c.WaitAlive(2s));
    EXPECT_FALSE(c.Select("节点选择", "日本 02/A"));  // "/" and non-ASCII in a path segment
    EXPECT_EQ(c.Now("节点选择"), "日本 02/A");
    EXPECT_EQ(c.Select("节点选择", "nope").text(), "切换失败（400）");
    EXPECT_EQ(c.Select("不存在", "x").text(), "切换失败（404）");
    EXPECT_EQ(c.Now("不存在"), "");
    EXPECT_GT(c.Delay("香港 01"), 0);
    EXPECT_EQ(c.Delay("美国 03"), -1);  // 503 from the core
    EXPECT_EQ(c.Delay("无此节点"), -1);  // 404
    EXPECT_FALSE(c.PatchTun(false));
    EXPECT_EQ(c.Reload("relative.yaml").text(), "重新加载配置失败（400）");
    EXPECT_EQ(c.Reload("/etc/passwd").text(), "重新加载配置失败（400）");
    EXPECT_FALSE(c.Reload(w.app->configPath()));

    // Traffic: one reader at most; after the stop the figures are 0 for good.
    c.StartTraffic();
    c.StartTraffic();
    net::Options o;
    o.proxy = "http://127.0.0.1:17890";
    net::Client through(o);
    net::Request r;
    r.url = "http://localhost:" + std::to_string(Service::get().httpPort()) + "/json";
    Service::get().set({{"subscription", w.subscription()}});
    for (int i = 0; i < 3; ++i) through.Do(r);
    EXPECT_TRUE(CoreWorld::eventually([&] { return c.down() > 0; }, 5));
    c.StopTraffic();
    EXPECT_EQ(c.up() + c.down(), 0);
    for (int i = 0; i < 3; ++i) through.Do(r);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(c.up() + c.down(), 0);

    // A wrong secret: 401s until the deadline.
    Ctrl wrong("00000000000000000000000000000000", "http://127.0.0.1:19090", t);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrong.WaitAlive(1500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(wrong.Now("节点选择"), "");
    EXPECT_EQ(wrong.Delay("香港 01"), -1);

    // No core behind the controller: the user reads what a core that does
    // not start shows, the log keeps the transport's text.
    w.app->Disconnect();
    struct Call {
        const char* name;
        std::function<Error()> run;
    } calls[] = {
        {"select", [&] { return c.Select("节点选择", "香港 01"); }},
        {"tun", [&] { return c.PatchTun(true); }},
        {"reload", [&] { return c.Reload(w.app->configPath()); }},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call.run().text(), "核心程序没有响应，请点「一键诊断」或重启电脑后再试")
            << call.name;
        std::string logged = test::readFile(files::join(w.plat->DataDir(), "client.log"));
        EXPECT_NE(logged.find(std::string(" controller ") + call.name + " no answer: http: "),
                  std::string::npos)
            << call.name << "\n"
            << logged;
    }
}

}  // namespace
}  // namespace zk
