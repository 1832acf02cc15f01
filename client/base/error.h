// Error values. Every operation that can fail returns an Error (or a
// Result<T>) instead of throwing; the text is what the user or the log sees,
// the kind lets a caller recognise the few errors it must act on.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zk {

enum class ErrKind {
    None,
    Plain,
    SessionExpired,  // the service refused the token (401): the user is logged out
    NotSupported,    // a platform operation this build does not have
    Canceled,        // a connect sequence that a disconnect interrupted
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrKind kind = ErrKind::Plain)
        : text_(std::move(text)), kind_(kind) {}

    // True when this holds an error.
    explicit operator bool() const { return kind_ != ErrKind::None; }
    const std::string& text() const { return text_; }
    ErrKind kind() const { return kind_; }
    bool is(ErrKind k) const { return kind_ == k; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
    ErrKind kind_ = ErrKind::None;
};

// A value or an error. Converts to true on success.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error err) : v_(std::move(err)) { assert(std::get<Error>(v_)); }

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error, or an empty Error on success.
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

}  // namespace zk
