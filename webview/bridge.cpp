/*
 * Turns the page's rpcMessage texts into calls of bound native functions, and their results into
 * scripts that settle the page's pending promises. onMessage drives the path: decodeMessage checks
 * the JSON field by field, callbinding finds the binding and checks the argument count, and the
 * outcome becomes resolveScript or rejectScript for the message's id. bindScript and both answer
 * scripts share the page table window._rpc, keyed by the sequence number the page drew. Error
 * texts keep the form "json: cannot unmarshal X into Y".
 */
#include "webview/bridge.h"

#include "base/log.h"

namespace zk::bridge {

namespace {

// Every numeric kind (integer, unsigned, float) falls to the default and is reported as "number".
const char* jsonType(const json::Json& v) {
    switch (v.type()) {
        case json::Json::value_t::null: return "null";
        case json::Json::value_t::boolean: return "bool";
        case json::Json::value_t::string: return "string";
        case json::Json::value_t::array: return "array";
        case json::Json::value_t::object: return "object";
        default: return "number";
    }
}

}  // namespace

namespace detail {

// The index is zero-based and the text one-based, and numbers show their value: 3.5 at index 0
// wanted as integer gives "json: cannot unmarshal number 3.5 into argument 1 of type integer".
std::string typeMismatch(const json::Json& v, const char* want, size_t index) {
    std::string got = v.is_number() ? "number " + json::dump(v) : jsonType(v);
    return "json: cannot unmarshal " + got + " into argument " + std::to_string(index + 1) + " of type " + want;
}

}  // namespace detail

Result<rpcMessage> decodeMessage(std::string_view text) {
    json::Json j;
    try {
        j = json::Json::parse(text);
    } catch (const json::Json::exception& e) {
        return Error(e.what());
    }
    // A top-level array, string or number is refused before any field is read.
    if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + jsonType(j) + " into rpcMessage");
    rpcMessage m;
    // A missing or null field keeps its default: id 0, an empty method, no params.
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
        // 1.5 fails is_number_integer, and 9223372036854775808 passes it as unsigned but exceeds
        // INT64_MAX, so both are refused.
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
            return Error("json: cannot unmarshal " + json::dump(*it) + " into rpcMessage.id of type int64");
        m.id = it->get<int64_t>();
    }
    if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return Error("json: cannot unmarshal " + std::string(jsonType(*it)) +
                                           " into rpcMessage.method of type string");
        m.method = it->get<std::string>();
    }
    if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return Error("json: cannot unmarshal " + std::string(jsonType(*it)) +
                                          " into rpcMessage.params of type array");
        m.params.assign(it->begin(), it->end());
    }
    return m;
}

std::string jsString(std::string_view s) {
    std::string out = json::dump(json::Json(std::string(s)));
    // JSON allows these two raw in a string; older script parsers end a
    // line there.
    for (size_t at = 0; (at = out.find("\xE2\x80", at)) != std::string::npos;) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the size test guards a pair at the
        // very end, and the 3 bytes become a 6-character escape that at then skips.
        if (at + 2 < out.size() && (out[at + 2] == '\xA8' || out[at + 2] == '\xA9')) {
            out.replace(at, 3, out[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            at += 6;
        } else {
            at += 2;
        }
    }
    return out;
}

std::string bindScript(const std::string& name) {
    return "(function() {\n"
           "  var name = " + jsString(name) + ";\n"
           "  var RPC = window._rpc = (window._rpc || {nextSeq: 1});\n"
           "  window[name] = function() {\n"
           "    var seq = RPC.nextSeq++;\n"
           "    var promise = new Promise(function(resolve, reject) {\n"
           "      RPC[seq] = {resolve: resolve, reject: reject};\n"
           "    });\n"
           "    window.external.invoke(JSON.stringify({\n"
           "      id: seq,\n"
           "      method: name,\n"
           "      params: Array.prototype.slice.call(arguments),\n"
           "    }));\n"
           "    return promise;\n"
           "  };\n"
           "})();";
}

// valueJson goes in unquoted, so it must already be JSON text; the entry is cleared after
// settling.
std::string resolveScript(int64_t id, const std::string& valueJson) {
    std::string n = std::to_string(id);
    return "window._rpc[" + n + "].resolve(" + valueJson + "); window._rpc[" + n + "] = undefined";
}

std::string rejectScript(int64_t id, const std::string& error) {
    std::string n = std::to_string(id);
    return "window._rpc[" + n + "].reject(" + jsString(error) + "); window._rpc[" + n + "] = undefined";
}

void Bridge::bind(const std::string& name, Binding fn) {
    std::lock_guard lock(mu_);
    bindings_[name] = std::move(fn);
}

// The binding is copied under the lock and called outside it, so a bound function may itself call
// bind without deadlocking on the non-recursive mutex.
Result<json::OJson> Bridge::callbinding(const std::string& method, const std::vector<json::Json>& params) {
    Binding b;
    {
        std::lock_guard lock(mu_);
        auto it = bindings_.find(method);
        if (it == bindings_.end()) return json::OJson(nullptr);
        b = it->second;
    }
    // invoke reads args[I] for every parameter without a bounds check, so the count must match
    // here.
    if (params.size() != b.params) return Error("function arguments mismatch");
    return b.call(params);
}

void Bridge::onMessage(std::string_view text, const std::function<void(std::string)>& later) {
    Result<rpcMessage> m = decodeMessage(text);
    // With no decoded id there is no promise to settle; the page's call stays pending.
    if (!m) {
        log::line("invalid RPC message:", m.error().text());
        return;
    }
    Result<json::OJson> r = callbinding(m->method, m->params);
    if (!r) {
        later(rejectScript(m->id, r.error().text()));
        return;
    }
    later(resolveScript(m->id, json::dump(*r)));
}

}  // namespace zk::bridge
