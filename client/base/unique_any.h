// Owns one OS handle and closes it with Close when it goes out of scope:
// unique_any<HANDLE, closeHandle>, unique_any<HKEY, closeKey>, ...
#pragma once

#include <utility>

namespace zk {

template <class T, auto Close, T Invalid = T{}>
class unique_any {
public:
    unique_any() = default;
    explicit unique_any(T h) : h_(h) {}
    ~unique_any() { reset(); }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    unique_any(unique_any&& o) noexcept : h_(std::exchange(o.h_, Invalid)) {}
    unique_any& operator=(unique_any&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, Invalid);
        }
        return *this;
    }

    T get() const { return h_; }
    T* put() {
        reset();
        return &h_;
    }
    T release() { return std::exchange(h_, Invalid); }
    void reset(T h = Invalid) {
        if (h_ != Invalid) Close(h_);
        h_ = h;
    }
    explicit operator bool() const { return h_ != Invalid; }

private:
    T h_ = Invalid;
};

}  // namespace zk
