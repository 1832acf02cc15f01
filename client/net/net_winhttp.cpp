// WinHTTP backend. Requests run asynchronously underneath and the calling
// task waits for each step with the time that is left; at the deadline or
// on a cancel the request handle is closed, which ends the step in flight.
// Each step's own timeouts are also set to the time that is left.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>

#include "base/win.h"
#include "net/net.h"
#include "net/resolve.h"

namespace zk::net {

namespace {

void closeInternet(HINTERNET h) { WinHttpCloseHandle(h); }
using UniqueInternet = unique_any<HINTERNET, closeInternet>;

using Clock = std::chrono::steady_clock;

std::string lastError(const char* what) {
    return std::string("http: ") + what + ": error " + std::to_string(GetLastError());
}

// When a request must be done. Without a deadline every wait is as long as
// it takes.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : end_(Clock::now() + timeout), limited_(timeout.count() > 0) {}
    // Milliseconds left (at least 1), or INFINITE.
    DWORD left() const {
        if (!limited_) return INFINITE;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return ms > 1 ? static_cast<DWORD>(ms) : 1;
    }
    bool passed() const { return limited_ && Clock::now() >= end_; }

private:
    Clock::time_point end_;
    bool limited_;
};

// What a request handle's context points to: the object its reports go to.
class Reporter {
public:
    virtual void report(HINTERNET h, DWORD status, void* info, DWORD len) = 0;

protected:
    ~Reporter() = default;
};

// One request in flight. WinHTTP runs every step asynchronously and reports
// it to onStatus; the task that started the step waits for that report, its
// deadline or its cancel, whichever comes first. Ending early closes the
// request handle, which ends the step in flight on any WinHTTP; the object
// (and the read buffer WinHTTP may still write to) lives until WinHTTP says
// the handle is gone.
class Live final : public Reporter {
public:
    explicit Live(HINTERNET h) : h_(h) {
        done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        gone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Reporter* self = this;
        WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);
    }
    ~Live() {
        close();
        // Every report for this request has come once the handle is gone,
        // also when a cancel closed it earlier.
        WaitForSingleObject(gone_, 10000);
        CloseHandle(done_);
        CloseHandle(gone_);
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    HINTERNET get() const {
        std::lock_guard lock(mu_);
        return h_;
    }
    void close() {
        HINTERNET h;
        {
            std::lock_guard lock(mu_);
            h = h_;
            h_ = nullptr;
            closed_ = true;
        }
        if (!h) return;
        WinHttpCloseHandle(h);
        SetEvent(done_);  // the waiting task need not wait for WinHTTP's report
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // Waits for the step started last. False when it failed, the request
    // was closed (cancel) or the deadline passed (then it closes it).
    bool wait(const Deadline& dl) {
        DWORD r = WaitForSingleObject(done_, dl.left());
        if (r == WAIT_TIMEOUT) {
            timedOut_ = true;
            close();
            return false;
        }
        std::lock_guard lock(mu_);
        return !closed_ && error_ == 0;
    }
    bool timedOut() const { return timedOut_; }
    DWORD error() const {
        std::lock_guard lock(mu_);
        return error_;
    }
    DWORD bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    char* buffer() { return buf_; }
    static constexpr DWORD kBuffer = 16384;

    // From WinHTTP's threads.
    void report(HINTERNET, DWORD status, void* info, DWORD len) override {
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: SetEvent(gone_); return;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            set(*static_cast<DWORD*>(info), 0);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: set(len, 0); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            set(0, static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: set(0, 0); break;
        default: return;
        }
        SetEvent(done_);
    }

private:
    void set(DWORD bytes, DWORD error) {
        std::lock_guard lock(mu_);
        bytes_ = bytes;
        error_ = error;
    }

    mutable std::mutex mu_;  // guards h_, closed_, bytes_ and error_
    HINTERNET h_;
    bool closed_ = false;
    DWORD bytes_ = 0;
    DWORD error_ = 0;
    bool timedOut_ = false;  // only the waiting task
    HANDLE done_;            // a step has ended (auto-reset)
    HANDLE gone_;            // WinHTTP let go of the handle
    char buf_[kBuffer];
};

void CALLBACK onStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
    // The session and connection handles carry no context.
    if (context) reinterpret_cast<Reporter*>(context)->report(h, status, info, len);
}

void setTimeouts(HINTERNET req, const Deadline& d) {
    DWORD left = d.left();
    int t = left == INFINITE ? 0 : static_cast<int>(left);
    WinHttpSetTimeouts(req, t, t, t, t);
    DWORD rr = static_cast<DWORD>(t);
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &rr, sizeof rr);
}

// Reads what has arrived into the request's buffer, waiting only for the
// first byte: a plain read would wait until the whole buffer is full, which
// a slow body never does. n is 0 at the end of the body.
bool readSome(Live& live, const Deadline& dl, DWORD& n) {
    n = 0;
    if (!WinHttpQueryDataAvailable(live.get(), nullptr) || !live.wait(dl)) return false;
    DWORD avail = live.bytes();
    if (avail == 0) return true;
    if (!WinHttpReadData(live.get(), live.buffer(), avail < Live::kBuffer ? avail : Live::kBuffer, nullptr) ||
        !live.wait(dl))
        return false;
    n = live.bytes();
    return true;
}

// Leaves a cancel disarmed on every way out; declared after the Live it
// wakes, so it lets go first.
struct Disarm {
    Cancel* cancel;
    ~Disarm() {
        if (cancel) cancel->disarm();
    }
};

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

// The time limits, the connection's reuse and the caller's headers of a
// request about to be sent.
void prepare(HINTERNET r, const Request& req, const Deadline& d, bool keepAlive) {
    setTimeouts(r, d);
    if (!keepAlive) {
        DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    }
    std::wstring hdrs;
    for (const auto& [name, value] : req.headers) hdrs += win::wide(name + ": " + value + "\r\n");
    if (!hdrs.empty())
        WinHttpAddRequestHeaders(r, hdrs.c_str(), static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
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

// Counts the unfinished requests of one DoAll run and wakes the task that
// waits for them.
class Run {
public:
    Run() : changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    void changed() { SetEvent(changed_.get()); }
    void cancel() {
        canceled_ = true;
        changed();
    }
    bool canceled() const { return canceled_; }
    void wait(DWORD ms) { WaitForSingleObject(changed_.get(), ms); }

private:
    win::UniqueHandle changed_;  // auto-reset: a request ended, or the cancel
    std::atomic<bool> canceled_{false};
};

// One request of a DoAll run. WinHTTP's report of each step starts the next
// one on WinHTTP's own threads, so every request of the run is in flight at
// once without a thread of ours for each. Once the run has its answers the
// object is let go of: it deletes itself when WinHTTP says its handle is
// gone (with the buffer WinHTTP may still read into), so the run waits for
// no request that a cancel or a deadline cut short.
class Flight final : public Reporter {
public:
    Flight(Run& run, size_t cap, std::chrono::milliseconds timeout) : run_(run), cap_(cap), dl_(timeout) {}
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // Opens and sends the request; a failure ends it at once.
    void start(HINTERNET session, const Request& req, bool keepAlive) {
        Parsed u;
        if (!crack(req.url, u)) return finish("http: bad url");
        conn_.reset(WinHttpConnect(session, u.host.c_str(), u.port, 0));
        if (!conn_) return finish(lastError("connect"));
        std::wstring method = win::wide(req.method);
        HINTERNET r = WinHttpOpenRequest(conn_.get(), method.c_str(), u.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, u.https ? WINHTTP_FLAG_SECURE : 0);
        if (!r) return finish(lastError("open request"));
        {
            std::lock_guard lock(mu_);
            h_ = r;
        }
        Reporter* self = this;
        WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);
        prepare(r, req, dl_, keepAlive);
        // The body belongs to the caller's request, which outlives the run.
        const void* body = req.hasBody ? req.body.data() : WINHTTP_NO_REQUEST_DATA;
        DWORD len = req.hasBody ? static_cast<DWORD>(req.body.size()) : 0;
        if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<void*>(body), len, len,
                                reinterpret_cast<DWORD_PTR>(self)))
            finish(lastError("send"));
    }

    // From WinHTTP's threads.
    void report(HINTERNET h, DWORD status, void* info, DWORD len) override {
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            // The last report: the run let go of this flight before closing.
            delete this;
            return;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(h, nullptr)) finish(lastError("receive"));
            return;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            Headers head;
            int st = 0;
            readHeaders(h, head, st);
            {
                std::lock_guard lock(mu_);
                if (finished_) return;  // ended by its deadline meanwhile: no answer
                resp_.headers = std::move(head);
                resp_.status = st;
            }
            more(h);
            return;
        }
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
            DWORD n = *static_cast<DWORD*>(info);
            if (n == 0) return finish("");
            if (!WinHttpReadData(h, buf_, n < kBuffer ? n : kBuffer, nullptr)) finish(lastError("read"));
            return;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            if (len == 0) return finish("");
            bool full = false;
            {
                std::lock_guard lock(mu_);
                if (finished_) return;
                size_t room = cap_ - resp_.body.size();
                full = len > room;
                resp_.body.append(buf_, full ? room : len);
                resp_.truncated = full;
            }
            if (full) return finish("");  // the rest is not read
            more(h);
            return;
        }
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            finish("http: error " + std::to_string(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError));
            return;
        default: return;
        }
    }

    // Ends it early, with why as its error.
    void end(const std::string& why) { finish(why); }
    bool finished() const {
        std::lock_guard lock(mu_);
        return finished_;
    }
    const Deadline& deadline() const { return dl_; }

    // Lets go of a finished flight: closes its request, whose last report
    // deletes it, or deletes it now when it never had one.
    static void release(std::unique_ptr<Flight> f) {
        HINTERNET h;
        {
            std::lock_guard lock(f->mu_);
            h = f->h_;
            f->h_ = nullptr;
        }
        if (!h) return;      // f goes now
        (void)f.release();  // deleted by its last report
        WinHttpCloseHandle(h);
    }

    // Once it has finished: the answer, or why there is none.
    Result<Response> result() {
        std::lock_guard lock(mu_);
        if (resp_.status == 0) return Error(err_.empty() ? "http: no answer" : err_);
        if (!err_.empty() && !resp_.truncated) resp_.bodyErr = Error(err_);
        return std::move(resp_);
    }

private:
    void more(HINTERNET h) {
        if (!WinHttpQueryDataAvailable(h, nullptr)) finish(lastError("read"));
    }
    // The first end counts. The run is told under the lock: once it has
    // seen every flight finished it may be gone, and no late report of a
    // finished flight touches it.
    void finish(const std::string& err) {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
        err_ = err;
        run_.changed();
    }

    static constexpr DWORD kBuffer = 4096;  // answers of a run are small
    Run& run_;
    const size_t cap_;
    const Deadline dl_;
    UniqueInternet conn_;    // closed with the flight, after its request is gone
    mutable std::mutex mu_;  // guards h_, finished_, err_ and resp_
    HINTERNET h_ = nullptr;
    bool finished_ = false;
    std::string err_;
    Response resp_;
    char buf_[kBuffer];
};

}  // namespace

struct Client::Impl {
    Options opts;
    UniqueInternet session;

    // Opens, sends and receives the head. On success live holds the request.
    // A cancel is armed as soon as the request exists: a server that never
    // answers the head cannot hold it up.
    Error open(const Request& req, UniqueInternet& conn, std::unique_ptr<Live>& live, const Deadline& dl,
               Cancel* cancel) {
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
        live = std::make_unique<Live>(r);
        if (cancel && !cancel->arm([l = live.get()] { l->close(); })) return Error("http: request canceled");
        prepare(r, req, dl, opts.reuseConnections);
        const void* body = req.hasBody ? req.body.data() : WINHTTP_NO_REQUEST_DATA;
        DWORD len = req.hasBody ? static_cast<DWORD>(req.body.size()) : 0;
        if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<void*>(body), len, len,
                                reinterpret_cast<DWORD_PTR>(static_cast<Reporter*>(live.get()))) ||
            !live->wait(dl))
            return Error(ended(*live, cancel, "send"));
        setTimeouts(r, dl);
        if (!WinHttpReceiveResponse(r, nullptr) || !live->wait(dl)) return Error(ended(*live, cancel, "receive"));
        return {};
    }

    // Why a step ended early: a cancel, the deadline, or its own error.
    static std::string ended(const Live& live, const Cancel* cancel, const char* what) {
        if (cancel && cancel->canceled()) return "http: request canceled";
        if (live.timedOut()) return "http: deadline exceeded";
        DWORD err = live.error() ? live.error() : GetLastError();
        return std::string("http: ") + what + ": error " + std::to_string(err);
    }
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    std::wstring proxy = win::wide(impl_->opts.proxy);
    if (proxy.starts_with(L"http://")) proxy = proxy.substr(7);
    // No proxy at all unless one is named: never the system's.
    impl_->session.reset(WinHttpOpen(L"", proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                     proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (impl_->session)
        WinHttpSetStatusCallback(impl_->session.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
}

Client::~Client() = default;

Result<Response> Client::Do(const Request& req, Cancel* cancel) {
    if (cancel && cancel->canceled()) return Error("http: request canceled");
    UniqueInternet conn;
    std::unique_ptr<Live> live;  // closed before its connection
    Disarm disarm{cancel};
    Deadline dl(req.timeout.count() > 0 ? req.timeout : impl_->opts.timeout);
    if (Error err = impl_->open(req, conn, live, dl, cancel)) return err;
    Response resp;
    readHeaders(live->get(), resp.headers, resp.status);
    size_t cap = impl_->opts.maxBody;
    for (;;) {
        setTimeouts(live->get(), dl);
        DWORD n = 0;
        if (!readSome(*live, dl, n)) {
            resp.bodyErr = Error(Impl::ended(*live, cancel, "read"));
            break;
        }
        if (n == 0) break;
        size_t room = cap - resp.body.size();
        if (n > room) {
            resp.body.append(live->buffer(), room);
            resp.truncated = true;
            break;  // the rest is not read
        }
        resp.body.append(live->buffer(), n);
    }
    return resp;
}

void Client::EachOf(std::vector<Request> reqs, const std::function<void(size_t, Result<Response>&&)>& each,
                    Cancel* cancel) {
    Run run;
    std::vector<std::unique_ptr<Flight>> flights;
    flights.reserve(reqs.size());
    bool armed = !cancel || cancel->arm([&run] { run.cancel(); });
    if (armed && impl_->session) {
        for (const Request& req : reqs) {
            auto f = std::make_unique<Flight>(run, impl_->opts.maxBody,
                                              req.timeout.count() > 0 ? req.timeout : impl_->opts.timeout);
            f->start(impl_->session.get(), req, impl_->opts.reuseConnections);
            flights.push_back(std::move(f));
        }
        // Waits for every request, its deadline or the cancel.
        for (;;) {
            if (run.canceled()) {
                for (auto& f : flights) f->end("http: request canceled");
                break;
            }
            bool all = true, ended = false;
            DWORD wait = INFINITE;
            for (auto& f : flights) {
                if (f->finished()) continue;
                all = false;
                if (f->deadline().passed()) {
                    f->end("http: deadline exceeded");
                    ended = true;
                } else {
                    wait = std::min(wait, f->deadline().left());
                }
            }
            if (all) break;
            if (!ended) run.wait(wait);
        }
    }
    if (cancel && armed) cancel->disarm();
    for (size_t i = 0; i < reqs.size(); ++i) {
        if (i < flights.size()) each(i, flights[i]->result());
        else each(i, Error(impl_->session ? "http: request canceled" : "http: no session"));
    }
    for (auto& f : flights) Flight::release(std::move(f));
}

Result<int> Client::Lines(const Request& req, size_t maxLine,
                          const std::function<void(std::string_view)>& onLine, Cancel& cancel) {
    if (cancel.canceled()) return Error("http: request canceled");
    UniqueInternet conn;
    std::unique_ptr<Live> live;  // closed before its connection
    Disarm disarm{&cancel};
    if (Error err = impl_->open(req, conn, live, Deadline(req.timeout.count() > 0 ? req.timeout : impl_->opts.timeout),
                                &cancel))
        return err;
    // The head is in: the body streams for as long as it lasts, until the
    // server ends it or the cancel closes the request.
    Deadline none(std::chrono::milliseconds(0));
    setTimeouts(live->get(), none);
    Headers head;
    int status = 0;
    readHeaders(live->get(), head, status);
    std::string pending;
    bool skipping = false;
    for (;;) {
        DWORD n = 0;
        if (!readSome(*live, none, n) || n == 0) break;
        const char* buf = live->buffer();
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
    if (!pending.empty() && !skipping) onLine(pending);
    return status;
}

Error tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    // The time limit covers the name lookup too.
    auto deadline = Clock::now() + timeout;
    auto found = lookupWithin(host, port, timeout);
    if (!found) return found.error();
    std::string service = std::to_string(port);
    for (const Endpoint& ep : *found) {
        SOCKET s = socket(ep.family, SOCK_STREAM, ep.protocol);
        if (s == INVALID_SOCKET) continue;
        u_long nb = 1;
        ioctlsocket(s, FIONBIO, &nb);
        bool ok = connect(s, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0;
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
