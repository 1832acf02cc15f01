#include <cctype>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "base/strings.h"
#include "net/net.h"

namespace zk::net {

Request& Request::header(std::string name, std::string value) {
    for (auto& h : headers) {
        if (h.first.size() == name.size() &&
            std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            h.second = std::move(value);
            return *this;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Request& Request::withBody(std::string b) {
    body = std::move(b);
    hasBody = true;
    return *this;
}

void Headers::add(std::string_view name, std::string_view value) {
    h_.try_emplace(lowerAscii(name), std::string(value));
}

std::string Headers::get(std::string_view name) const {
    auto it = h_.find(lowerAscii(name));
    return it == h_.end() ? std::string() : it->second;
}

void Cancel::cancel() {
    // The wake runs under the lock, so a stream that disarms afterwards can
    // free what the wake touches without racing with it.
    std::lock_guard lock(mu_);
    canceled_ = true;
    if (wake_) wake_();
}

bool Cancel::canceled() const {
    std::lock_guard lock(mu_);
    return canceled_;
}

bool Cancel::arm(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (canceled_) return false;
    wake_ = std::move(wake);
    return true;
}

void Cancel::disarm() {
    std::lock_guard lock(mu_);
    wake_ = nullptr;
}

static std::string escape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string escapePath(std::string_view s) { return escape(s); }
std::string escapeQuery(std::string_view s) { return escape(s); }

void initSockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
}

bool isIP(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace zk::net
