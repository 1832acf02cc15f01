/*
 * Tests genConfig, proxyNames and serverIPs on proxy lists parsed from YAML. The tests check which
 * rules each mode and switch produces, the fixed top-level keys and the two proxy groups, and how
 * servers and program names with commas or line breaks are kept out of rules and logged. They also
 * check that records keep their scalar forms while a few values are forced, and the exact text of
 * a full configuration. The helpers wrap a list under a proxies key and read rules and fake-IP
 * filter entries back as strings.
 */
#include "mihomocfg/mihomocfg.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "net/settings.h"
#include "testutil.h"

namespace zk::mihomocfg {
namespace {

// Prefixing a proxies key turns a bare YAML sequence into a mapping; the key's items are the node
// list.
std::vector<yaml::Node> nodes(const std::string& text) {
    auto doc = yaml::parse("proxies:\n" + text);
    EXPECT_TRUE(doc) << doc.error().text();
    return doc->find("proxies")->children();
}

// The parsed configuration plus its rules and fake-IP filter entries as plain strings, for direct
// comparison.
struct Gen {
    yaml::Node doc;
    std::vector<std::string> rules;
    std::vector<std::string> filter;
};

// The 32-character secret is fixed so the secret key can be compared as text.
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

// The last n items, or the whole vector when it is shorter than n.
std::vector<std::string> tail(const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end());
}

TEST(GenConfig, ModesAndSwitches) {
    // Fixed lookup and probe hosts make the leading DOMAIN-SUFFIX rules and the fallback group's
    // probe URL known in advance.
    net::BuildSettings s = net::settings();
    s.ipLookupHost1 = "ipinfo.io";
    s.ipLookupHost2 = "api.ip.sb";
    s.probeHost = "probe.example";
    net::overrideSettings(s);

    // Without split the last rule sends everything to the select group. Split in TUN mode sends
    // only the listed programs there, ends with MATCH,DIRECT and sets find-process-mode to always;
    // in browser mode split adds no program rules. The filter holds 11 entries with cn and 5
    // without. In the third case programs sort on the names as given, so " b.exe" (a space sorts
    // before letters) precedes "a.exe", while "x,y.exe" and the blank name give no rule.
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
        // The cn switch shows both as the GEOSITE cn rule and as geosite:cn in the filter.
        bool cnRules = std::find(g.rules.begin(), g.rules.end(), "GEOSITE,cn,DIRECT") != g.rules.end();
        EXPECT_EQ(cnRules, c.cn) << c.name;
        EXPECT_EQ(std::find(g.filter.begin(), g.filter.end(), "geosite:cn") != g.filter.end(), c.cn) << c.name;
    }

    // The rules open with the two lookup hosts as suffix rules through the select group, with
    // api.ip.sb written as ip.sb. Then comes one direct rule per distinct server in node order, so
    // the geo rules start at index 4.
    Gen g = gen(true, true, false, {}, kThree);
    EXPECT_EQ(std::vector<std::string>(g.rules.begin(), g.rules.begin() + 4),
              (std::vector<std::string>{"DOMAIN-SUFFIX,ipinfo.io,节点选择", "DOMAIN-SUFFIX,ip.sb,节点选择",
                                        "IP-CIDR,1.2.3.4/32,DIRECT,no-resolve", "DOMAIN,host.example,DIRECT"}));
    EXPECT_EQ(g.rules[4], "GEOSITE,private,DIRECT");
}

// A fourth node named 7 is added. The test checks the fixed top-level keys and their scalar types
// (the port an Int, the switches Bool), the 19 top-level keys in all, the TUN block and both proxy
// groups.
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
    // The select group lists the fallback group first and then the three nodes with text names, 4
    // in all.
    EXPECT_EQ(groups[1].find("proxies")->children()[0].text(), "自动选择");
    EXPECT_EQ(groups[1].find("proxies")->size(), 4u);
    EXPECT_EQ(d.find("proxies")->size(), 4u);
}

TEST(GenConfig, DirectAndProgramRulesTakeNoCommaOrLineBreakFromOutside) {
    // Each case gives one node's server as written in YAML plus the programs, and expects the
    // direct and program rules plus the lines logged. A comma, LF or CR drops the rule and logs
    // the value quoted with escapes. IPv6 and IPv4-mapped addresses get /128. "a.exe\n" still
    // yields a.exe, and skipped programs are logged in sorted order.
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
        // A fresh folder and log for each case; the log is closed before its text is read.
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
        // Removes the stamp (date, time and one space) at the start of each line, so only the
        // messages are compared.
        std::string logged =
            std::regex_replace(test::readFile(dir.file("client.log")),
                               std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
        EXPECT_EQ(logged, c.log) << c.name;
    }
}

TEST(GenConfig, RecordsKeepTheirValues) {
    // Quoted scalars that look like numbers or booleans ('0123', 'true', "8080") stay text and the
    // port stays an Int. The output forces client-fingerprint to chrome and adds
    // support-x25519mlkem768: true to reality-opts. The secret s is only a short value.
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

// The configuration's text, byte for byte as the generator wrote it through
// libyaml's emitter before it wrote it itself: records of every written
// form, REALITY records, names that must be quoted, rules of every kind.
TEST(GenConfig, TextIsWhatLibyamlWrote) {
    // Same overrides as ModesAndSwitches, so the suffix rules and the probe URL in want match.
    net::BuildSettings s = net::settings();
    s.ipLookupHost1 = "ipinfo.io";
    s.ipLookupHost2 = "api.ip.sb";
    s.probeHost = "probe.example";
    net::overrideSettings(s);
    // The second record is in block form with quoted keys, escaped Unicode, a hex port, tags of
    // several kinds, block scalars, a complex key and a key over 128 bytes. The third has a line
    // break in its name and support-x25519mlkem768 false. The fourth has names and values that
    // need quoting.
    const std::string subscription = R"yaml(- {name: '香港 01', type: vless, server: a.example, port: 443, uuid: u1, client-fingerprint: firefox, reality-opts: {public-key: k, short-id: '01'}}
- 'name': "\u9999\u6E2F 02 \U0001F1ED\U0001F1F0"
  type: ss
  server: !!str 1.2.3.4
  port: 0x1BB
  udp: True
  ratio: 443.0
  empty:
  nothing: ~
  own: !mine 7
  bare: ! 8
  tagged-map: !m {a: 1}
  tagged-list: !!seq [1, '2', "3"]
  cert: |
    line one
    line two
  keep: |+
    kept

  folded: >-
    folded
    text
  'quoted key': "tab\there\u0000\u2028"
  [complex]: key
  "x: y": 'it''s # not a comment'
  list: []
  map: {}
  ? a key that is longer than one hundred and twenty-eight bytes, which libyaml writes as a complex key with a question mark before it
  : value
- {name: "line\nbreak", type: trojan, server: '::1', port: 1, password: "  spaced  ", reality-opts: {public-key: k, support-x25519mlkem768: false}, client-fingerprint: chrome}
- {name: 'null', type: http, server: "2001:db8::1", port: 8080, password: "-", sni: '- x', alpn: [h2, 'http/1.1'], headers: {Host: 'a#b', X: "#c"}}
)yaml";
    // Top-level keys are in byte order (geo-auto-update before geodata-mode, as '-' sorts before
    // 'd'). Record keys keep source order and quoting style. Flow collections become block form
    // and the bare ! tag becomes !<%21>. NUL and U+2028 become \0 and \L, and
    // support-x25519mlkem768 is forced true. Group entries get their own style, so the line-break
    // name becomes a folded single-quoted scalar.
    const std::string want = R"yaml(allow-lan: false
bind-address: 127.0.0.1
dns:
  enable: true
  ipv6: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  default-nameserver:
  - 223.5.5.5
  - 119.29.29.29
  nameserver:
  - 223.5.5.5
  - 119.29.29.29
  fake-ip-filter:
  - geosite:cn
  - geosite:private
  - '*.lan'
  - +.local
  - +.msftconnecttest.com
  - +.msftncsi.com
  - time.*.com
  - time.*.gov
  - ntp.*.com
  - +.stun.*.*
  - +.stun.*.*.*
external-controller: 127.0.0.1:19090
find-process-mode: always
geo-auto-update: false
geodata-mode: true
ipv6: false
log-level: warning
mixed-port: 17890
mode: rule
profile:
  store-selected: false
proxies:
- name: '香港 01'
  type: vless
  server: a.example
  port: 443
  uuid: u1
  client-fingerprint: chrome
  reality-opts:
    public-key: k
    short-id: '01'
    support-x25519mlkem768: true
- 'name': "香港 02 \U0001F1ED\U0001F1F0"
  type: ss
  server: !!str 1.2.3.4
  port: 0x1BB
  udp: True
  ratio: 443.0
  empty:
  nothing: ~
  own: !mine 7
  bare: !<%21> 8
  tagged-map: !m
    a: 1
  tagged-list: !!seq
  - 1
  - '2'
  - "3"
  cert: |
    line one
    line two
  keep: |+
    kept

  folded: >-
    folded text
  'quoted key': "tab\there\0\L"
  ? - complex
  : key
  "x: y": 'it''s # not a comment'
  list: []
  map: {}
  ? a key that is longer than one hundred and twenty-eight bytes, which libyaml writes as a complex key with a question mark before it
  : value
- name: "line\nbreak"
  type: trojan
  server: '::1'
  port: 1
  password: "  spaced  "
  reality-opts:
    public-key: k
    support-x25519mlkem768: true
  client-fingerprint: chrome
- name: 'null'
  type: http
  server: "2001:db8::1"
  port: 8080
  password: "-"
  sni: '- x'
  alpn:
  - h2
  - 'http/1.1'
  headers:
    Host: 'a#b'
    X: "#c"
proxy-groups:
- name: 自动选择
  type: fallback
  proxies:
  - 香港 01
  - "香港 02 \U0001F1ED\U0001F1F0"
  - 'line

    break'
  - "null"
  url: http://probe.example/generate_204
  interval: 120
  timeout: 6000
  lazy: false
- name: 节点选择
  type: select
  proxies:
  - 自动选择
  - 香港 01
  - "香港 02 \U0001F1ED\U0001F1F0"
  - 'line

    break'
  - "null"
rules:
- DOMAIN-SUFFIX,ipinfo.io,节点选择
- DOMAIN-SUFFIX,ip.sb,节点选择
- DOMAIN,a.example,DIRECT
- IP-CIDR,1.2.3.4/32,DIRECT,no-resolve
- IP-CIDR,::1/128,DIRECT,no-resolve
- IP-CIDR,2001:db8::1/128,DIRECT,no-resolve
- GEOSITE,private,DIRECT
- GEOIP,private,DIRECT,no-resolve
- GEOSITE,cn,DIRECT
- GEOIP,CN,DIRECT,no-resolve
- PROCESS-NAME,a b.exe,节点选择
- PROCESS-NAME,b.exe,节点选择
- PROCESS-NAME,c#.exe,节点选择
- MATCH,DIRECT
secret: 0123456789abcdef0123456789abcdef
tcp-concurrent: true
tun:
  enable: true
  device: ZELKOR
  stack: mixed
  auto-route: true
  auto-detect-interface: true
  strict-route: true
  dns-hijack:
  - any:53
  mtu: 1400
unified-delay: true
)yaml";
    // TUN, cn and split are all on, so program rules and MATCH,DIRECT appear. Direct rules follow
    // node order, and programs sort to "a b.exe", "b.exe", "c#.exe".
    auto text = genConfig(true, true, true, {"b.exe", "a b.exe", "c#.exe"}, "0123456789abcdef0123456789abcdef",
                          nodes(subscription));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, want);
}

TEST(GenConfig, ServerIPsAndNames) {
    // proxyNames drops the node whose name is the number 5 but keeps c, whose server is the number
    // 80. serverIPs keeps literal addresses in node order and resolves names; localhost must give
    // 127.0.0.1. Localhost may give more than one address, so only at least three results are
    // required.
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
