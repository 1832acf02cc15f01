#include "sub/sub.h"

#include <cmath>
#include <cstdlib>

#include "app/version.h"
#include "net/net.h"
#include "net/settings.h"

namespace zk::sub {

namespace {

constexpr size_t kMaxBody = 4 * 1024 * 1024;

std::string withSupport(const char* text) { return text + net::settings().supportHandle; }

void putString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Writes the JSON form of one value straight into out: the node list can be
// large, and an intermediate JSON tree would cost as much memory again.
Error putValue(std::string& out, const yaml::Node& n) {
    switch (n.kind()) {
        case yaml::Kind::Seq: {
            out += '[';
            bool first = true;
            for (const auto& c : n.children()) {
                if (!first) out += ',';
                first = false;
                if (Error err = putValue(out, c)) return err;
            }
            out += ']';
            return {};
        }
        case yaml::Kind::Map: {
            out += '{';
            const auto& ch = n.children();
            for (size_t i = 0; i + 1 < ch.size(); i += 2) {
                if (i) out += ',';
                putString(out, ch[i].text());
                out += ':';
                if (Error err = putValue(out, ch[i + 1])) return err;
            }
            out += '}';
            return {};
        }
        case yaml::Kind::Scalar: break;
    }
    const std::string& t = n.text();
    switch (n.scalarType()) {
        case yaml::ScalarType::Null: out += "null"; return {};
        case yaml::ScalarType::Bool:
            out += (t == "true" || t == "True" || t == "TRUE") ? "true" : "false";
            return {};
        case yaml::ScalarType::Int: {
            errno = 0;
            long long v = 0;
            if (t.starts_with("0o")) v = std::strtoll(t.c_str() + 2, nullptr, 8);
            else if (t.starts_with("0x")) v = std::strtoll(t.c_str() + 2, nullptr, 16);
            else v = std::strtoll(t.c_str(), nullptr, 10);
            out += errno == ERANGE ? json::dump(json::Json(std::strtod(t.c_str(), nullptr)))
                                   : std::to_string(v);
            return {};
        }
        case yaml::ScalarType::Float: {
            // .inf and .nan have no JSON form.
            bool special = t.find_first_of("nN") != std::string::npos;
            double d = special ? HUGE_VAL : std::strtod(t.c_str(), nullptr);
            if (!std::isfinite(d)) return Error("json: unsupported value: " + t);
            out += json::dump(json::Json(d));
            return {};
        }
        default: putString(out, t); return {};
    }
}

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

Result<std::vector<yaml::Node>> parseSubscription(std::string_view body) {
    Error unrecognised(withSupport("订阅内容无法识别，请联系 Telegram 客服 @"));
    auto doc = yaml::parse(body);
    if (!doc) return unrecognised;
    yaml::Node* list = doc->find("proxies");
    if (!list || !list->isSeq() || list->children().empty()) return unrecognised;
    std::vector<yaml::Node> proxies;
    for (const yaml::Node& rec : list->children()) {
        const yaml::Node* server = rec.find("server");
        std::string s = server ? server->textOr() : "";
        // The service marks an expired or suspended plan this way.
        if (s.empty() || s == "0.0.0.0") return Error("套餐已到期或已停用，续费后即可使用");
    }
    proxies = std::move(list->children());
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

    auto proxies = parseSubscription(resp->body);
    if (!proxies) return {std::nullopt, proxies.error()};
    SubResult ok;
    ok.Proxies = std::move(*proxies);
    return {std::move(ok), {}};
}

Result<std::string> encodeCache(const std::vector<yaml::Node>& proxies) {
    std::string out = "[";
    for (size_t i = 0; i < proxies.size(); ++i) {
        if (i) out += ',';
        if (Error err = putValue(out, proxies[i])) return err;
    }
    out += ']';
    return out;
}

std::optional<std::vector<yaml::Node>> decodeCache(std::string_view text) {
    json::OJson j = json::OJson::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::vector<yaml::Node> out;
    out.reserve(j.size());
    for (const auto& rec : j) {
        if (!rec.is_object()) return std::nullopt;
        out.push_back(fromJsonValue(rec));
    }
    return out;
}

}  // namespace zk::sub
