/*
 * Looks up the tunnel's exit address through one client that is proxied to the core's mixed port
 * with no connection reuse. The first service is asked first; the second is asked only when the
 * first gives no ip, and its country_code then replaces the first's country. ask folds the member
 * names to lower case, so the letter case a service uses does not matter.
 */
#include "ipcheck/ipcheck.h"

#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "net/net.h"
#include "net/settings.h"
#include "sub/sub.h"

namespace zk::ipcheck {

namespace {

// The answer's members by lower-case name.
json::Json ask(net::Client& c, const std::string& url) {
    // The status is not checked. A transport failure gives an empty Json, and a body that is not
    // an object gives an empty object, so both later read as empty strings.
    net::Request r;
    r.url = url;
    auto resp = c.Do(r);
    if (!resp) return json::Json();
    json::Json j = json::parse(resp->body);
    json::Json lower = json::Json::object();
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) lower[lowerAscii(it.key())] = it.value();
    return lower;
}

}  // namespace

std::string countryName(const std::string& code) {
    static const std::map<std::string, std::string> names{
        {"HK", "中国香港"}, {"TW", "中国台湾"}, {"MO", "中国澳门"}, {"CN", "中国大陆"},
        {"SG", "新加坡"},   {"JP", "日本"},     {"US", "美国"},     {"KR", "韩国"},
        {"GB", "英国"},     {"DE", "德国"},     {"TH", "泰国"},     {"MY", "马来西亚"},
        {"FR", "法国"},     {"NL", "荷兰"},     {"CA", "加拿大"},   {"AU", "澳大利亚"}};
    auto it = names.find(code);
    // The lookup is exact and case-sensitive: "hk" comes back unchanged.
    return it == names.end() ? code : it->second;
}

Exit lookupExit(std::chrono::milliseconds timeout) {
    net::Options o;
    o.timeout = timeout;
    o.proxy = "http://127.0.0.1:" + std::to_string(sub::kMixedPort);
    o.reuseConnections = false;
    net::Client c(o);
    json::Json first = ask(c, "https://" + net::settings().ipLookupHost1 + "/json");
    std::string ip = json::str(first, "ip");
    std::string code = json::str(first, "country");
    if (ip.empty()) {
        json::Json second = ask(c, "https://" + net::settings().ipLookupHost2 + "/geoip");
        ip = json::str(second, "ip");
        code = json::str(second, "country_code");
    }
    return Exit{ip, countryName(code)};
}

}  // namespace zk::ipcheck
