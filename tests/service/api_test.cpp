// The account API client against the service stand-in over real HTTPS.
#include "api/api.h"

#include <gtest/gtest.h>

#include "net/settings.h"
#include "service_fixture.h"

namespace zk::api {
namespace {

using test::Service;

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function; on failure
// it returns an empty token and the caller's own checks fail.
std::string login() {
    auto tok = apiLogin("user@example.com", "correct horse");
    EXPECT_TRUE(tok) << tok.error().text();
    return tok.valueOr("");
}

TEST(Api, FailureTable) {
    struct Case {
        const char* name;
        // Route patch the test service applies to /api/me: status, body and optionally content
        // type or a streaming mode.
        json::Json behaviour;  // for /api/me
        bool withToken;
        int wantStatus;
        // The 401 cases show the rule: with a token any 401 is the expired-session message
        // whatever the body says, without one the server's message is shown; otherwise the body's
        // "ok" decides, so ok:true with a 500 still succeeds.
        const char* wantErr;  // empty: success
    } cases[] = {
        {"401 with token, empty body", {{"status", 401}, {"body", ""}}, true, 401, "登录已过期，请重新登录"},
        {"401 with token, message", {{"status", 401}, {"body", R"({"ok":false,"message":"x"})"}}, true, 401, "登录已过期，请重新登录"},
        {"401 without token", {{"status", 401}, {"body", R"({"ok":false,"message":"请先登录"})"}}, false, 401, "请先登录"},
        {"ok false with message", {{"status", 403}, {"body", R"({"ok":false,"error":"x","message":"账号已停用"})"}}, true, 403, "账号已停用"},
        {"ok false without message", {{"status", 400}, {"body", R"({"ok":false})"}}, true, 400, "服务器返回错误（400）"},
        {"200 but ok false", {{"status", 200}, {"body", R"({"ok":false})"}}, true, 200, "服务器返回错误（200）"},
        {"HTML 502", {{"status", 502}, {"body", "<html><body>Bad Gateway</body></html>"}, {"contentType", "text/html"}}, true, 502, "服务器返回错误（502）"},
        {"ok true with 500 is success", {{"status", 500}, {"body", R"({"ok":true,"email":"a@b.c"})"}}, true, 500, ""},
        {"not JSON", {{"status", 200}, {"body", "ok"}}, true, 200, "服务器返回错误（200）"},
        {"over 1 MiB, cut into invalid JSON", {{"mode", "huge"}, {"size", 3 << 20}, {"chunk", "{\"ok\":true,\"pad\":\"" + std::string(4096, 'x')}}, true, 200, "服务器返回错误（200）"},
    };
    // Each case logs in afresh when it needs a token; the huge case streams 3 << 20 = 3,145,728
    // bytes of an object that is never closed, so it can never parse as JSON.
    for (const auto& c : cases) {
        Service& svc = Service::get();
        std::string tok = c.withToken ? login() : "";
        svc.route("/api/me", c.behaviour);
        json::Json out;
        CallResult r = apiCall("GET", "/me", tok, nullptr, &out);
        EXPECT_EQ(r.status, c.wantStatus) << c.name;
        EXPECT_EQ(r.err.text(), c.wantErr) << c.name;
        // Only the expiry message is also checked for its kind, since callers branch on
        // ErrKind::SessionExpired rather than on the text.
        if (std::string(c.wantErr) == "登录已过期，请重新登录") {
            EXPECT_TRUE(r.err.is(ErrKind::SessionExpired)) << c.name;
        }
    }
}

TEST(Api, NoAnswerAndUntrustedCertificate) {
    Service& svc = Service::get();
    net::BuildSettings saved = net::settings();
    // A port with nothing listening and a port serving a certificate the client does not trust
    // must both give status 0 and the same unreachable message.
    for (int port : {test::deadPort(), svc.untrustedPort()}) {
        net::BuildSettings s = saved;
        s.serviceHost = "localhost:" + std::to_string(port);
        net::overrideSettings(s);
        CallResult r = apiCall("GET", "/me", "t", nullptr, nullptr);
        EXPECT_EQ(r.status, 0) << port;
        EXPECT_EQ(r.err.text(), "连不上服务器，请检查网络后重试") << port;
    }
    // The loop uses only EXPECT, so a failing case still reaches this restore and later tests see
    // the real host.
    net::overrideSettings(saved);
}

TEST(Api, RequestsCarryTheHeadersAndBody) {
    Service& svc = Service::get();
    // This failed login is the first recorded request, so the three asserted below are wrong
    // login, good login and the diagnostics upload.
    EXPECT_EQ(apiLogin("user@example.com", "wrong").error().text(), "邮箱或密码错误");
    std::string tok = login();
    ASSERT_TRUE(apiSendDiag(tok, "report text"));
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 3u);
    const json::Json& loginReq = seen[1];
    EXPECT_EQ(json::str(loginReq, "path"), "/api/auth/login");
    // The body is compared as exact text, so key order and the absence of spaces are part of what
    // is checked.
    EXPECT_EQ(json::str(loginReq, "body"),
              R"({"client":"windows","email":"user@example.com","password":"correct horse"})");
    EXPECT_EQ(json::str(loginReq["headers"], "content-type"), "application/json");
    EXPECT_EQ(json::str(loginReq["headers"], "user-agent"), "ZELKOR-Windows/3.0.2");
    // The login request carries no Authorization header; the upload below carries the token as a
    // Bearer value.
    EXPECT_FALSE(loginReq["headers"].contains("authorization"));
    const json::Json& diag = seen[2];
    EXPECT_EQ(json::str(diag["headers"], "authorization"), "Bearer " + tok);
    EXPECT_EQ(json::str(diag, "body"), R"({"client":"windows/3.0.2","report":"report text"})");
}

TEST(Api, Endpoints) {
    Service& svc = Service::get();
    std::string tok = login();

    auto me = apiMe(tok);
    ASSERT_TRUE(me) << me.error().text();
    EXPECT_EQ(me->Email, "user@example.com");
    EXPECT_TRUE(me->Plan.Active);
    EXPECT_EQ(me->Plan.DeviceLimit, 3);
    // toJson writes every field of the record, including the plan's device list.
    EXPECT_EQ(json::dump(toJson(*me)),
              R"({"email":"user@example.com","plan":{"active":true,"status":"ACTIVE","expireAt":"2027-06-30T00:00:00Z","trafficUsed":1073741824,"trafficLimit":107374182400,"deviceLimit":3,"devices":[{"platform":"windows","model":"PC"}]}})");

    // With a nearly empty plan, absent counts come back as 0 while expireAt, deviceLimit and
    // devices come back as null.
    svc.route("/api/me", {{"body", R"({"ok":true,"email":"x@y.z","plan":{"status":"NONE"}})"}});
    EXPECT_EQ(json::dump(toJson(apiMe(tok).value())),
              R"({"email":"x@y.z","plan":{"active":false,"status":"NONE","expireAt":null,"trafficUsed":0,"trafficLimit":0,"deviceLimit":null,"devices":null}})");

    auto url = apiSubURL(tok);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, svc.url("/sub/" + tok));

    // The default diagnostics route answers with id 4242; a success without an id gives 0, not an
    // error.
    EXPECT_EQ(apiSendDiag(tok, "r").valueOr(-1), 4242);
    svc.route("/api/me/diagnostics", {{"body", R"({"ok":true})"}});
    EXPECT_EQ(apiSendDiag(tok, "r").valueOr(-1), 0);

    // The result is an outer success holding an optional: no update is success with an empty
    // value, not an error.
    auto none = apiLatest();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    svc.set({{"latest", {{"available", true}, {"latest", {{"version", "3.0.3"}, {"url", "https://x/d"}, {"notes", "修复"}}}}}});
    auto some = apiLatest();
    ASSERT_TRUE(some && some->has_value());
    EXPECT_EQ((*some)->Version, "3.0.3");
    EXPECT_EQ((*some)->Notes, "修复");
    // Both checks reached the service with the platform query, so nothing was cached between them.
    EXPECT_EQ(svc.requestsTo("/api/client/latest?platform=windows").size(), 2u);

    EXPECT_FALSE(apiLogout(tok).err);
}

// A login answer with ok:true but no token is refused with the generic status error.
TEST(Api, LoginWithoutTokenIsAnError) {
    Service& svc = Service::get();
    svc.route("/api/auth/login", {{"body", R"({"ok":true})"}});
    auto tok = apiLogin("user@example.com", "correct horse");
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().text(), "服务器返回错误（200）");
}

}  // namespace
}  // namespace zk::api

#include "update/update.h"

namespace zk::update {
namespace {

// 3.0.10 must count as newer than 3.0.2 although it sorts lower as text, so versions are compared
// by number part by part; a newer release without an https URL is dropped without an error.
TEST(UpdateCheck, OffersOnlyNewerHttpsReleases) {
    struct Case {
        const char* name;
        json::Json latest;
        bool has;
    } cases[] = {
        {"newer over https", {{"available", true}, {"latest", {{"version", "3.0.10"}, {"url", "https://x.example/d"}, {"notes", "修复"}}}}, true},
        {"newer over http", {{"available", true}, {"latest", {{"version", "3.1.0"}, {"url", "http://x.example/d"}}}}, false},
        {"newer without address", {{"available", true}, {"latest", {{"version", "3.1.0"}, {"url", ""}}}}, false},
        {"same version", {{"available", true}, {"latest", {{"version", "3.0.2"}, {"url", "https://x.example/d"}}}}, false},
        {"none available", {{"available", false}}, false},
    };
    for (const auto& c : cases) {
        test::Service::get().set({{"latest", c.latest}});
        UpdateView v = CheckUpdate();
        EXPECT_EQ(v.Has, c.has) << c.name;
        EXPECT_EQ(v.Current, "3.0.2") << c.name;
        EXPECT_EQ(v.Error, "") << c.name;
        if (c.has) {
            // Only the https case offers an update, so the version checked here is always that
            // case's.
            EXPECT_EQ(v.Version, "3.0.10");
            EXPECT_EQ(json::dump(toJson(v)),
                      R"({"has":true,"current":"3.0.2","version":"3.0.10","url":"https://x.example/d","notes":"修复","error":""})");
        }
    }
    net::BuildSettings saved = net::settings();
    net::BuildSettings s = saved;
    s.serviceHost = "localhost:" + std::to_string(test::deadPort());
    net::overrideSettings(s);
    // The settings are restored before the checks, so a failed EXPECT cannot leave the dead host
    // in place for later tests.
    UpdateView v = CheckUpdate();
    net::overrideSettings(saved);
    // The unreachable message is prefixed with the update-check wording, and Current is still
    // filled in on failure.
    EXPECT_EQ(v.Error, "检查更新失败：连不上服务器，请检查网络后重试");
    EXPECT_EQ(v.Current, "3.0.2");
    EXPECT_FALSE(v.Has);
}

}  // namespace
}  // namespace zk::update
