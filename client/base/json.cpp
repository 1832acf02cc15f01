/*
 * Wraps nlohmann-json so that nothing throws. parse turns a failed parse into null. Each reader
 * looks the key up through member, which gives null for a non-object or a missing key, and assigns
 * only when the type matches; str, boolean and integer are readInto applied over a zero value.
 */
#include "base/json.h"

namespace zk::json {

Json parse(std::string_view text) {
    // With exceptions off, bad input gives a discarded value rather than throwing.
    Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return Json();
    return v;
}

static const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string str(const Json& obj, std::string_view key) {
    std::string out;
    readInto(obj, key, out);
    return out;
}

bool boolean(const Json& obj, std::string_view key) {
    bool out = false;
    readInto(obj, key, out);
    return out;
}

int64_t integer(const Json& obj, std::string_view key) {
    int64_t out = 0;
    readInto(obj, key, out);
    return out;
}

void readInto(const Json& obj, std::string_view key, std::string& out) {
    if (auto m = member(obj, key); m && m->is_string()) out = m->get_ref<const std::string&>();
}

void readInto(const Json& obj, std::string_view key, bool& out) {
    if (auto m = member(obj, key); m && m->is_boolean()) out = m->get<bool>();
}

void readInto(const Json& obj, std::string_view key, int64_t& out) {
    auto m = member(obj, key);
    if (!m) return;
    if (m->is_number_integer()) {
        out = m->get<int64_t>();
    } else if (m->is_number_float()) {
        // A whole number written with a fraction or exponent (3.0, 1e3)
        // still counts; anything else keeps the old value.
        // The range comes first: converting a double outside it is undefined.
        double d = m->get<double>();
        // 9.2e18 lies just inside int64's range of about ±9.22e18. For example, 1e19 fails the
        // range test and 2.5 fails the round trip, so both keep out unchanged.
        if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
            out = static_cast<int64_t>(d);
        }
    }
}

std::string dump(const OJson& v, int indent) {
    // The replace handler writes U+FFFD in place of invalid UTF-8 rather than throwing.
    return v.dump(indent, ' ', false, OJson::error_handler_t::replace);
}

std::string dump(const Json& v, int indent) {
    return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zk::json
