// The subscription fetch against the service stand-in.
#include "sub/sub.h"

#include <gtest/gtest.h>

#include "api/api.h"
#include "service_fixture.h"

namespace zk::sub {
namespace {

using test::Service;
using namespace std::chrono_literals;

const char* kLimit = "这个账号的设备数量已达上限。请在官网用户中心查看设备，或联系 Telegram 客服 @TestSupport";
const char* kUnrecognised = "订阅内容无法识别，请联系 Telegram 客服 @TestSupport";
const char* kExpired = "套餐已到期或已停用，续费后即可使用";
const char* kUnreachable = "取订阅失败，请检查网络";

std::string subURL() {
    std::string tok = api::apiLogin("user@example.com", "correct horse").valueOr("");
    return api::apiSubURL(tok).valueOr("");
}

FetchOutcome fetch(const std::string& url, std::chrono::milliseconds timeout = kFetchTimeout) {
    return fetchSubscription(url, false, "0123456789abcdef0123456789abcdef", "Windows", "10.0.22631",
                             "LENOVO 20XW", timeout);
}

std::string tenNodes(const char* tenthServer) {
    std::string s = "proxies:\n";
    for (int i = 0; i < 10; ++i)
        s += "- {name: n" + std::to_string(i) + ", type: ss, server: " +
             (i == 9 ? std::string(tenthServer) : "10.0.0." + std::to_string(i)) + ", port: 1}\n";
    return s;
}

TEST(Sub, FetchSendsTheDeviceHeadersAndKeepsRecordsAsWritten) {
    Service& svc = Service::get();
    std::string url = subURL();
    auto got = fetch(url);
    ASSERT_FALSE(got.err) << got.err.text();
    ASSERT_TRUE(got.result);
    ASSERT_EQ(got.result->Proxies.size(), 3u);
    EXPECT_EQ(got.result->Proxies[0].find("name")->text(), "香港 01");
    EXPECT_FALSE(got.result->DeviceLimitHit);

    auto seen = svc.requestsTo(url.substr(url.find("/sub/")));
    ASSERT_EQ(seen.size(), 1u);
    const json::Json& h = seen[0]["headers"];
    EXPECT_EQ(json::str(h, "user-agent"), "mihomo/1.19.34 ZELKOR-Windows/3.0.2");
    EXPECT_EQ(json::str(h, "x-hwid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(json::str(h, "x-device-os"), "Windows");
    EXPECT_EQ(json::str(h, "x-ver-os"), "10.0.22631");
    EXPECT_EQ(json::str(h, "x-device-model"), "LENOVO 20XW");
}

TEST(Sub, FailureTable) {
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 9; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    bomb += "proxies: [*a9]\n";
    std::string deep = "proxies:\n- " + std::string(10000, '[') + std::string(10000, ']') + "\n";

    struct Case {
        const char* name;
        json::Json set;  // state patch
        const char* want;
        bool limit;
    } cases[] = {
        {"x-hwid-limit with 403", {{"subStatus", 403}, {"subHeaders", {{"x-hwid-limit", "true"}}}}, kLimit, true},
        {"x-hwid-max-devices-reached", {{"subHeaders", {{"X-Hwid-Max-Devices-Reached", "true"}}}}, kLimit, true},
        {"True with a capital is no refusal", {{"subHeaders", {{"x-hwid-limit", "True"}}}}, "", false},
        {"status 500", {{"subStatus", 500}}, "取订阅失败（500）", false},
        {"HTML page", {{"subscription", "<!doctype html><html><body>hi</body></html>"}}, kUnrecognised, false},
        {"no proxies key", {{"subscription", "port: 7890\n"}}, kUnrecognised, false},
        {"empty proxies", {{"subscription", "proxies: []\n"}}, kUnrecognised, false},
        {"one of ten on 0.0.0.0", {{"subscription", tenNodes("0.0.0.0")}}, kExpired, false},
        {"a numeric server", {{"subscription", tenNodes("1234")}}, kExpired, false},
        {"a missing server", {{"subscription", "proxies:\n- {name: a, type: ss}\n"}}, kExpired, false},
        {"alias bomb", {{"subscription", bomb}}, kUnrecognised, false},
        {"nested 10,000 deep", {{"subscription", deep}}, kUnrecognised, false},
    };
    for (const auto& c : cases) {
        Service& svc = Service::get();
        std::string url = subURL();
        svc.set(c.set);
        auto got = fetch(url);
        EXPECT_EQ(got.err.text(), c.want) << c.name;
        EXPECT_EQ(got.result && got.result->DeviceLimitHit, c.limit) << c.name;
    }
}

TEST(Sub, BodyBytesThatAreNotUtf8AreRefused) {
    auto r = parseSubscription("proxies:\n- {name: \"\xff\xfe\", server: a.example}\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kUnrecognised);
}

TEST(Sub, OversizedEndlessAndBrokenBodies) {
    Service& svc = Service::get();
    std::string url = subURL();
    std::string path = url.substr(url.find("/sub/"));

    // 100 MiB of a valid-looking list: only 4 MiB + 1 byte are read, and a
    // list cut there is never taken for the whole.
    std::string record = "- {name: n, type: ss, server: 10.0.0.1, port: 1}\n";
    std::string chunk;
    while (chunk.size() < 65536) chunk += record;
    svc.route(path, {{"mode", "huge"}, {"size", 100 << 20}, {"chunk", "proxies:\n" + chunk.substr(9)}});
    auto big = fetch(url);
    EXPECT_EQ(big.err.text(), kUnrecognised);

    svc.route(path, {{"mode", "endless"}, {"interval", 0.2}, {"chunk", record}});
    auto endless = fetch(url, 1500ms);
    EXPECT_EQ(endless.err.text(), kUnreachable);

    svc.route(path, {{"mode", "hang"}});
    EXPECT_EQ(fetch(url, 1s).err.text(), kUnreachable);
}

TEST(Sub, UrlsFromWhichNoRequestCanBeBuilt) {
    for (const char* url : {"", "https://bad host/sub", "::::", "ftp://example.com/x", "https://[::1/x"}) {
        auto got = fetch(url, 2s);
        EXPECT_EQ(got.err.text(), kUnreachable) << url;
        EXPECT_FALSE(got.result) << url;
    }
}

TEST(Sub, CacheRoundTrip) {
    auto list = parseSubscription(
        "proxies:\n"
        "- {name: '01', type: vless, server: a.example, port: 443, udp: true, ratio: 1.5,\n"
        "   alpn: [h2], reality-opts: {public-key: k}, x: null, pw: '0123'}\n");
    ASSERT_TRUE(list);
    auto bytes = encodeCache(*list);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              R"([{"name":"01","type":"vless","server":"a.example","port":443,"udp":true,"ratio":1.5,"alpn":["h2"],"reality-opts":{"public-key":"k"},"x":null,"pw":"0123"}])");
    auto back = decodeCache(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    const yaml::Node& r = (*back)[0];
    EXPECT_TRUE(r.find("name")->isText());
    EXPECT_EQ(r.find("port")->scalarType(), yaml::ScalarType::Int);
    EXPECT_EQ(r.find("pw")->textOr(), "0123");
    // A port read back as a floating-point number is written as the integer.
    auto fromFloat = decodeCache(R"([{"name":"a","port":443.0}])");
    ASSERT_TRUE(fromFloat);
    EXPECT_EQ((*fromFloat)[0].find("port")->text(), "443");

    EXPECT_FALSE(encodeCache(parseSubscription("proxies:\n- {server: a, x: .inf}\n").value()));
    EXPECT_FALSE(decodeCache("{}"));
    EXPECT_FALSE(decodeCache("[1]"));
    EXPECT_FALSE(decodeCache("garbage"));
}

}  // namespace
}  // namespace zk::sub
