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
std::string forLog(std::string_view text) {
    return json::dump(json::Json(std::string(text)));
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

namespace {

// A REALITY record as fixReality makes it, written without the copy: the
// options get support-x25519mlkem768, the record the chrome fingerprint.
void writeRealityOpts(yaml::Writer& w, const Node& opts) {
    const Node* has = opts.find("support-x25519mlkem768");
    const auto& c = opts.children();
    w.beginMap((c.size() + 1) / 2 + (has ? 0 : 1), opts.tag());
    for (const Node& n : c) {
        if (&n == has)
            w.plain("true");
        else
            w.node(n);
    }
    if (!has) {
        w.str("support-x25519mlkem768");
        w.plain("true");
    }
    w.end();
}

void writeRecord(yaml::Writer& w, const Node& rec) {
    const Node* opts = rec.find("reality-opts");
    if (!opts || !opts->isMap()) {
        w.node(rec);
        return;
    }
    const Node* fp = rec.find("client-fingerprint");
    bool setFp = !fp || !fp->isText() || fp->text() != "chrome";
    const auto& c = rec.children();
    w.beginMap((c.size() + 1) / 2 + (fp ? 0 : 1), rec.tag());
    for (const Node& n : c) {
        if (&n == opts)
            writeRealityOpts(w, n);
        else if (&n == fp && setFp)
            w.str("chrome");
        else
            w.node(n);
    }
    if (!fp) {
        w.str("client-fingerprint");
        w.str("chrome");
    }
    w.end();
}

void writeList(yaml::Writer& w, std::initializer_list<std::string_view> items) {
    w.beginSeq(items.size());
    for (std::string_view i : items) w.str(i);
    w.end();
}

}  // namespace

// Written straight into one buffer, node by node: no tree of the document
// and no copy of the records (fixReality is applied as they are written).
// Keys in sorted order: the order carries no meaning, a fixed one makes the
// file easy to compare.
Result<std::string> genConfig(bool tun, bool cnDirect, bool splitOnly,
                              const std::vector<std::string>& apps, const std::string& secret,
                              const std::vector<Node>& proxies) {
    // Views of the records' own texts, which outlive this call.
    std::vector<std::string_view> names;
    names.reserve(proxies.size());
    size_t textSize = 0;
    for (const Node& p : proxies) {
        const Node* n = p.find("name");
        if (n && n->isText()) {
            names.push_back(n->text());
            textSize += n->text().size();
        }
    }
    const std::string sel = kSelectGroup;

    std::string out;
    // About what a subscription's records take as YAML; the buffer grows if not.
    out.reserve(16384 + proxies.size() * 320 + textSize * 2);
    yaml::Writer w(out);
    w.beginMap(19);

    w.str("allow-lan");
    w.plain("false");
    w.str("bind-address");
    w.str("127.0.0.1");

    w.str("dns");
    w.beginMap(7);
    w.str("enable");
    w.plain("true");
    w.str("ipv6");
    w.plain("false");
    w.str("enhanced-mode");
    w.str("fake-ip");
    w.str("fake-ip-range");
    w.str("198.18.0.1/16");
    w.str("default-nameserver");
    writeList(w, {"223.5.5.5", "119.29.29.29"});
    w.str("nameserver");
    writeList(w, {"223.5.5.5", "119.29.29.29"});
    w.str("fake-ip-filter");
    if (cnDirect) {
        writeList(w, {"geosite:cn", "geosite:private", "*.lan", "+.local", kConnectivityTest, kConnectivityStatus,
                      "time.*.com", "time.*.gov", "ntp.*.com", "+.stun.*.*", "+.stun.*.*.*"});
    } else {
        writeList(w, {"geosite:private", "*.lan", "+.local", kConnectivityTest, kConnectivityStatus});
    }
    w.end();

    w.str("external-controller");
    w.str(kController);
    w.str("find-process-mode");
    w.str(tun && splitOnly ? "always" : "off");
    w.str("geo-auto-update");
    w.plain("false");
    w.str("geodata-mode");
    w.plain("true");
    w.str("ipv6");
    w.plain("false");
    w.str("log-level");
    w.str("warning");
    w.str("mixed-port");
    w.plain(std::to_string(kMixedPort));
    w.str("mode");
    w.str("rule");
    w.str("profile");
    w.beginMap(1);
    w.str("store-selected");
    w.plain("false");
    w.end();

    w.str("proxies");
    w.beginSeq(proxies.size());
    for (const Node& p : proxies) writeRecord(w, p);
    w.end();

    w.str("proxy-groups");
    w.beginSeq(2);
    w.beginMap(7);
    w.str("name");
    w.str(kAutoGroup);
    w.str("type");
    w.str("fallback");
    w.str("proxies");
    w.beginSeq(names.size());
    for (std::string_view n : names) w.str(n);
    w.end();
    w.str("url");
    w.str(probeURL());
    w.str("interval");
    w.plain("120");
    w.str("timeout");
    w.plain("6000");
    w.str("lazy");
    w.plain("false");
    w.end();
    w.beginMap(3);
    w.str("name");
    w.str(kSelectGroup);
    w.str("type");
    w.str("select");
    w.str("proxies");
    w.beginSeq(names.size() + 1);
    w.str(kAutoGroup);
    for (std::string_view n : names) w.str(n);
    w.end();
    w.end();
    w.end();

    w.str("rules");
    w.beginSeq(5);  // never empty
    std::string rule;
    auto add = [&](std::initializer_list<std::string_view> parts) {
        rule.clear();
        for (std::string_view part : parts) rule += part;
        w.str(rule);
    };
    add({"DOMAIN-SUFFIX,", hostOnly(net::settings().ipLookupHost1), ",", sel});
    add({"DOMAIN-SUFFIX,", parentDomain(hostOnly(net::settings().ipLookupHost2)), ",", sel});
    std::unordered_set<std::string_view> seen;
    seen.reserve(proxies.size());
    for (const Node& p : proxies) {
        const Node* s = p.find("server");
        std::string_view server = s && s->isText() ? std::string_view(s->text()) : std::string_view();
        if (server.empty() || !seen.insert(server).second) continue;
        if (!fitsInRule(server)) {
            log::line("skip direct rule for server:", forLog(server));
            continue;
        }
        // Only the server itself goes direct: a shorter IPv6 prefix would
        // send a whole network past the tunnel.
        if (!net::isIP(server))
            add({"DOMAIN,", server, ",DIRECT"});
        else if (server.find(':') != std::string_view::npos)
            add({"IP-CIDR,", server, "/128,DIRECT,no-resolve"});
        else
            add({"IP-CIDR,", server, "/32,DIRECT,no-resolve"});
    }
    add({"GEOSITE,private,DIRECT"});
    add({"GEOIP,private,DIRECT,no-resolve"});
    if (cnDirect) {
        add({"GEOSITE,cn,DIRECT"});
        add({"GEOIP,CN,DIRECT,no-resolve"});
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
            add({"PROCESS-NAME,", name, ",", sel});
        }
        add({"MATCH,DIRECT"});
    } else {
        add({"MATCH,", sel});
    }
    w.end();

    w.str("secret");
    w.str(secret);
    w.str("tcp-concurrent");
    w.plain("true");

    w.str("tun");
    w.beginMap(8);
    w.str("enable");
    w.plain(tun ? "true" : "false");
    w.str("device");
    w.str(kTunDevice);
    w.str("stack");
    w.str("mixed");
    w.str("auto-route");
    w.plain("true");
    w.str("auto-detect-interface");
    w.plain("true");
    w.str("strict-route");
    w.plain("true");
    w.str("dns-hijack");
    writeList(w, {"any:53"});
    w.str("mtu");
    w.plain("1400");
    w.end();

    w.str("unified-delay");
    w.plain("true");
    w.end();
    if (Error err = w.finish()) return err;
    return out;
}

}  // namespace zk::mihomocfg
