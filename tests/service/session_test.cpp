// Login, logout, the account record and the subscription refresh: App on a
// fake platform against the service stand-in.
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include <thread>
#include "base/files.h"
#include "net/settings.h"
#include "service_fixture.h"
#include "sub/sub.h"

namespace zk {
namespace {

using test::AppFixture;
using test::Service;

// Points the service host somewhere else for the scope.
struct ServiceHost {
    // The default member initializer runs before the constructor body, so the settings in force
    // are saved before they are replaced.
    net::BuildSettings saved = net::settings();
    explicit ServiceHost(const std::string& host) {
        net::BuildSettings s = saved;
        s.serviceHost = host;
        net::overrideSettings(s);
    }
    // Restoring in the destructor also covers an ASSERT returning early out of the test.
    ~ServiceHost() { net::overrideSettings(saved); }
};

std::string deadHost() { return "localhost:" + std::to_string(test::deadPort()); }

TEST(Session, LoginTrimsTheEmailAndStoresItLowerCase) {
    Service& svc = Service::get();
    // The test service's user table here has a password of two spaces, to show the password is not
    // trimmed.
    svc.set({{"users", {{"User@Example.com", "  "}}}});
    AppFixture f;
    App& a = f.make();
    // A false Error means success; the email is sent trimmed but in its original case and is
    // stored lower case, as the checks below show.
    ASSERT_FALSE(a.Login("  User@Example.com \t", "  "));
    EXPECT_TRUE(a.LoggedIn());
    EXPECT_EQ(a.settings().Email, "user@example.com");
    EXPECT_NE(test::readFile(f.settingsFile()).find("\"email\": \"user@example.com\""), std::string::npos);
    EXPECT_FALSE(f.plat.secrets["token"].empty());
    auto sent = svc.requestsTo("/api/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(json::str(sent[0], "body").find(R"("email":"User@Example.com","password":"  ")"), std::string::npos);
    EXPECT_NE(test::readFile(f.dir.file("client.log")).find(" login ok\n"), std::string::npos);
}

TEST(Session, LoginFailures) {
    Service& svc = Service::get();
    AppFixture f;
    App& a = f.make();
    // Only emptiness is checked locally: an all-blank email is refused, a blank but non-empty
    // password is not, and neither refusal reaches the service.
    EXPECT_EQ(a.Login("  ", "x").text(), "请输入邮箱和密码");
    EXPECT_EQ(a.Login("user@example.com", "").text(), "请输入邮箱和密码");
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(a.Login("user@example.com", "wrong").text(), "邮箱或密码错误");
    {
        // The block limits the dead host to this one call.
        ServiceHost off(deadHost());
        EXPECT_EQ(a.Login("user@example.com", "correct horse").text(), "连不上服务器，请检查网络后重试");
    }
    // None of the failures leaves a token in the secret store or writes a settings file.
    EXPECT_FALSE(a.LoggedIn());
    EXPECT_TRUE(f.plat.secrets.empty());
    EXPECT_FALSE(files::exists(f.settingsFile()));
}

TEST(Session, LoginCallStartsARefresh) {
    Service::get();
    AppFixture f;
    App& a = f.make();
    ASSERT_TRUE(a.Handle("login", R"({"email":"user@example.com","password":"correct horse"})"));
    // The login call returns before the refresh it starts has finished, so the test polls up to
    // 200 × 50 ms = 10 s for the nodes.
    for (int i = 0; i < 200 && a.Nodes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a.Nodes().size(), 3u);
    auto bad = a.Handle("login", R"({"email":"user@example.com","password":"nope"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "邮箱或密码错误");
}

TEST(Session, AccountIsCachedUnlessForced) {
    Service& svc = Service::get();
    AppFixture f;
    App& a = f.make();
    ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
    ASSERT_TRUE(a.Account(false));
    ASSERT_TRUE(a.Account(false));
    // The login and the two unforced reads cost one /api/me request between them; a forced read
    // adds exactly one more.
    EXPECT_EQ(svc.requestsTo("/api/me").size(), 1u);
    ASSERT_TRUE(a.Account(true));
    EXPECT_EQ(svc.requestsTo("/api/me").size(), 2u);

    auto j = a.Handle("account", R"({"force":false})");
    ASSERT_TRUE(j);
    // Dumping and parsing again checks the handler's reply as serialised JSON.
    EXPECT_EQ(json::str(json::parse(json::dump(*j)), "email"), "user@example.com");

    // A failed forced read returns the error, never the stale record.
    svc.route("/api/me", {{"status", 503}, {"body", "down"}});
    EXPECT_EQ(a.Account(true).error().text(), "服务器返回错误（503）");
}

TEST(Session, ExpiredSessionLogsOutAndDeletesBothSecrets) {
    Service& svc = Service::get();
    AppFixture f;
    App& a = f.make();
    ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
    // The refresh leaves a sub-cache secret, so the logout below is seen to delete both secrets.
    ASSERT_FALSE(a.RefreshSub());
    ASSERT_TRUE(f.plat.secrets.count("sub-cache"));
    svc.set({{"expireTokens", true}});
    auto r = a.Handle("account", R"({"force":true})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrKind::SessionExpired));
    EXPECT_EQ(r.error().text(), "登录已过期，请重新登录");
    EXPECT_FALSE(a.LoggedIn());
    EXPECT_TRUE(f.plat.secrets.empty());
    EXPECT_TRUE(a.Nodes().empty());
    // The email stays in the settings after the forced logout.
    EXPECT_EQ(a.settings().Email, "user@example.com");
}

TEST(Session, LogoutWorksOffline) {
    Service::get();
    AppFixture f;
    App& a = f.make();
    ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
    // Pointing at the untrusted port makes the logout request fail while the local logout still
    // completes.
    ServiceHost off("localhost:" + std::to_string(Service::get().untrustedPort()));
    ASSERT_TRUE(a.Handle("logout", ""));
    EXPECT_FALSE(a.LoggedIn());
    // Each secret is deleted exactly once even though the server never confirmed the logout.
    EXPECT_EQ(f.plat.count("DeleteSecret token"), 1);
    EXPECT_EQ(f.plat.count("DeleteSecret sub-cache"), 1);
    EXPECT_EQ(a.State().State, "off");
    f.app.reset();  // waits for the background logout request to give up
}

TEST(Session, RefreshReplacesNodesCachesAndLogs) {
    Service& svc = Service::get();
    AppFixture f;
    App& a = f.make();
    ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
    auto j = a.Handle("refreshSub", "");
    ASSERT_TRUE(j) << j.error().text();
    // Nodes come back in subscription order, each with a delay of 0.
    EXPECT_EQ(json::dump(*j),
              R"([{"name":"香港 01","type":"socks5","delay":0},{"name":"日本 02","type":"http","delay":0},{"name":"美国 03","type":"vless","delay":0}])");
    // The cache is held in the secret store and holds the fetched records.
    EXPECT_NE(f.plat.secrets["sub-cache"].find("香港 01"), std::string::npos);
    EXPECT_NE(test::readFile(f.dir.file("client.log")).find(" sub ok: 3 nodes\n"), std::string::npos);
    // Not connected: a failed fetch is not tried again through the local proxy.
    EXPECT_EQ(svc.requestsTo("/api/me/subscription").size(), 1u);
}

TEST(Session, CacheStandsInOnlyForSomeFailures) {
    struct Case {
        const char* name;
        json::Json set;
        const char* wantErr;  // empty: refreshed from the cache
    } cases[] = {
        {"HTML body", {{"subscription", "<html></html>"}}, ""},
        {"status 500", {{"subStatus", 500}}, ""},
        {"device limit", {{"subHeaders", {{"x-hwid-limit", "true"}}}},
         "这个账号的设备数量已达上限。请在官网用户中心查看设备，或联系 Telegram 客服 @TestSupport"},
        {"expired plan", {{"subscription", "proxies:\n- {name: a, server: 0.0.0.0}\n"}}, "套餐已到期或已停用，续费后即可使用"},
        {"empty URL", {{"subURL", ""}}, ""},
    };
    for (const auto& c : cases) {
        Service& svc = Service::get();
        AppFixture f;
        // The cache is seeded before the App is built; its port 443.0 is in the older JSON form
        // that decodeCache still accepts.
        f.plat.secrets["sub-cache"] = R"([{"name":"cached","type":"ss","server":"c.example","port":443.0}])";
        App& a = f.make();
        ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
        // The patch is applied after login so it affects only the subscription fetch.
        svc.set(c.set);
        Error err = a.RefreshSub();
        // An HTML body, a 500 or an empty URL falls back to the cache with no error; a device
        // limit or an expired plan returns its error and leaves no nodes, cache or not.
        EXPECT_EQ(err.text(), c.wantErr) << c.name;
        auto nodes = a.Nodes();
        if (std::string(c.wantErr).empty()) {
            ASSERT_EQ(nodes.size(), 1u) << c.name;
            EXPECT_EQ(nodes[0].Name, "cached");
            EXPECT_NE(test::readFile(f.dir.file("client.log")).find("sub fetch failed, using cache: "),
                      std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(nodes.empty()) << c.name;
        }
    }
}

TEST(Session, RefreshWithoutCacheReturnsTheError) {
    Service& svc = Service::get();
    AppFixture f;
    // An empty cached list counts as no cache, so the fetch error is returned with its status.
    f.plat.secrets["sub-cache"] = "[]";
    App& a = f.make();
    ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
    svc.set({{"subStatus", 404}});
    EXPECT_EQ(a.RefreshSub().text(), "取订阅失败（404）");
    svc.set({{"expireTokens", true}});
    // An expired token on refresh is a session expiry and logs out as the account read does.
    EXPECT_TRUE(a.RefreshSub().is(ErrKind::SessionExpired));
    EXPECT_FALSE(a.LoggedIn());
}

TEST(Session, SendDiagRedactsAndUploads) {
    Service& svc = Service::get();
    AppFixture f;
    App& a = f.make();
    ASSERT_FALSE(a.Login("user@example.com", "correct horse"));
    // The text holds a subscription URL and a UUID-shaped value, both of which must be masked
    // before upload.
    auto r = a.Handle("sendDiag", R"({"text":"sub https://x.example/sub/abc uuid 0E3E5B3A-0000-4000-8000-000000000001"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json::dump(*r), R"({"id":4242})");
    auto sent = svc.requestsTo("/api/me/diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    // The recorded body is itself JSON, so the report is read by parsing the body string again.
    EXPECT_EQ(json::str(json::parse(json::str(sent[0], "body")), "report"), "sub <已隐藏链接> uuid <已隐藏>");
}

}  // namespace
}  // namespace zk
