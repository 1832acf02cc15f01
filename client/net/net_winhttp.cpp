// WinHTTP backend. Requests run synchronously; a timer closes the request
// handle at the overall deadline (and a cancel closes it at once), which ends
// any blocked call. Each phase also gets the time that is left, so a closed
// handle is never the only guard.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>

#include "base/win.h"
#include "net/net.h"

namespace zk::net {

namespace {

void closeInternet(HINTERNET h) { WinHttpCloseHandle(h); }
using UniqueInternet = unique_any<HINTERNET, closeInternet>;

using Clock = std::chrono::steady_clock;

std::string lastError(const char* what) {
    return std::string("http: ") + what + ": error " + std::to_string(GetLastError());
}

// The open request, closable from a timer or a cancel while a call blocks.
class Live {
public:
    explicit Live(HINTERNET h) : h_(h) {}
    ~Live() { close(); }
    HINTERNET get() const { return h_; }
    void close() {
        std::lock_guard lock(mu_);
        if (h_) WinHttpCloseHandle(h_);
        h_ = nullptr;
        closed_ = true;
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;  // guards h_ and closed_
    HINTERNET h_;
    bool closed_ = false;
};

void CALLBACK onDeadline(PVOID live, BOOLEAN) { static_cast<Live*>(live)->close(); }

class Deadline {
public:
    Deadline(Live& live, std::chrono::milliseconds timeout) : end_(Clock::now() + timeout) {
        if (timeout.count() > 0)
            CreateTimerQueueTimer(&timer_, nullptr, onDeadline, &live,
                                  static_cast<DWORD>(timeout.count()), 0, WT_EXECUTEONLYONCE);
    }
    ~Deadline() {
        // Waits for a running callback, so Live outlives it.
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
    }
    int left() const {
        if (!timer_) return 0;  // no deadline: wait as long as it takes
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return ms > 1 ? static_cast<int>(ms) : 1;
    }

private:
    Clock::time_point end_;
    HANDLE timer_ = nullptr;
};

void setTimeouts(HINTERNET req, const Deadline& d) {
    int t = d.left();
    WinHttpSetTimeouts(req, t, t, t, t);
    DWORD rr = static_cast<DWORD>(t);
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &rr, sizeof rr);
}

// Reads what has arrived, waiting only for the first byte: a plain read
// would wait until the whole buffer is full, which a slow body never does.
bool readSome(HINTERNET req, char* buf, DWORD size, DWORD& n) {
    DWORD avail = 0;
    n = 0;
    if (!WinHttpQueryDataAvailable(req, &avail)) return false;
    if (avail == 0) return true;  // the end of the body
    return WinHttpReadData(req, buf, avail < size ? avail : size, &n) != FALSE;
}

struct Parsed {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
    bool https = false;
};

bool crack(const std::string& url, Parsed& out) {
    std::wstring w = win::wide(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    wchar_t host[256], path[8192], extra[8192];
    uc.lpszHostName = host;
    uc.dwHostNameLength = 256;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = 8192;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = 8192;
    if (w.empty() || !WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc)) return false;
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return false;
    out.host.assign(host, uc.dwHostNameLength);
    if (out.host.empty() || out.host.find(L' ') != std::wstring::npos) return false;
    out.port = uc.nPort;
    out.path.assign(path, uc.dwUrlPathLength);
    out.path.append(extra, uc.dwExtraInfoLength);
    if (out.path.empty()) out.path = L"/";
    out.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
    return true;
}

void readHeaders(HINTERNET req, Headers& h, int& status) {
    DWORD code = 0, size = sizeof code;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
    status = static_cast<int>(code);
    size = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return;
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return;
    std::string text = win::narrow(raw.substr(0, size / sizeof(wchar_t)));
    size_t pos = text.find("\r\n");  // skip the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
        size_t start = pos + 2;
        size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            h.add(line.substr(0, colon), value);
        }
        pos = end;
    }
}

}  // namespace

struct Client::Impl {
    Options opts;
    UniqueInternet session;

    // Opens, sends and receives the head. On success live holds the request.
    Error open(const Request& req, Live*& live, std::unique_ptr<Live>& owner, UniqueInternet& conn,
               std::chrono::milliseconds timeout, std::unique_ptr<Deadline>& dl) {
        if (!session) return Error("http: no session");
        Parsed u;
        if (!crack(req.url, u)) return Error("http: bad url");
        conn.reset(WinHttpConnect(session.get(), u.host.c_str(), u.port, 0));
        if (!conn) return Error(lastError("connect"));
        std::wstring method = win::wide(req.method);
        HINTERNET r = WinHttpOpenRequest(conn.get(), method.c_str(), u.path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         u.https ? WINHTTP_FLAG_SECURE : 0);
        if (!r) return Error(lastError("open request"));
        owner = std::make_unique<Live>(r);
        live = owner.get();
        dl = std::make_unique<Deadline>(*live, timeout);
        setTimeouts(r, *dl);
        if (!opts.reuseConnections) {
            DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
            WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
        }
        std::wstring hdrs;
        for (const auto& [name, value] : req.headers) hdrs += win::wide(name + ": " + value + "\r\n");
        if (!hdrs.empty())
            WinHttpAddRequestHeaders(r, hdrs.c_str(), static_cast<DWORD>(-1),
                                     WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
        const void* body = req.hasBody ? req.body.data() : WINHTTP_NO_REQUEST_DATA;
        DWORD len = req.hasBody ? static_cast<DWORD>(req.body.size()) : 0;
        if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<void*>(body), len, len, 0))
            return Error(lastError("send"));
        if (live->closed()) return Error("http: deadline exceeded");
        setTimeouts(r, *dl);
        if (!WinHttpReceiveResponse(r, nullptr)) return Error(lastError("receive"));
        if (live->closed()) return Error("http: deadline exceeded");
        return {};
    }
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    std::wstring proxy = win::wide(impl_->opts.proxy);
    if (proxy.starts_with(L"http://")) proxy = proxy.substr(7);
    // No proxy at all unless one is named: never the system's.
    impl_->session.reset(WinHttpOpen(L"", proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                     proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, 0));
}

Client::~Client() = default;

Result<Response> Client::Do(const Request& req, Cancel* cancel) {
    Live* live = nullptr;
    std::unique_ptr<Live> owner;
    UniqueInternet conn;
    std::unique_ptr<Deadline> dl;
    if (cancel && cancel->canceled()) return Error("http: request canceled");
    std::chrono::milliseconds timeout = req.timeout.count() > 0 ? req.timeout : impl_->opts.timeout;
    if (Error err = impl_->open(req, live, owner, conn, timeout, dl)) return err;
    if (cancel && !cancel->arm([live] { live->close(); })) return Error("http: request canceled");
    struct Disarm {
        Cancel* c;
        ~Disarm() {
            if (c) c->disarm();
        }
    } disarm{cancel};
    Response resp;
    readHeaders(live->get(), resp.headers, resp.status);
    size_t cap = impl_->opts.maxBody;
    char buf[16384];
    for (;;) {
        setTimeouts(live->get(), *dl);
        DWORD n = 0;
        if (!readSome(live->get(), buf, sizeof buf, n) || live->closed()) {
            resp.bodyErr = Error(live->closed() ? "http: deadline exceeded" : lastError("read"));
            break;
        }
        if (n == 0) break;
        size_t room = cap - resp.body.size();
        if (n > room) {
            resp.body.append(buf, room);
            resp.truncated = true;
            break;  // the rest is not read
        }
        resp.body.append(buf, n);
    }
    return resp;
}

Result<int> Client::Lines(const Request& req, size_t maxLine,
                          const std::function<void(std::string_view)>& onLine, Cancel& cancel) {
    Live* live = nullptr;
    std::unique_ptr<Live> owner;
    UniqueInternet conn;
    std::unique_ptr<Deadline> dl;
    if (cancel.canceled()) return Error("http: request canceled");
    // The request handle is made inside open; arm the cancel right after.
    Error err = impl_->open(req, live, owner, conn, impl_->opts.timeout, dl);
    if (err) return err;
    if (!cancel.arm([live] { live->close(); })) return Error("http: request canceled");
    Headers head;
    int status = 0;
    readHeaders(live->get(), head, status);
    std::string pending;
    bool skipping = false;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (live->closed() || !readSome(live->get(), buf, sizeof buf, n) || n == 0) break;
        for (DWORD i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                if (!skipping) onLine(pending);
                pending.clear();
                skipping = false;
            } else if (!skipping) {
                pending += c;
                if (pending.size() >= maxLine) {
                    onLine(pending);
                    pending.clear();
                    skipping = true;
                }
            }
        }
    }
    cancel.disarm();
    if (!pending.empty() && !skipping) onLine(pending);
    return status;
}

Error tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    initSockets();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0)
        return Error("lookup " + host + ": no such host");
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
    auto deadline = Clock::now() + timeout;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        u_long nb = 1;
        ioctlsocket(s, FIONBIO, &nb);
        bool ok = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0;
        if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() > 0) {
                fd_set w, e;
                FD_ZERO(&w);
                FD_ZERO(&e);
                FD_SET(s, &w);
                FD_SET(s, &e);
                timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
                ok = select(0, nullptr, &w, &e, &tv) == 1 && FD_ISSET(s, &w);
            }
        }
        closesocket(s);
        if (ok) return {};
        if (Clock::now() >= deadline) break;
    }
    return Error("dial tcp " + host + ":" + service + ": connection failed");
}

}  // namespace zk::net
