// libcurl backend.
#include <curl/curl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "net/net.h"
#include "net/resolve.h"
#include "net/settings.h"

namespace zk::net {

namespace {

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// curl_global_init must come before any handle; the function-local static runs it once, when the
// first Client is made, and it is never cleaned up.
void globalInit() {
    static CurlInit once;
    (void)once;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Collects the head of the last response (redirects and 100 Continue start a
// new one).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    // libcurl calls this once per header line, the status line and the blank line ending the head
    // included; the blank line has no colon and is skipped.
    auto* h = static_cast<Headers*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        h->clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        h->add(name, value);
    }
    // Any other count would make libcurl abort the transfer with a write error.
    return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which Do reports as canceled.
    return static_cast<const Cancel*>(user)->canceled() ? 1 : 0;
}

struct BodySink {
    std::string* out;
    size_t max;
    bool full = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<BodySink*>(user);
    size_t len = size * n;
    // room cannot underflow, since out grows only here and never past max. With max 10, 8 stored
    // and 5 arriving, 2 are kept, full is set, and returning 0 makes libcurl end with a write
    // error that answer reports as truncated rather than as bodyErr.
    size_t room = s->max - s->out->size();
    if (len > room) {
        s->out->append(data, room);
        s->full = true;
        return 0;  // stops the transfer: the rest is not read
    }
    s->out->append(data, len);
    return len;
}

// Splits the streamed body into lines across chunk boundaries; pending holds the unfinished line
// between calls.
struct LineSink {
    const std::function<void(std::string_view)>* onLine;
    size_t maxLine;
    std::string pending;
    bool skipping = false;  // inside a line already cut at maxLine

    void feed(const char* data, size_t len) {
        // With maxLine 4, "abcdef\ngh\n" gives "abcd" as its fourth byte arrives, drops "ef" up to
        // the newline, then gives "gh". A carriage return is dropped only when it ends a line at
        // its newline.
        for (size_t i = 0; i < len; ++i) {
            char c = data[i];
            if (c == '\n') {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                if (!skipping) (*onLine)(pending);
                pending.clear();
                skipping = false;
            } else if (!skipping) {
                pending += c;
                if (pending.size() >= maxLine) {
                    (*onLine)(pending);
                    pending.clear();
                    skipping = true;
                }
            }
        }
    }
    void finish() {
        // A last line with no newline still goes out, unless it was already cut at maxLine.
        if (!pending.empty() && !skipping) (*onLine)(pending);
        pending.clear();
    }
};

size_t onLines(char* data, size_t size, size_t n, void* user) {
    static_cast<LineSink*>(user)->feed(data, size * n);
    return size * n;
}

}  // namespace

// Only Do returns handles to idle; Lines takes from it but frees its handle at the end, and EachOf
// always makes fresh ones.
struct Client::Impl {
    Options opts;
    std::mutex mu;           // guards idle
    std::vector<Easy> idle;  // handles with live connections, for reuse

    Easy take() {
        if (opts.reuseConnections) {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                Easy e = std::move(idle.back());
                idle.pop_back();
                // The reset clears the previous request's options but keeps the handle's live
                // connections for reuse.
                curl_easy_reset(e.get());
                return e;
            }
        }
        return Easy(curl_easy_init());
    }

    void give(Easy e) {
        if (!opts.reuseConnections) return;
        std::lock_guard lock(mu);
        // Past eight, the handle and its connections are freed when e goes out of scope.
        if (idle.size() < 8) idle.push_back(std::move(e));
    }

    // Common options; the returned list must live until the transfer ends.
    // A stream gets the deadline for its connection only; its caller
    // watches for the head.
    Slist setup(CURL* c, const Request& req, Headers* head, bool stream = false) {
        curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
        // Keeps libcurl from using signals, which would reach arbitrary threads of the process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // An empty proxy turns off every proxy, the environment's included.
        curl_easy_setopt(c, CURLOPT_PROXY, opts.proxy.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        // Only http and https are allowed, for the first request and for every redirect.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed only for GET and HEAD, at most ten; other methods get the 3xx
        // answer itself.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.method == "GET" || req.method == "HEAD" ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // An empty string offers every encoding libcurl supports and decodes the body before
        // onBody sees it.
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        // With req.timeout 0 and the default options, 20000 ms applies: to the whole transfer, or
        // for a stream to the connection only.
        std::chrono::milliseconds timeout = req.timeout.count() > 0 ? req.timeout : opts.timeout;
        if (timeout.count() > 0)
            curl_easy_setopt(c, stream ? CURLOPT_CONNECTTIMEOUT_MS : CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        const std::string& ca = settings().caFile;
        // A configured CA file replaces libcurl's default certificate bundle.
        if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        if (req.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (req.method != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        if (req.hasBody) {
            // The body is not copied into libcurl, so req must outlive the transfer; the explicit
            // size keeps zero bytes inside the body from ending it.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        }
        curl_slist* list = nullptr;
        bool hasExpect = false;
        for (const auto& [name, value] : req.headers) {
            list = curl_slist_append(list, (name + ": " + value).c_str());
            if (strcasecmp(name.c_str(), "Expect") == 0) hasExpect = true;
        }
        // An empty Expect: stops libcurl from sending Expect: 100-continue and waiting for the
        // server before a larger body; a caller's own Expect header is left to stand.
        if (!hasExpect) list = curl_slist_append(list, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        // head points into the caller's Response or Headers, which must outlive the transfer.
        curl_easy_setopt(c, CURLOPT_HEADERDATA, head);
        return Slist(list);
    }
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->opts = std::move(opts);
}

Client::~Client() = default;

namespace {

// The answer of a finished transfer, as Do gives it.
Result<Response> answer(CURL* e, CURLcode rc, Response&& resp, bool full) {
    // A status of 0 means no head arrived, so the curl error is the whole result. After a head,
    // any error marks bodyErr, except the write error that onBody causes at the cap, which shows
    // only as truncated.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return Error(std::string("http: ") + curl_easy_strerror(rc));
    resp.status = static_cast<int>(status);
    resp.truncated = full;
    if (rc != CURLE_OK && !full) {
        // The head arrived but the body did not end well (deadline, reset).
        resp.bodyErr = Error(std::string("http: ") + curl_easy_strerror(rc));
    }
    return std::move(resp);
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

}  // namespace

Result<Response> Client::Do(const Request& req, Cancel* cancel) {
    // An earlier cancel ends the call before any handle is taken.
    if (cancel && cancel->canceled()) return Error("http: request canceled");
    Easy e = impl_->take();
    if (!e) return Error("http: cannot make a request");
    Response resp;
    Slist headers = impl_->setup(e.get(), req, &resp.headers);
    BodySink sink{&resp.body, impl_->opts.maxBody};
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &sink);
    if (cancel) {
        // libcurl asks at least once a second, and on every bit of progress.
        curl_easy_setopt(e.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(e.get(), CURLOPT_XFERINFODATA, cancel);
    }
    CURLcode rc = curl_easy_perform(e.get());
    // A canceled handle is freed here, not pooled.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("http: request canceled");
    auto r = answer(e.get(), rc, std::move(resp), sink.full);
    // Only a transfer that ended with CURLE_OK returns its handle to the pool; after a cap,
    // deadline or error the handle is freed.
    if (rc == CURLE_OK) impl_->give(std::move(e));
    return r;
}

void Client::EachOf(std::vector<Request> reqs, const std::function<void(size_t, Result<Response>&&)>& each,
                    Cancel* cancel) {
    // One per request; its address goes into CURLOPT_PRIVATE, so ones is sized once and never
    // grows while transfers run.
    struct One {
        Easy e;
        Slist headers;
        Response resp;
        BodySink sink{nullptr, 0};
        CURLcode rc = CURLE_OK;
        bool done = false;
    };
    Multi multi(curl_multi_init());
    // Declared after the multi handle, so each transfer leaves it first.
    std::vector<One> ones(reqs.size());
    bool armed = false;
    if (multi && !reqs.empty()) {
        for (size_t i = 0; i < reqs.size(); ++i) {
            One& o = ones[i];
            o.e.reset(curl_easy_init());
            // A request without a handle is left out of the run and reported as an error below.
            if (!o.e) continue;
            o.headers = impl_->setup(o.e.get(), reqs[i], &o.resp.headers);
            o.sink = BodySink{&o.resp.body, impl_->opts.maxBody};
            curl_easy_setopt(o.e.get(), CURLOPT_WRITEFUNCTION, onBody);
            curl_easy_setopt(o.e.get(), CURLOPT_WRITEDATA, &o.sink);
            // Many transfers at once: each keeps small buffers (their
            // answers are small), so a run of a thousand stays small too.
            // The smallest read buffer libcurl takes; a transfer still
            // costs about 11 KB of libcurl's own (handle, connection).
            curl_easy_setopt(o.e.get(), CURLOPT_BUFFERSIZE, 1024L);
            curl_easy_setopt(o.e.get(), CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
            curl_easy_setopt(o.e.get(), CURLOPT_PRIVATE, static_cast<void*>(&o));
            curl_multi_add_handle(multi.get(), o.e.get());
        }
        // A cancel wakes the loop; it runs under the cancel's lock, so after
        // disarm nothing touches the multi handle any more.
        std::atomic<bool> woken{false};
        CURLM* m = multi.get();
        // Without a cancel the run is armed at once; a cancel that already fired leaves armed
        // false, so the loop never runs and every request reports canceled.
        armed = !cancel || cancel->arm([&woken, m] {
            woken = true;
            curl_multi_wakeup(m);
        });
        while (armed && !woken) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) break;
            CURLMsg* msg;
            int queued;
            while ((msg = curl_multi_info_read(m, &queued))) {
                if (msg->msg != CURLMSG_DONE) continue;
                void* p = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
                One* o = static_cast<One*>(p);
                o->rc = msg->data.result;
                o->done = true;
            }
            // The loop ends once no transfer is left running.
            if (running == 0) break;
            // Waits up to a second for socket activity or for the cancel's wakeup.
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
        if (cancel && armed) cancel->disarm();
    }
    for (size_t i = 0; i < ones.size(); ++i) {
        One& o = ones[i];
        if (!o.e) {
            each(i, Error("http: cannot make a request"));
        } else if (!o.done) {
            each(i, Error("http: request canceled"));
        } else {
            each(i, answer(o.e.get(), o.rc, std::move(o.resp), o.sink.full));
        }
        // Each handle leaves the multi before either the multi or the handle is freed.
        if (o.e && multi) curl_multi_remove_handle(multi.get(), o.e.get());
    }
    ones.clear();
    multi.reset();
    // Runs of sixteen transfers or fewer skip the trim.
    size_t n = reqs.size();
    reqs = {};
    // A run of a thousand transfers frees megabytes at once: hand the free
    // pages back to the system, or the allocator keeps them for the life of
    // the process. Only now, with the answers and the requests gone too:
    // each pins the pages it sits in, among the transfers' buffers.
    if (n > 16) malloc_trim(0);
}

Result<int> Client::Lines(const Request& req, size_t maxLine,
                          const std::function<void(std::string_view)>& onLine, Cancel& cancel) {
    Easy e = impl_->take();
    if (!e) return Error("http: cannot make a request");
    Headers head;
    // stream=true limits libcurl's deadline to the connection; the loop below enforces the same
    // deadline on the head.
    Slist headers = impl_->setup(e.get(), req, &head, true);
    LineSink sink{&onLine, maxLine, {}, false};
    std::chrono::milliseconds timeout = req.timeout.count() > 0 ? req.timeout : impl_->opts.timeout;
    auto headBy = std::chrono::steady_clock::now() + timeout;
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, onLines);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &sink);

    CURLM* multi = curl_multi_init();
    if (!multi) return Error("http: cannot make a request");
    curl_multi_add_handle(multi, e.get());
    std::atomic<bool> woken{false};
    // The wake captures by reference; the disarm below, before multi is freed, keeps it from
    // running on freed state.
    bool armed = cancel.arm([&] {
        woken = true;
        curl_multi_wakeup(multi);
    });
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (armed && !finished && !woken) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        CURLMsg* msg;
        int left;
        while ((msg = curl_multi_info_read(multi, &left))) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        int waitMs = 1000;
        long got = 0;
        // The response code stays 0 until a status line has arrived.
        curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &got);
        if (got == 0 && timeout.count() > 0) {
            // Still waiting for the head, which has its deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(headBy - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result = CURLE_OPERATION_TIMEDOUT;
                finished = true;
                break;
            }
            if (left.count() < waitMs) waitMs = static_cast<int>(left.count());
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    cancel.disarm();
    // finish runs after the transfer ends, so a last line without a newline still reaches onLine.
    sink.finish();
    long status = 0;
    curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, e.get());
    curl_multi_cleanup(multi);
    // No head: a finished transfer reports its curl error; anything else, a cancel included, reads
    // as canceled.
    if (status == 0) {
        return Error(std::string("http: ") +
                     (finished ? curl_easy_strerror(result) : "request canceled"));
    }
    // Once a head came, the status is the answer even when the body later failed or was canceled.
    return static_cast<int>(status);
}

Error tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    // The time limit covers the name lookup too.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The lookup uses the same deadline, and whatever time it leaves is shared by the connects.
    auto found = lookupWithin(host, port, timeout);
    if (!found) return found.error();
    std::string service = std::to_string(port);
    std::string lastErr = "no address";
    for (const Endpoint& ep : *found) {
        // Non-blocking, so the connect can be bounded by poll with the time left.
        int fd = ::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ep.protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), static_cast<socklen_t>(ep.len));
        if (rc != 0 && errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            // No time left counts as a timeout without polling.
            rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (rc == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                // Writable only means the connect ended; SO_ERROR tells success from refusal.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                if (err) lastErr = std::strerror(err);
            } else {
                lastErr = "i/o timeout";
                rc = -1;
            }
        } else if (rc != 0) {
            lastErr = std::strerror(errno);
        }
        ::close(fd);
        if (rc == 0) return {};
        // One deadline covers every address, so a slow first address leaves less time for the
        // rest.
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // The message names the last address's failure, or "no address" when no socket could be made;
    // service serves only this message.
    return Error("dial tcp " + host + ":" + service + ": " + lastErr);
}

}  // namespace zk::net
