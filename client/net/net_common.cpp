/*
 * Shared by both HTTP backends: request building, first-value response headers, the cancel
 * handshake, percent-escaping, socket start-up, IP-literal checks and a name lookup bound by a
 * deadline. A running read arms a wake on its Cancel, cancel runs that wake under the same lock,
 * and disarm drops it. lookupWithin lets the blocking resolver finish on a detached thread, so a
 * caller such as tcpConnect can give up on time. DoAll is EachOf with its answers gathered into a
 * vector.
 */
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include "base/strings.h"
#include "net/net.h"
#include "net/resolve.h"

namespace zk::net {

// Header names match without regard to ASCII case and each appears once: header("accept","a") then
// header("Accept","b") leaves one entry, named accept, valued b.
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
    // try_emplace leaves an existing key alone, so a repeated header keeps its first value.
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
    // A cancel that came first refuses the arm, so the stream knows not to start a read that
    // nothing would wake.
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
        // Letters, digits and - . _ ~ stay; every other byte becomes % and two upper-case hex
        // digits, so a space gives %20 and "/" gives %2F.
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
    // The static's initializer runs once even with concurrent callers; a failed start-up is not
    // tried again.
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
}

Result<std::vector<Endpoint>> lookupWithin(const std::string& host, int port, std::chrono::milliseconds timeout) {
    initSockets();
    struct Lookup {
        std::mutex mu;  // guards the rest
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::vector<Endpoint> found;
    };
    auto l = std::make_shared<Lookup>();
    // The system resolver cannot be interrupted: it runs on a thread of its
    // own, which keeps only the shared result alive until the resolver
    // gives up by itself.
    std::thread([l, host, port] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string service = std::to_string(port);
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        std::vector<Endpoint> found;
        for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
            Endpoint e;
            if (ai->ai_addrlen > sizeof e.addr) continue;
            std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
            e.len = static_cast<int>(ai->ai_addrlen);
            e.family = ai->ai_family;
            e.protocol = ai->ai_protocol;
            found.push_back(e);
        }
        if (res) freeaddrinfo(res);
        std::lock_guard lock(l->mu);
        l->rc = rc;
        l->found = std::move(found);
        l->done = true;
        l->cv.notify_all();
    }).detach();
    std::unique_lock lock(l->mu);
    // On timeout the thread still holds its share of l and fills it later, after this call has
    // returned.
    if (!l->cv.wait_for(lock, timeout, [&] { return l->done; })) return Error("lookup " + host + ": i/o timeout");
    // A resolver error and an empty list both read as no such host.
    if (l->rc != 0 || l->found.empty()) return Error("lookup " + host + ": no such host");
    return l->found;
}

bool isIP(std::string_view text) {
    // inet_pton needs a terminated string, hence the copy; buf fits the 16 bytes of IPv6.
    // Bracketed or port-carrying text is not an IP.
    std::string s(text);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::vector<Result<Response>> Client::DoAll(const std::vector<Request>& reqs, Cancel* cancel) {
    std::vector<Result<Response>> out;
    out.reserve(reqs.size());
    // EachOf answers in request order, so push_back leaves each answer at its request's index; the
    // requests are copied because EachOf consumes them.
    EachOf(std::vector<Request>(reqs), [&out](size_t, Result<Response>&& r) { out.push_back(std::move(r)); }, cancel);
    return out;
}

}  // namespace zk::net
