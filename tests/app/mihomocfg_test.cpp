#include "mihomocfg/mihomocfg.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "net/settings.h"
#include "testutil.h"

namespace zk::mihomocfg {
namespace {

std::vector<yaml::Node> nodes(const std::string& text) {
    auto doc = yaml::parse("proxies:\n" + text);
    EXPECT_TRUE(doc) << doc.error().text();
    return doc->find("proxies")->children();
}

struct Gen {
    yaml::Node doc;
    std::vector<std::string> rules;
    std::vector<std::string> filter;
};

Gen gen(bool tun, bool cn, bool split, std::vector<std::string> apps, const std::string& proxies) {
    auto text = genConfig(tun, cn, split, apps, "0123456789abcdef0123456789abcdef", nodes(proxies));
    EXPECT_TRUE(text) << text.error().text();
    Gen g;
    g.doc = yaml::parse(*text).value();
    for (const auto& r : g.doc.find("rules")->children()) g.rules.push_back(r.text());
    for (const auto& r : g.doc.find("dns")->find("fake-ip-filter")->children()) g.filter.push_back(r.text());
    return g;
}

const std::string kThree =
    "- {name: a, type: ss, server: 1.2.3.4, port: 1}\n"
    "- {name: b, type: ss, server: 1.2.3.4, port: 2}\n"
    "- {name: c, type: ss, server: host.example, port: 3}\n";

std::vector<std::string> tail(const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end());
}

TEST(GenConfig, ModesAndSwitches) {
    net::BuildSettings s = net::settings();
    s.ipLookupHost1 = "ipinfo.io";
    s.ipLookupHost2 = "api.ip.sb";
    s.probeHost = "probe.example";
    net::overrideSettings(s);

    struct Case {
        const char* name;
        bool tun, cn, split;
        std::vector<std::string> apps;
        std::vector<std::string> wantTail;
        const char* findProcess;
        size_t filterSize;
    } cases[] = {
        {"global, cn, no split", true, true, false, {"x.exe"},
         {"GEOSITE,private,DIRECT", "GEOIP,private,DIRECT,no-resolve", "GEOSITE,cn,DIRECT",
          "GEOIP,CN,DIRECT,no-resolve", "MATCH,节点选择"}, "off", 11},
        {"browser with split: no program rules", false, true, true, {"a.exe"},
         {"GEOIP,CN,DIRECT,no-resolve", "MATCH,节点选择"}, "off", 11},
        {"global split, sorted untrimmed, comma dropped", true, false, true, {"a.exe", " b.exe", "x,y.exe", "  "},
         {"GEOIP,private,DIRECT,no-resolve", "PROCESS-NAME,b.exe,节点选择", "PROCESS-NAME,a.exe,节点选择",
          "MATCH,DIRECT"}, "always", 5},
        {"global split without programs", true, true, true, {},
         {"GEOIP,CN,DIRECT,no-resolve", "MATCH,DIRECT"}, "always", 11},
    };
    for (const auto& c : cases) {
        Gen g = gen(c.tun, c.cn, c.split, c.apps, kThree);
        EXPECT_EQ(tail(g.rules, c.wantTail.size()), c.wantTail) << c.name;
        EXPECT_EQ(g.doc.find("find-process-mode")->text(), c.findProcess) << c.name;
        EXPECT_EQ(g.filter.size(), c.filterSize) << c.name;
        EXPECT_EQ(g.doc.find("tun")->find("enable")->text(), c.tun ? "true" : "false") << c.name;
        bool cnRules = std::find(g.rules.begin(), g.rules.end(), "GEOSITE,cn,DIRECT") != g.rules.end();
        EXPECT_EQ(cnRules, c.cn) << c.name;
        EXPECT_EQ(std::find(g.filter.begin(), g.filter.end(), "geosite:cn") != g.filter.end(), c.cn) << c.name;
    }

    Gen g = gen(true, true, false, {}, kThree);
    EXPECT_EQ(std::vector<std::string>(g.rules.begin(), g.rules.begin() + 4),
              (std::vector<std::string>{"DOMAIN-SUFFIX,ipinfo.io,节点选择", "DOMAIN-SUFFIX,ip.sb,节点选择",
                                        "IP-CIDR,1.2.3.4/32,DIRECT,no-resolve", "DOMAIN,host.example,DIRECT"}));
    EXPECT_EQ(g.rules[4], "GEOSITE,private,DIRECT");
}

TEST(GenConfig, FixedKeysGroupsAndValues) {
    Gen g = gen(false, true, false, {}, kThree + "- {name: 7, type: ss, server: '::1', port: 4}\n");
    const yaml::Node& d = g.doc;
    struct Kv {
        const char* key;
        const char* text;
        yaml::ScalarType type;
    } kvs[] = {
        {"mixed-port", "17890", yaml::ScalarType::Int},
        {"allow-lan", "false", yaml::ScalarType::Bool},
        {"bind-address", "127.0.0.1", yaml::ScalarType::Str},
        {"mode", "rule", yaml::ScalarType::Str},
        {"log-level", "warning", yaml::ScalarType::Str},
        {"external-controller", "127.0.0.1:19090", yaml::ScalarType::Str},
        {"secret", "0123456789abcdef0123456789abcdef", yaml::ScalarType::Str},
        {"geodata-mode", "true", yaml::ScalarType::Bool},
        {"geo-auto-update", "false", yaml::ScalarType::Bool},
        {"unified-delay", "true", yaml::ScalarType::Bool},
        {"tcp-concurrent", "true", yaml::ScalarType::Bool},
        {"ipv6", "false", yaml::ScalarType::Bool},
    };
    for (const auto& kv : kvs) {
        const yaml::Node* n = d.find(kv.key);
        ASSERT_NE(n, nullptr) << kv.key;
        EXPECT_EQ(n->text(), kv.text) << kv.key;
        EXPECT_EQ(n->scalarType(), kv.type) << kv.key;
    }
    EXPECT_EQ(d.size(), 19u);
    EXPECT_EQ(d.find("profile")->find("store-selected")->text(), "false");
    const yaml::Node& tun = *d.find("tun");
    EXPECT_EQ(tun.find("device")->text(), "ZELKOR");
    EXPECT_EQ(tun.find("stack")->text(), "mixed");
    EXPECT_EQ(tun.find("mtu")->text(), "1400");
    EXPECT_EQ(tun.find("dns-hijack")->children()[0].text(), "any:53");

    const auto& groups = d.find("proxy-groups")->children();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].find("name")->text(), "自动选择");
    EXPECT_EQ(groups[0].find("type")->text(), "fallback");
    EXPECT_EQ(groups[0].find("interval")->text(), "120");
    EXPECT_EQ(groups[0].find("timeout")->text(), "6000");
    EXPECT_EQ(groups[0].find("url")->text(), "http://probe.example/generate_204");
    // A node whose name is a number is in proxies but in neither group.
    EXPECT_EQ(groups[0].find("proxies")->size(), 3u);
    EXPECT_EQ(groups[1].find("proxies")->children()[0].text(), "自动选择");
    EXPECT_EQ(groups[1].find("proxies")->size(), 4u);
    EXPECT_EQ(d.find("proxies")->size(), 4u);
}

TEST(GenConfig, DirectAndProgramRulesTakeNoCommaOrLineBreakFromOutside) {
    struct Case {
        const char* name;
        const char* server;  // as a YAML scalar
        std::vector<std::string> apps;
        std::vector<std::string> want;  // the server's and the programs' rules
        const char* log;                // the lines logged meanwhile, without stamps
    } cases[] = {
        {"IPv4 address: /32", "1.2.3.4", {}, {"IP-CIDR,1.2.3.4/32,DIRECT,no-resolve"}, ""},
        {"IPv6 address: /128",
         "'2001:db8::1'",
         {},
         {"IP-CIDR,2001:db8::1/128,DIRECT,no-resolve"},
         ""},
        {"IPv4-mapped IPv6 address: /128",
         "'::ffff:1.2.3.4'",
         {},
         {"IP-CIDR,::ffff:1.2.3.4/128,DIRECT,no-resolve"},
         ""},
        {"host name", "host.example", {}, {"DOMAIN,host.example,DIRECT"}, ""},
        {"comma in the server",
         "'host.example,REJECT'",
         {},
         {},
         "skip direct rule for server: \"host.example,REJECT\"\n"},
        {"line feed in the server",
         R"("host.example\n- MATCH,DIRECT")",
         {},
         {},
         "skip direct rule for server: \"host.example\\n- MATCH,DIRECT\"\n"},
        {"carriage return in the server",
         R"("1.2.3.4\r")",
         {},
         {},
         "skip direct rule for server: \"1.2.3.4\\r\"\n"},
        {"comma and line breaks in program names",
         "host.example",
         {"b.exe", "x,y.exe", "c.exe\r\nMATCH,DIRECT", "a.exe\n"},
         {"DOMAIN,host.example,DIRECT", "PROCESS-NAME,a.exe,节点选择",
          "PROCESS-NAME,b.exe,节点选择"},
         "skip program rule: \"c.exe\\r\\nMATCH,DIRECT\"\nskip program rule: \"x,y.exe\"\n"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        ASSERT_TRUE(log::openFile(dir.file("client.log"), 1 << 20));
        Gen g = gen(true, false, true, c.apps,
                    std::string("- {name: a, type: ss, server: ") + c.server + ", port: 1}\n");
        log::close();
        std::vector<std::string> got;
        for (const std::string& r : g.rules)
            if (r.starts_with("IP-CIDR,") || r.starts_with("DOMAIN,") ||
                r.starts_with("PROCESS-NAME,"))
                got.push_back(r);
        EXPECT_EQ(got, c.want) << c.name;
        std::string logged =
            std::regex_replace(test::readFile(dir.file("client.log")),
                               std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
        EXPECT_EQ(logged, c.log) << c.name;
    }
}

TEST(GenConfig, RecordsKeepTheirValues) {
    std::string rec =
        "- name: '0123'\n  type: vless\n  server: 'true'\n  port: 443\n  uuid: 0e3e5b3a\n"
        "  password: \"8080\"\n  client-fingerprint: firefox\n  reality-opts: {public-key: k}\n";
    auto list = nodes(rec);
    auto text = genConfig(true, true, false, {}, "s", list);
    ASSERT_TRUE(text);
    auto doc = yaml::parse(*text).value();
    const yaml::Node& p = doc.find("proxies")->children()[0];
    EXPECT_TRUE(p.find("name")->isText());
    EXPECT_EQ(p.find("name")->text(), "0123");
    EXPECT_TRUE(p.find("server")->isText());
    EXPECT_EQ(p.find("port")->scalarType(), yaml::ScalarType::Int);
    EXPECT_TRUE(p.find("password")->isText());
    EXPECT_EQ(p.find("client-fingerprint")->text(), "chrome");
    EXPECT_EQ(p.find("reality-opts")->find("support-x25519mlkem768")->text(), "true");
    // The list given is not changed.
    EXPECT_EQ(list[0].find("client-fingerprint")->text(), "firefox");
    EXPECT_EQ(list[0].find("reality-opts")->find("support-x25519mlkem768"), nullptr);
}

TEST(GenConfig, ServerIPsAndNames) {
    auto list = nodes(
        "- {name: a, server: 1.2.3.4}\n- {name: 5, server: localhost}\n- {name: c, server: 80}\n"
        "- {name: d, server: no-such-host.invalid}\n- {name: e, server: '::1'}\n");
    EXPECT_EQ(proxyNames(list), (std::vector<std::string>{"a", "c", "d", "e"}));
    auto ips = serverIPs(list);
    ASSERT_GE(ips.size(), 3u);
    EXPECT_EQ(ips.front(), "1.2.3.4");
    EXPECT_EQ(ips.back(), "::1");
    EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
}

}  // namespace
}  // namespace zk::mihomocfg
