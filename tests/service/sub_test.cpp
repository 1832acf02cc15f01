// The subscription fetch against the service stand-in.
#include "sub/sub.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/api.h"
#include "mihomocfg/mihomocfg.h"
#include "service_fixture.h"

namespace zk::sub {
namespace {

using test::Service;
using namespace std::chrono_literals;

const char* kLimit = "这个账号的设备数量已达上限。请在官网用户中心查看设备，或联系 Telegram 客服 @TestSupport";
const char* kUnrecognised = "订阅内容无法识别，请联系 Telegram 客服 @TestSupport";
const char* kExpired = "套餐已到期或已停用，续费后即可使用";
// Returned for network failures, timeouts and URLs no request can be built from alike.
const char* kUnreachable = "取订阅失败，请检查网络";

// Logs in and asks for the subscription URL; an empty result makes the later fetch fail as
// unreachable.
std::string subURL() {
    std::string tok = api::apiLogin("user@example.com", "correct horse").valueOr("");
    return api::apiSubURL(tok).valueOr("");
}

// Fixed device values, checked header by header in the first test below.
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

    // The recorded path starts at /sub/, so the URL's scheme and host are cut off before the
    // lookup.
    auto seen = svc.requestsTo(url.substr(url.find("/sub/")));
    ASSERT_EQ(seen.size(), 1u);
    const json::Json& h = seen[0]["headers"];
    // The user agent carries the core's name and version as well as the client's.
    EXPECT_EQ(json::str(h, "user-agent"), "mihomo/1.19.34 ZELKOR-Windows/3.0.2");
    EXPECT_EQ(json::str(h, "x-hwid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(json::str(h, "x-device-os"), "Windows");
    EXPECT_EQ(json::str(h, "x-ver-os"), "10.0.22631");
    EXPECT_EQ(json::str(h, "x-device-model"), "LENOVO 20XW");
}

TEST(Sub, FailureTable) {
    // Each level aliases the previous one nine times, so a9 would expand to 9^10 = 3,486,784,401
    // scalars; the case expects a refusal, not an expansion.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        // Only the first alias is written without a leading comma.
        for (int k = 0; k < 9; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    bomb += "proxies: [*a9]\n";
    // One record nested 10,000 lists deep.
    std::string deep = "proxies:\n- " + std::string(10000, '[') + std::string(10000, ']') + "\n";

    struct Case {
        const char* name;
        json::Json set;  // state patch
        const char* want;
        // DeviceLimitHit is checked only when a result is present, so it travels alongside the
        // error.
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
        {"a text among the records",
         {{"subscription", "proxies:\n- just-a-string\n- {name: a, type: ss, server: a.example, port: 1}\n"}},
         kUnrecognised, false},
        {"a list among the records", {{"subscription", "proxies:\n- [a, b]\n"}}, kUnrecognised, false},
        {"a text after an expired record",
         {{"subscription", "proxies:\n- {name: a, server: 0.0.0.0}\n- x\n"}}, kUnrecognised, false},
        {"alias bomb", {{"subscription", bomb}}, kUnrecognised, false},
        {"nested 10,000 deep", {{"subscription", deep}}, kUnrecognised, false},
    };
    // The URL is fetched before the patch so that logging in is not affected by it.
    for (const auto& c : cases) {
        Service& svc = Service::get();
        std::string url = subURL();
        svc.set(c.set);
        auto got = fetch(url);
        // Header names match in any case but the value must be the exact lowercase "true"; one
        // expired-looking server refuses the whole list, yet a malformed record anywhere wins over
        // an expired one.
        EXPECT_EQ(got.err.text(), c.want) << c.name;
        EXPECT_EQ(got.result && got.result->DeviceLimitHit, c.limit) << c.name;
    }
}

TEST(Sub, BodyBytesThatAreNotUtf8AreRefused) {
    // The invalid UTF-8 sits inside a quoted name.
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

    // A record every 0.2 s keeps data arriving, so only the overall 1,500 ms limit can end the
    // fetch.
    svc.route(path, {{"mode", "endless"}, {"interval", 0.2}, {"chunk", record}});
    auto endless = fetch(url, 1500ms);
    EXPECT_EQ(endless.err.text(), kUnreachable);

    // No bytes at all: the 1 s limit ends it with the same message.
    svc.route(path, {{"mode", "hang"}});
    EXPECT_EQ(fetch(url, 1s).err.text(), kUnreachable);
}

TEST(Sub, UrlsFromWhichNoRequestCanBeBuilt) {
    // Empty, a space in the host, no scheme, an ftp scheme and an unclosed IPv6 bracket; the 2 s
    // limit bounds any attempt that hangs.
    for (const char* url : {"", "https://bad host/sub", "::::", "ftp://example.com/x", "https://[::1/x"}) {
        auto got = fetch(url, 2s);
        EXPECT_EQ(got.err.text(), kUnreachable) << url;
        EXPECT_FALSE(got.result) << url;
    }
}

// "line N: got ... want ...", for configurations too long to print whole.
std::string firstDifference(const std::string& got, const std::string& want) {
    size_t at = 0, line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        if (got[at++] == '\n') ++line;
    // Searching from at - 1 finds the newline before the mismatch, index 1 in the example, so from
    // becomes 2; at 0 the line starts at 0.
    size_t from = got.rfind('\n', at ? at - 1 : 0);
    from = from == std::string::npos || at == 0 ? 0 : from + 1;
    auto rest = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
    return "line " + std::to_string(line) + ": got \"" + rest(got) + "\" want \"" + rest(want) + "\"";
}

// The core refuses a whole configuration for one record it cannot take. The
// fuzzer found subscriptions the client took and the core then refused; such
// records are left out and the rest stay usable.
TEST(Sub, RecordsTheCoreRefusesAreLeftOut) {
    const std::string good = "- {name: ok, type: ss, server: a.example, port: 1}\n";
    struct Case {
        const char* name;
        std::string records;
        std::vector<std::string> kept;  // empty: the subscription is refused
    } cases[] = {
        {"no name", "- {type: ss, server: b.example}\n", {"ok"}},
        {"an empty name", "- {name: '', type: ss, server: b.example}\n", {"ok"}},
        {"a null name", "- {name: ~, type: ss, server: b.example}\n", {"ok"}},
        {"a mapping as name", "- {name: {x: 1}, type: ss, server: b.example}\n", {"ok"}},
        {"no type", "- {name: b, server: b.example}\n", {"ok"}},
        {"a list as type", "- {name: b, type: [ss], server: b.example}\n", {"ok"}},
        {"a name taken by a node", "- {name: ok, type: http, server: b.example}\n", {"ok"}},
        {"a number and a text of the same name",
         "- {name: 5, type: ss, server: b.example}\n- {name: '5', type: ss, server: c.example}\n", {"ok", "5"}},
        {"the select group's name", "- {name: 节点选择, type: ss, server: b.example}\n", {"ok"}},
        {"the fallback group's name", "- {name: 自动选择, type: ss, server: b.example}\n", {"ok"}},
        {"a built-in target's name", "- {name: DIRECT, type: ss, server: b.example}\n", {"ok"}},
        {"REALITY options that are no mapping", "- {name: b, type: vless, server: b.example, reality-opts: x}\n",
         {"ok"}},
        {"nothing usable", "", {}},
        {"no node named by a text (the groups would be empty)", "- {name: 1, type: ss, server: b.example}\n", {}},
    };
    for (const auto& c : cases) {
        // When nothing should be kept, a nameless record is added instead of the good one, so the
        // list exists but holds nothing usable.
        std::string doc = "proxies:\n" + c.records + (c.kept.empty() ? "- {type: ss, server: b.example}\n" : good);
        // The preset value shows the cache is overwritten in every outcome: emptied on refusal,
        // replaced by exactly the kept records on success.
        std::string cache = "left from before";
        auto list = parseSubscription(doc, &cache);
        if (c.kept.empty()) {
            // If parsing wrongly succeeds, "" is compared with the message and the case fails.
            EXPECT_EQ(list ? "" : list.error().text(), kUnrecognised) << c.name;
            EXPECT_EQ(cache, "") << c.name;
            continue;
        }
        ASSERT_TRUE(list) << c.name << ": " << list.error().text();
        // The cache written in the same pass holds exactly the records taken.
        EXPECT_EQ(cache, *encodeCache(*list)) << c.name;
        std::vector<std::string> names;
        for (const auto& rec : *list) names.push_back(rec.find("name")->text());
        // Both lists are sorted because the order of kept records is not part of the rule.
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = c.kept;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want) << c.name;
    }
}

// A node read back from the cache must give the core the configuration the
// subscription gave it, whatever form its values were written in.
TEST(Sub, CacheRoundTrip) {
    Service::get();
    // The fetched list joins the cases, so the service's own records are round-tripped too.
    auto fetched = fetch(subURL());
    ASSERT_FALSE(fetched.err) << fetched.err.text();
    struct Case {
        std::string name;
        std::string doc;
    } cases[] = {
        {"records of every shape",
         "proxies:\n"
         "- {name: '01', type: vless, server: a.example, port: 443, udp: true, ratio: 1.5,\n"
         "   alpn: [h2], reality-opts: {public-key: k}, x: null, pw: '0123'}\n"},
        {"ten nodes", tenNodes("10.0.0.9")},
        {"an integer beyond 64 bits",
         "proxies:\n- {name: a, type: ss, server: a.example, port: 1, password: 12345678901234567890123}\n"},
        {"floats without a finite value",
         "proxies:\n- {name: a, type: ss, server: a.example, x: .inf, y: 1e999, z: -.Inf, w: .nan, v: 1e-999}\n"},
        {"the written form of each value",
         "proxies:\n"
         "- 'name': \"\\u9999\\u6E2F\"\n"
         "  type: ss\n"
         "  server: !!str b.example\n"
         "  port: 0x1BB\n"
         "  up: 0o17\n"
         "  down: +100\n"
         "  udp: True\n"
         "  tfo: FALSE\n"
         "  ratio: 443.0\n"
         "  empty:\n"
         "  nothing: ~\n"
         "  tagged: !!str 42\n"
         "  own: !mine 7\n"
         "  bare: ! 8\n"
         "  tagged-map: !m {a: 1}\n"
         "  tagged-list: !!seq [1, '2', \"3\"]\n"
         "  cert: |\n    line one\n    line two\n"
         "  folded: >-\n    folded\n    text\n"
         "  'quoted key': \"tab\\there\\u0000\"\n"
         "  1: one\n"
         "  [complex]: key\n"},
    };
    std::vector<std::pair<std::string, std::vector<yaml::Node>>> lists;
    lists.emplace_back("the stand-in's subscription", fetched.result->Proxies);
    for (const auto& c : cases) {
        auto list = parseSubscription(c.doc);
        ASSERT_TRUE(list) << c.name << ": " << list.error().text();
        lists.emplace_back(c.name, *list);
    }
    for (const auto& [name, list] : lists) {
        auto bytes = encodeCache(list);
        if (!bytes) {
            ADD_FAILURE() << name << ": " << bytes.error().text();
            continue;
        }
        auto back = decodeCache(*bytes);
        if (!back) {
            ADD_FAILURE() << name << ": undecodable " << *bytes;
            continue;
        }
        // Both configurations use the same arguments, so only the node list differs; the check is
        // on the core's configuration text, not on node equality, so values may change form as
        // long as that text does not.
        auto want = mihomocfg::genConfig(false, true, false, {}, "s", list);
        auto got = mihomocfg::genConfig(false, true, false, {}, "s", *back);
        ASSERT_TRUE(want && got) << name;
        EXPECT_TRUE(*got == *want) << name << ": " << firstDifference(*got, *want);
    }

    // Caches written before scalars kept their written form: JSON values,
    // where a port may come back as a floating-point number.
    auto old = decodeCache(
        R"([{"name":"01","type":"vless","server":"a.example","port":443,"udp":true,"ratio":1.5,"alpn":["h2"],"reality-opts":{"public-key":"k"},"x":null,"pw":"0123"},)"
        R"({"name":"a","port":443.0}])");
    ASSERT_TRUE(old);
    ASSERT_EQ(old->size(), 2u);
    const yaml::Node& r = (*old)[0];
    EXPECT_TRUE(r.find("name")->isText());
    // An integer in the old JSON form comes back as an Int scalar, not as text.
    EXPECT_EQ(r.find("port")->scalarType(), yaml::ScalarType::Int);
    EXPECT_EQ(r.find("udp")->scalarType(), yaml::ScalarType::Bool);
    EXPECT_EQ(r.find("ratio")->text(), "1.5");
    EXPECT_EQ(r.find("x")->scalarType(), yaml::ScalarType::Null);
    // A quoted "0123" keeps its leading zero as text.
    EXPECT_EQ(r.find("pw")->textOr(), "0123");
    EXPECT_EQ(r.find("reality-opts")->find("public-key")->textOr(), "k");
    // 443.0 from the old form becomes the integer text "443", so a port is never handed on as a
    // float.
    EXPECT_EQ((*old)[1].find("port")->text(), "443");

    // Non-array JSON, an array of non-objects, garbage, versioned objects with malformed map
    // entries and an unknown version must all fail to decode.
    for (const char* bad : {"{}", "[1]", "garbage", R"({"version":2,"proxies":["pa"]})",
                            R"({"version":2,"proxies":[{"map":["pa"]}]})",
                            R"({"version":2,"proxies":[{"map":["qa","pb"]}]})",
                            R"({"version":2,"proxies":[{"map":["pa",""]}]})",
                            R"({"version":9,"proxies":[]})"})
        EXPECT_FALSE(decodeCache(bad)) << bad;
}

}  // namespace
}  // namespace zk::sub
