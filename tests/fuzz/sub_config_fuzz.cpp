// A subscription in, the core's configuration out. The parser and the
// generator must not crash or hang, and for a subscription the client
// accepts, the configuration must be one the core's reader takes: read back,
// it has the generator's top-level keys; every node has a name and a type,
// and names are unique among nodes, groups and the built-in targets; each
// group has members that exist; every rule is one line of the expected
// fields whose target exists; a REALITY node has a fingerprint the core
// knows (tests/fixtures/core.py's load_config and the real core's checks).
// The cache's form gives the same configuration back. Any document read is
// written by our YAML writer exactly as libyaml's emitter writes it.
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/strings.h"
#include "fuzz_util.h"
#include "mihomocfg/mihomocfg.h"
#include "sub/sub.h"

using namespace zk;
using fuzz::require;

namespace {

const std::set<std::string> kTopKeys = {
    "allow-lan",     "bind-address",   "dns",  "external-controller", "find-process-mode", "geo-auto-update",
    "geodata-mode",  "ipv6",           "log-level", "mixed-port",     "mode",              "profile",
    "proxies",       "proxy-groups",   "rules", "secret",             "tcp-concurrent",    "tun",
    "unified-delay"};
const std::set<std::string> kGroupTypes = {"select", "fallback", "url-test", "load-balance", "relay"};
const std::set<std::string> kFingerprints = {"chrome", "firefox", "safari", "ios", "android",
                                             "edge",   "360",     "qq",     "random"};
// Targets the core has without being told.
const std::set<std::string> kBuiltIn = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

// The value's text when it is a scalar that a name can be.
bool nameOf(const yaml::Node* n, std::string& out) {
    if (!n || !n->isScalar() || n->scalarType() == yaml::ScalarType::Null) return false;
    out = n->text();
    return true;
}

void checkConfig(const std::string& config, size_t nodes) {
    auto doc = yaml::parse(config);
    require(doc && doc->isMap(), "the configuration reads back as a mapping", config);
    std::set<std::string> keys;
    const auto& top = doc->children();
    for (size_t i = 0; i < top.size(); i += 2) {
        require(top[i].isScalar(), "top-level keys are scalars", config);
        require(keys.insert(top[i].text()).second, "top-level keys are unique", top[i].text());
    }
    require(keys == kTopKeys, "the top-level keys are the generator's", config);

    std::set<std::string> names = kBuiltIn;
    const yaml::Node* proxies = doc->find("proxies");
    require(proxies->isSeq() && proxies->size() == nodes, "proxies is the node list", config);
    for (const yaml::Node& p : proxies->children()) {
        require(p.isMap(), "each node is a mapping", config);
        std::string name, type;
        require(nameOf(p.find("name"), name), "each node has a name", config);
        require(nameOf(p.find("type"), type), "each node has a type", config);
        require(names.insert(name).second, "node names are unique and none is built in", name);
        if (p.find("reality-opts")) {
            const yaml::Node* fp = p.find("client-fingerprint");
            require(fp && fp->isScalar() && kFingerprints.count(fp->text()), "a REALITY node has a fingerprint",
                    config);
        }
    }
    std::set<std::string> nodeNames = names;
    const yaml::Node* groups = doc->find("proxy-groups");
    require(groups->isSeq() && groups->size() == 2, "two groups", config);
    std::set<std::string> groupNames;
    for (const yaml::Node& g : groups->children()) {
        std::string name, type;
        require(g.isMap() && nameOf(g.find("name"), name) && nameOf(g.find("type"), type), "a group's name and type",
                config);
        require(kGroupTypes.count(type), "a group type the core knows", type);
        require(names.insert(name).second, "group names are unique among nodes and groups", name);
        groupNames.insert(name);
    }
    for (const yaml::Node& g : groups->children()) {
        const yaml::Node* members = g.find("proxies");
        require(members && members->isSeq() && members->size() > 0, "each group has members", config);
        for (const yaml::Node& m : members->children()) {
            std::string member;
            require(nameOf(&m, member) && names.count(member), "each group member exists", m.text());
        }
    }
    const yaml::Node* rules = doc->find("rules");
    require(rules->isSeq(), "rules is a list", config);
    std::set<std::string> targets = groupNames;
    targets.insert("DIRECT");
    targets.insert("REJECT");
    for (const yaml::Node& r : rules->children()) {
        require(r.isScalar(), "each rule is a scalar", config);
        const std::string& rule = r.text();
        require(rule.find_first_of("\r\n") == std::string::npos, "a rule is one line", rule);
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            size_t comma = rule.find(',', at);
            f.push_back(rule.substr(at, comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        const std::string& kind = f[0];
        size_t want = kind == "MATCH"                                   ? 2
                      : kind == "IP-CIDR" || kind == "GEOIP"            ? 4
                      : kind == "DOMAIN" || kind == "DOMAIN-SUFFIX" || kind == "GEOSITE" || kind == "PROCESS-NAME"
                          ? 3
                          : 0;
        require(want != 0, "a rule type the core knows", rule);
        require(f.size() == want, "a rule has its fields and no more", rule);
        require(!f[1].empty(), "a rule's value is not empty", rule);
        require(targets.count(kind == "MATCH" ? f[1] : f[2]), "a rule's target exists", rule);
        if (want == 4) require(f[3] == "no-resolve", "an address rule does not resolve", rule);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto doc = yaml::parse(fuzz::text(data, size))) {
        auto ours = yaml::emit(*doc);
        auto libyaml = yaml::emitThroughLibyaml(*doc);
        require(bool(ours) == bool(libyaml) && (!ours || *ours == *libyaml), "the writer writes what libyaml writes",
                ours ? *ours : ours.error().text());
    }
    auto proxies = sub::parseSubscription(fuzz::text(data, size));
    if (!proxies) return 0;
    // The node names as the user's program list too: text from outside that
    // becomes rules.
    std::vector<std::string> apps = mihomocfg::proxyNames(*proxies);
    (void)json::dump(toJson(nodeViews(*proxies, {})));

    auto cache = sub::encodeCache(*proxies);
    require(bool(cache), "an accepted list can be cached");
    auto back = sub::decodeCache(*cache);
    require(back && back->size() == proxies->size(), "the cache reads back", *cache);

    const std::string secret = "00112233445566778899aabbccddeeff";
    for (int mode = 0; mode < 2; ++mode) {
        bool on = mode == 0;
        auto config = mihomocfg::genConfig(on, on, on, apps, secret, *proxies);
        require(bool(config), "an accepted list gives a configuration");
        checkConfig(*config, proxies->size());
        auto again = mihomocfg::genConfig(on, on, on, apps, secret, *back);
        require(again && *again == *config, "the cached list gives the same configuration", *config);
    }
    return 0;
}
