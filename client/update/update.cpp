/*
 * Fills an UpdateView from the service's latest-release answer by comparing its version with the
 * built-in client version, and turns the view into the JSON the page reads.
 */
#include "update/update.h"

#include "api/api.h"
#include "app/version.h"

namespace zk::update {

namespace {

// Walks past index dots, then takes the text up to the next dot or the end. For example,
// part("3.10.2", 1) starts after the first dot and gives 10. A part over nine digits counts as 0.
int64_t part(const std::string& v, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = v.find('.', start);
        if (start == std::string::npos) return 0;
        ++start;
    }
    std::string p = v.substr(start, v.find('.', start) - start);
    if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(p);
}

}  // namespace

bool verLess(const std::string& a, const std::string& b) {
    for (int i = 0; i < 3; ++i) {
        int64_t x = part(a, i), y = part(b, i);
        if (x != y) return x < y;
    }
    return false;
}

UpdateView CheckUpdate() {
    UpdateView v;
    v.Current = std::string(clientVersion);
    auto latest = api::apiLatest();
    if (!latest) {
        v.Error = "检查更新失败：" + latest.error().text();
        return v;
    }
    const auto& rel = *latest;
    // An offer needs a release from the service, a strictly newer version and an HTTPS link;
    // otherwise Has stays false and Error stays empty.
    if (rel && verLess(v.Current, rel->Version) && rel->URL.starts_with("https://")) {
        v.Has = true;
        v.Version = rel->Version;
        v.URL = rel->URL;
        v.Notes = rel->Notes;
    }
    return v;
}

json::OJson toJson(const UpdateView& v) {
    json::OJson j;
    j["has"] = v.Has;
    j["current"] = v.Current;
    j["version"] = v.Version;
    j["url"] = v.URL;
    j["notes"] = v.Notes;
    j["error"] = v.Error;
    return j;
}

}  // namespace zk::update
