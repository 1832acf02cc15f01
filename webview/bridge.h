// The script bridge: the page calls a native function by name and gets a
// promise. The page side is a binding script that sends rpcMessage texts
// through window.external.invoke; the host hands each text to
// Bridge::onMessage on the UI thread and runs the answer script later.
// Everything here is portable; only the transport is the host's.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zk::bridge {

// One call from the page: {"id": n, "method": "...", "params": [...]}.
struct rpcMessage {
    int64_t id = 0;
    std::string method;
    std::vector<json::Json> params;
};

// The message, or the decoder's error message.
Result<rpcMessage> decodeMessage(std::string_view text);

// The JSON text of a string: how names and error texts go into scripts.
std::string jsString(std::string_view s);

// The document-creation script that defines window[name] and the shared
// table of pending promises window._rpc.
std::string bindScript(const std::string& name);

// The answer scripts for the call with the given sequence number.
std::string resolveScript(int64_t id, const std::string& valueJson);
std::string rejectScript(int64_t id, const std::string& error);

// A bound native function: how many parameters it takes and the call that
// decodes them and runs it. Made by bindable() from a typed function.
struct Binding {
    size_t params = 0;
    std::function<Result<json::OJson>(const std::vector<json::Json>& args)> call;
};

namespace detail {

std::string typeMismatch(const json::Json& v, const char* want, size_t index);

// Decodes one argument into the parameter's type; the error names the JSON
// type that came and the one wanted.
template <class T>
Result<T> decodeArg(const json::Json& v, size_t index) {
    if constexpr (std::is_same_v<T, bool>) {
        if (v.is_null()) return false;
        if (!v.is_boolean()) return Error(typeMismatch(v, "bool", index));
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (v.is_null()) return T{};
        if (!v.is_number_integer()) return Error(typeMismatch(v, "integer", index));
        if constexpr (std::is_signed_v<T>) {
            if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
                return Error(typeMismatch(v, "integer", index));
            int64_t n = v.get<int64_t>();
            if (n < int64_t(std::numeric_limits<T>::min()) || n > int64_t(std::numeric_limits<T>::max()))
                return Error(typeMismatch(v, "integer", index));
            return static_cast<T>(n);
        } else {
            if (!v.is_number_unsigned()) return Error(typeMismatch(v, "unsigned integer", index));
            uint64_t n = v.get<uint64_t>();
            if (n > uint64_t(std::numeric_limits<T>::max())) return Error(typeMismatch(v, "integer", index));
            return static_cast<T>(n);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (v.is_null()) return T{};
        if (!v.is_number()) return Error(typeMismatch(v, "number", index));
        return v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_null()) return std::string();
        if (!v.is_string()) return Error(typeMismatch(v, "string", index));
        return v.get<std::string>();
    } else {
        static_assert(std::is_same_v<T, json::Json>, "a bound parameter is bool, a number, a string or json::Json");
        return v;
    }
}

template <class R>
Result<json::OJson> toResult(R&& r) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, Error>) {
        if (r) return r;
        return json::OJson(nullptr);
    } else if constexpr (requires { r.ok(); r.error(); r.value(); }) {
        if (!r) return r.error();
        return json::OJson(r.value());
    } else {
        return json::OJson(std::forward<R>(r));
    }
}

template <class R, class... A, size_t... I>
Result<json::OJson> invoke(const std::function<R(A...)>& f, const std::vector<json::Json>& args,
                           std::index_sequence<I...>) {
    std::tuple<Result<std::decay_t<A>>...> decoded{decodeArg<std::decay_t<A>>(args[I], I)...};
    Error first;
    ((first = first ? first : std::get<I>(decoded).error()), ...);
    if (first) return first;
    if constexpr (std::is_void_v<R>) {
        f(std::move(std::get<I>(decoded).value())...);
        return json::OJson(nullptr);
    } else {
        return toResult(f(std::move(std::get<I>(decoded).value())...));
    }
}

}  // namespace detail

// Wraps a typed function for Bind. Parameters: bool, integers, floating
// point, std::string or json::Json. Result: none, Error, Result<T> or a
// value that converts to JSON.
template <class R, class... A>
Binding bindable(std::function<R(A...)> f) {
    Binding b;
    b.params = sizeof...(A);
    b.call = [f = std::move(f)](const std::vector<json::Json>& args) {
        return detail::invoke(f, args, std::index_sequence_for<A...>{});
    };
    return b;
}

// The bound functions of one web view, and what happens to each message.
class Bridge {
public:
    // A second binding of a name replaces the first.
    void bind(const std::string& name, Binding fn);

    // Calls the bound function: unknown names give null and no error; a
    // wrong number of arguments gives "function arguments mismatch".
    Result<json::OJson> callbinding(const std::string& method, const std::vector<json::Json>& params);

    // One message text from the page (on the UI thread). The answer script
    // goes to later, which must run it in a later pass of the message loop.
    // A text that is not an rpcMessage is logged and left unanswered.
    void onMessage(std::string_view text, const std::function<void(std::string script)>& later);

private:
    std::mutex mu_;  // guards bindings_
    std::map<std::string, Binding> bindings_;
};

}  // namespace zk::bridge
