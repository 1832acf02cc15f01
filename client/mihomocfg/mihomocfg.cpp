#include "mihomocfg/mihomocfg.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#endif

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/net.h"
#include "net/settings.h"

namespace zk::mihomocfg {

namespace {

using yaml::Node;

// The Windows connectivity checks must resolve to real addresses, or
// Windows shows "no internet" while the tunnel is up.
const char* kConnectivityTest = "+.msftconnecttest.com";
const char* kConnectivityStatus = "+.msftncsi.com";

Node strList(std::initializer_list<std::string> items) {
    Node s = Node::seq();
    for (const auto& i : items) s.push(Node::str(i));
    return s;
}

Node strList(const std::vector<std::string>& items) {
    Node s = Node::seq();
    for (const auto& i : items) s.push(Node::str(i));
    return s;
}

std::string serverOf(const Node& rec) {
    const Node* s = rec.find("server");
    return s ? s->textOr() : "";
}

// The host without its first label: "api.ip.sb" -> "ip.sb".
std::string parentDomain(const std::string& host) {
    size_t dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(dot + 1);
}

// The core splits a rule at its commas, and a line break would end the
// rule's line: text from outside (a subscription, the program list) holding
// either could change the rule or add one of its own.
bool fitsInRule(std::string_view text) {
    return text.find_first_of(",\r\n") == std::string_view::npos;
}

// Text from outside for the log: quoted, line breaks and other control
// characters escaped.
std::string forLog(const std::string& text) {
    return json::dump(json::Json(text));
}

// A lookup host may carry a port (tests point it at loopback).
std::string hostOnly(const std::string& host) {
    if (host.starts_with("[")) return host.substr(1, host.find(']') - 1);
    size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

std::string probeURL() { return "http://" + net::settings().probeHost + "/generate_204"; }

std::vector<std::string> proxyNames(const std::vector<Node>& proxies) {
    std::vector<std::string> names;
    names.reserve(proxies.size());
    for (const Node& p : proxies) {
        const Node* n = p.find("name");
        if (n && n->isText()) names.push_back(n->text());
    }
    return names;
}

std::vector<Node> fixReality(const std::vector<Node>& proxies) {
    std::vector<Node> out;
    out.reserve(proxies.size());
    for (const Node& p : proxies) {
        Node copy = p;
        if (Node* opts = copy.find("reality-opts"); opts && opts->isMap()) {
            opts->set("support-x25519mlkem768", Node::boolean(true));
            Node* fp = copy.find("client-fingerprint");
            if (!fp || !fp->isText() || fp->text() != "chrome") copy.set("client-fingerprint", Node::str("chrome"));
        }
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<std::string> serverIPs(const std::vector<Node>& proxies) {
    net::initSockets();
    std::vector<std::string> ips;
    for (const Node& p : proxies) {
        std::string server = serverOf(p);
        if (server.empty()) continue;
        if (net::isIP(server)) {
            ips.push_back(server);
            continue;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(server.c_str(), nullptr, &hints, &res) != 0) continue;
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {};
            const void* addr = ai->ai_family == AF_INET
                                   ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            if (inet_ntop(ai->ai_family, addr, buf, sizeof buf)) ips.emplace_back(buf);
        }
        freeaddrinfo(res);
    }
    return ips;
}

Result<std::string> genConfig(bool tun, bool cnDirect, bool splitOnly,
                              const std::vector<std::string>& apps, const std::string& secret,
                              const std::vector<Node>& proxies) {
    std::vector<Node> fixed = fixReality(proxies);
    std::vector<std::string> names = proxyNames(fixed);

    Node dns = Node::map();
    dns.set("enable", Node::boolean(true));
    dns.set("ipv6", Node::boolean(false));
    dns.set("enhanced-mode", Node::str("fake-ip"));
    dns.set("fake-ip-range", Node::str("198.18.0.1/16"));
    dns.set("default-nameserver", strList({"223.5.5.5", "119.29.29.29"}));
    dns.set("nameserver", strList({"223.5.5.5", "119.29.29.29"}));
    if (cnDirect) {
        dns.set("fake-ip-filter",
                strList({"geosite:cn", "geosite:private", "*.lan", "+.local", kConnectivityTest,
                         kConnectivityStatus, "time.*.com", "time.*.gov", "ntp.*.com", "+.stun.*.*",
                         "+.stun.*.*.*"}));
    } else {
        dns.set("fake-ip-filter",
                strList({"geosite:private", "*.lan", "+.local", kConnectivityTest, kConnectivityStatus}));
    }

    Node tunMap = Node::map();
    tunMap.set("enable", Node::boolean(tun));
    tunMap.set("device", Node::str(kTunDevice));
    tunMap.set("stack", Node::str("mixed"));
    tunMap.set("auto-route", Node::boolean(true));
    tunMap.set("auto-detect-interface", Node::boolean(true));
    tunMap.set("strict-route", Node::boolean(true));
    tunMap.set("dns-hijack", strList({"any:53"}));
    tunMap.set("mtu", Node::integer(1400));

    Node proxyList = Node::seq();
    for (Node& p : fixed) proxyList.push(std::move(p));

    Node autoGroup = Node::map();
    autoGroup.set("name", Node::str(kAutoGroup));
    autoGroup.set("type", Node::str("fallback"));
    autoGroup.set("proxies", strList(names));
    autoGroup.set("url", Node::str(probeURL()));
    autoGroup.set("interval", Node::integer(120));
    autoGroup.set("timeout", Node::integer(6000));
    autoGroup.set("lazy", Node::boolean(false));
    std::vector<std::string> selectMembers{kAutoGroup};
    selectMembers.insert(selectMembers.end(), names.begin(), names.end());
    Node selectGroup = Node::map();
    selectGroup.set("name", Node::str(kSelectGroup));
    selectGroup.set("type", Node::str("select"));
    selectGroup.set("proxies", strList(selectMembers));
    Node groups = Node::seq();
    groups.push(std::move(autoGroup));
    groups.push(std::move(selectGroup));

    const std::string sel = kSelectGroup;
    std::vector<std::string> rules;
    rules.push_back("DOMAIN-SUFFIX," + hostOnly(net::settings().ipLookupHost1) + "," + sel);
    rules.push_back("DOMAIN-SUFFIX," + parentDomain(hostOnly(net::settings().ipLookupHost2)) + "," + sel);
    std::unordered_set<std::string> seen;
    for (const Node& p : proxies) {
        std::string server = serverOf(p);
        if (server.empty() || !seen.insert(server).second) continue;
        if (!fitsInRule(server)) {
            log::line("skip direct rule for server:", forLog(server));
            continue;
        }
        // Only the server itself goes direct: a shorter IPv6 prefix would
        // send a whole network past the tunnel.
        if (!net::isIP(server))
            rules.push_back("DOMAIN," + server + ",DIRECT");
        else if (server.find(':') != std::string::npos)
            rules.push_back("IP-CIDR," + server + "/128,DIRECT,no-resolve");
        else
            rules.push_back("IP-CIDR," + server + "/32,DIRECT,no-resolve");
    }
    rules.push_back("GEOSITE,private,DIRECT");
    rules.push_back("GEOIP,private,DIRECT,no-resolve");
    if (cnDirect) {
        rules.push_back("GEOSITE,cn,DIRECT");
        rules.push_back("GEOIP,CN,DIRECT,no-resolve");
    }
    if (tun && splitOnly) {
        std::vector<std::string> sorted = apps;
        std::sort(sorted.begin(), sorted.end());  // byte order of the untrimmed names
        for (const std::string& a : sorted) {
            std::string name = trimSpace(a);
            if (name.empty()) continue;
            if (!fitsInRule(name)) {
                log::line("skip program rule:", forLog(name));
                continue;
            }
            rules.push_back("PROCESS-NAME," + name + "," + sel);
        }
        rules.push_back("MATCH,DIRECT");
    } else {
        rules.push_back("MATCH," + sel);
    }

    // Keys in sorted order: the order carries no meaning, a fixed one makes
    // the file easy to compare.
    Node profile = Node::map();
    profile.set("store-selected", Node::boolean(false));
    std::vector<std::pair<std::string, Node>> top;
    top.emplace_back("allow-lan", Node::boolean(false));
    top.emplace_back("bind-address", Node::str("127.0.0.1"));
    top.emplace_back("dns", std::move(dns));
    top.emplace_back("external-controller", Node::str(kController));
    top.emplace_back("find-process-mode", Node::str(tun && splitOnly ? "always" : "off"));
    top.emplace_back("geo-auto-update", Node::boolean(false));
    top.emplace_back("geodata-mode", Node::boolean(true));
    top.emplace_back("ipv6", Node::boolean(false));
    top.emplace_back("log-level", Node::str("warning"));
    top.emplace_back("mixed-port", Node::integer(kMixedPort));
    top.emplace_back("mode", Node::str("rule"));
    top.emplace_back("profile", std::move(profile));
    top.emplace_back("proxies", std::move(proxyList));
    top.emplace_back("proxy-groups", std::move(groups));
    top.emplace_back("rules", strList(rules));
    top.emplace_back("secret", Node::str(secret));
    top.emplace_back("tcp-concurrent", Node::boolean(true));
    top.emplace_back("tun", std::move(tunMap));
    top.emplace_back("unified-delay", Node::boolean(true));
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Node doc = Node::map();
    for (auto& [k, v] : top) doc.set(k, std::move(v));
    return yaml::emit(doc);
}

}  // namespace zk::mihomocfg
