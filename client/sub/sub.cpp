#include "sub/sub.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "app/version.h"
#include "base/json.h"
#include "base/log.h"
#include "mihomocfg/mihomocfg.h"
#include "net/net.h"
#include "net/settings.h"

namespace zk::sub {

namespace {

constexpr size_t kMaxBody = 4 * 1024 * 1024;

std::string withSupport(const char* text) { return text + net::settings().supportHandle; }

// A name or type the core reads: a scalar that is neither null nor empty.
bool named(const yaml::Node* n) {
    return n && n->isScalar() && n->scalarType() != yaml::ScalarType::Null && !n->text().empty();
}

// Why the core would refuse the whole configuration for this record, or
// nothing: no name or no type, a name that is taken (another node's, one of
// the configuration's groups', a built-in target's), REALITY options that
// are not a mapping (fixReality can only complete a mapping).
const char* unusable(const yaml::Node& rec, std::unordered_set<std::string>& names) {
    const yaml::Node* name = rec.find("name");
    if (!named(name)) return "no name";
    if (!named(rec.find("type"))) return "no type";
    const yaml::Node* reality = rec.find("reality-opts");
    if (reality && !reality->isMap()) return "reality-opts not a mapping";
    if (!names.insert(name->text()).second) return "name taken";
    return nullptr;
}

// The cache keeps each scalar as the subscription wrote it (text, style and
// tag), so a node read back gives the core the very same configuration; JSON
// numbers would turn a 23-digit password into a float and cannot hold .inf.
//
//   {"version":2,"proxies":[node,...]}
//   node: "<style letter><text>"             a scalar
//       | [node,...]                         a sequence
//       | {"map":[key,value,key,value,...]}  a mapping, keys being nodes too
//       | {"tag":"!x","node":node}           any of the three with its tag
//
// The earlier form, an array of records with JSON values, is still read:
// caches written by earlier versions stand in until the next good fetch.
constexpr int kCacheVersion = 2;
// Indexed by yaml::Style: auto, plain, single- and double-quoted, literal, folded.
constexpr std::string_view kStyleLetters = "apsdlf";

void putString(std::string& out, std::string_view s, char lead = 0) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    if (lead) out += lead;
    // Runs of characters that need no escape go in at once.
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// Writes one node straight into out: the node list can be large, and an
// intermediate JSON tree would cost as much memory again.
void putNode(std::string& out, const yaml::Node& n) {
    const std::string& tag = n.tag();
    if (!tag.empty()) {
        out += "{\"tag\":";
        putString(out, tag);
        out += ",\"node\":";
    }
    switch (n.kind()) {
        case yaml::Kind::Scalar:
            putString(out, n.text(), kStyleLetters[static_cast<size_t>(n.style())]);
            break;
        case yaml::Kind::Seq:
        case yaml::Kind::Map: {
            out += n.isMap() ? "{\"map\":[" : "[";
            bool first = true;
            for (const auto& c : n.children()) {
                if (!first) out += ',';
                first = false;
                putNode(out, c);
            }
            out += n.isMap() ? "]}" : "]";
            break;
        }
    }
    if (!tag.empty()) out += '}';
}

// The cache's form around its records.
std::string cacheHead() { return "{\"version\":" + std::to_string(kCacheVersion) + ",\"proxies\":["; }
constexpr const char* kCacheTail = "]}";

// About what putNode writes: exact but for escapes.
size_t encodedSize(const yaml::Node& n) {
    size_t size = 20;  // quotes, style letter, comma, brackets, a tag's wrapper
    if (n.isScalar()) return size + n.text().size();
    for (const auto& c : n.children()) size += encodedSize(c);
    return size;
}

std::optional<yaml::Node> readNode(const json::OJson& j, bool tagged = false) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        size_t style = s.empty() ? std::string_view::npos : kStyleLetters.find(s[0]);
        if (style == std::string_view::npos) return std::nullopt;
        return yaml::Node::scalar(s.substr(1), static_cast<yaml::Style>(style));
    }
    if (j.is_array()) {
        yaml::Node seq = yaml::Node::seq();
        for (const auto& item : j) {
            auto child = readNode(item);
            if (!child) return std::nullopt;
            seq.push(std::move(*child));
        }
        return seq;
    }
    if (!j.is_object()) return std::nullopt;
    if (auto m = j.find("map"); m != j.end() && j.size() == 1) {
        if (!m->is_array() || m->size() % 2) return std::nullopt;
        yaml::Node map = yaml::Node::map();
        map.children().reserve(m->size());
        // Straight into the children: a key written twice stays twice.
        for (const auto& item : *m) {
            auto child = readNode(item);
            if (!child) return std::nullopt;
            map.children().push_back(std::move(*child));
        }
        return map;
    }
    auto tag = j.find("tag");
    auto node = j.find("node");
    if (tagged || j.size() != 2 || tag == j.end() || node == j.end() || !tag->is_string() ||
        tag->get_ref<const std::string&>().empty())
        return std::nullopt;
    auto n = readNode(*node, true);
    if (n) n->setTag(tag->get_ref<const std::string&>());
    return n;
}

// A value of the earlier form.
yaml::Node fromJsonValue(const json::OJson& j) {
    if (j.is_object()) {
        yaml::Node m = yaml::Node::map();
        for (auto it = j.begin(); it != j.end(); ++it) m.set(it.key(), fromJsonValue(it.value()));
        return m;
    }
    if (j.is_array()) {
        yaml::Node s = yaml::Node::seq();
        for (const auto& v : j) s.push(fromJsonValue(v));
        return s;
    }
    if (j.is_string()) return yaml::Node::str(j.get<std::string>());
    if (j.is_boolean()) return yaml::Node::boolean(j.get<bool>());
    if (j.is_number_integer()) return yaml::Node::plain(json::dump(j));
    if (j.is_number_float()) {
        // Shortest form; a whole number (a port read back as 443.0) as an integer.
        double d = j.get<double>();
        if (std::abs(d) < 9e15 && d == std::floor(d))
            return yaml::Node::integer(static_cast<int64_t>(d));
        return yaml::Node::plain(json::dump(j));
    }
    return yaml::Node();
}

}  // namespace

// One pass: each record is checked and taken over as the parser completes
// it, and the document's tree never holds the list; with cache, the record
// is written in the cache's form right then too.
Result<std::vector<yaml::Node>> parseSubscription(std::string_view body, std::string* cache) {
    Error unrecognised(withSupport("订阅内容无法识别，请联系 Telegram 客服 @"));
    if (cache) {
        // The cache's form is a little longer than the YAML it came from:
        // room for it up front, so the buffer is not copied as it grows.
        cache->clear();
        cache->reserve(body.size() + body.size() / 4 + 64);
        *cache += cacheHead();  // into the room reserved, not a fresh string
    }
    // What is written to cache is kept only for a list that passes.
    struct Unwritten {
        std::string* cache;
        ~Unwritten() {
            if (cache) cache->clear();
        }
    } unwritten{cache};
    size_t records = 0;
    // Records are mappings. Anything else in the list means this is no
    // subscription at all, and nothing can be read from it about the plan.
    bool notMap = false;
    // The service marks an expired or suspended plan by a record without
    // a server or on 0.0.0.0.
    bool expired = false;
    // A record the core cannot take would make it refuse every node: it is
    // left out, and the rest stay usable. Logged once the list is taken.
    std::unordered_set<std::string> names{mihomocfg::kSelectGroup, mihomocfg::kAutoGroup, "DIRECT", "REJECT",
                                          "REJECT-DROP", "PASS", "COMPATIBLE"};
    std::vector<std::pair<std::string, const char*>> leftOut;
    // Only nodes named by a text join the groups, and a group without
    // members is refused by the core too.
    size_t textNames = 0;
    std::vector<yaml::Node> proxies;
    auto take = [&](yaml::Node&& rec) {
        ++records;
        if (!rec.isMap()) notMap = true;
        if (notMap) return;
        const yaml::Node* server = rec.find("server");
        std::string_view s = server && server->isText() ? std::string_view(server->text()) : std::string_view();
        if (s.empty() || s == "0.0.0.0") expired = true;
        if (expired) return;
        if (const char* why = unusable(rec, names)) {
            const yaml::Node* name = rec.find("name");
            leftOut.emplace_back(name ? name->text() : "", why);
            return;
        }
        if (rec.find("name")->isText()) ++textNames;
        proxies.push_back(std::move(rec));
        if (cache) {
            if (proxies.size() > 1) *cache += ',';
            putNode(*cache, proxies.back());
        }
    };
    auto doc = yaml::parseTaking(body, "proxies", take);
    if (!doc) return unrecognised;
    yaml::Node* list = doc->find("proxies");
    if (!list || !list->isSeq()) return unrecognised;
    // A list with an anchor stayed in the tree.
    for (yaml::Node& rec : list->children()) take(std::move(rec));
    if (records == 0 || notMap) return unrecognised;
    if (expired) return Error("套餐已到期或已停用，续费后即可使用");
    for (const auto& [name, why] : leftOut) log::line("sub: node left out:", why, json::dump(json::Json(name)));
    if (textNames == 0) return unrecognised;
    if (cache) *cache += kCacheTail;
    unwritten.cache = nullptr;
    return proxies;
}

FetchOutcome fetchSubscription(const std::string& url, bool viaLocalProxy, const std::string& hwid,
                               const std::string& os, const std::string& osVersion,
                               const std::string& model, std::chrono::milliseconds timeout) {
    net::Options opts;
    opts.timeout = timeout;
    opts.proxy = viaLocalProxy ? "http://127.0.0.1:" + std::to_string(kMixedPort) : "";
    opts.maxBody = kMaxBody + 1;  // one byte more tells an oversized body
    opts.reuseConnections = false;
    net::Client client(opts);

    net::Request req;
    req.url = url;
    req.header("User-Agent", "mihomo/1.19.34 ZELKOR-Windows/" + std::string(clientVersion));
    req.header("x-hwid", hwid);
    req.header("x-device-os", os);
    req.header("x-ver-os", osVersion);
    req.header("x-device-model", model);

    Error unreachable("取订阅失败，请检查网络");
    if (url.empty()) return {std::nullopt, unreachable};
    auto resp = client.Do(req);
    if (!resp) return {std::nullopt, unreachable};

    if (resp->headers.get("x-hwid-max-devices-reached") == "true" ||
        resp->headers.get("x-hwid-limit") == "true") {
        SubResult hit;
        hit.DeviceLimitHit = true;
        return {hit, Error(withSupport(
                         "这个账号的设备数量已达上限。请在官网用户中心查看设备，或联系 Telegram 客服 @"))};
    }
    if (resp->status != 200)
        return {std::nullopt, Error("取订阅失败（" + std::to_string(resp->status) + "）")};
    // A body that broke off or ran past the cap would parse as a shorter
    // list: never take part of a node list for the whole of it.
    if (resp->bodyErr) return {std::nullopt, unreachable};
    if (resp->truncated || resp->body.size() > kMaxBody)
        return {std::nullopt, Error(withSupport("订阅内容无法识别，请联系 Telegram 客服 @"))};

    SubResult ok;
    auto proxies = parseSubscription(resp->body, &ok.Cache);
    if (!proxies) return {std::nullopt, proxies.error()};
    ok.Proxies = std::move(*proxies);
    return {std::move(ok), {}};
}

Result<std::string> encodeCache(const std::vector<yaml::Node>& proxies) {
    // Room for it all up front: a growing buffer would copy megabytes over
    // and over, each time into fresh pages.
    size_t size = 64;
    for (const yaml::Node& rec : proxies) size += encodedSize(rec);
    std::string out;
    out.reserve(size);
    out += cacheHead();
    for (size_t i = 0; i < proxies.size(); ++i) {
        if (i) out += ',';
        putNode(out, proxies[i]);
    }
    out += kCacheTail;
    return out;
}

std::optional<std::vector<yaml::Node>> decodeCache(std::string_view text) {
    json::OJson j = json::OJson::parse(text.begin(), text.end(), nullptr, false);
    std::vector<yaml::Node> out;
    if (j.is_array()) {
        out.reserve(j.size());
        for (const auto& rec : j) {
            if (!rec.is_object()) return std::nullopt;
            out.push_back(fromJsonValue(rec));
        }
        return out;
    }
    if (!j.is_object()) return std::nullopt;
    auto version = j.find("version");
    auto list = j.find("proxies");
    if (version == j.end() || *version != kCacheVersion || list == j.end() || !list->is_array())
        return std::nullopt;
    out.reserve(list->size());
    for (const auto& rec : *list) {
        auto n = readNode(rec);
        if (!n || !n->isMap()) return std::nullopt;
        out.push_back(std::move(*n));
    }
    return out;
}

}  // namespace zk::sub
