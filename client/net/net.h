// HTTP for every client in the program: one overall deadline per request, no
// proxy at all or one fixed HTTP proxy, request headers, HEAD, response
// headers, bodies read whole with a cap or line by line with a cancel that
// ends a blocked read at once. libcurl on Linux, WinHTTP on Windows; both
// trust the system's certificate store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zk::net {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // each name once
    std::string body;
    bool hasBody = false;
    // Zero: the client's own deadline. Otherwise this request's, so a caller
    // with a deadline of its own never waits past it.
    std::chrono::milliseconds timeout{0};

    Request& header(std::string name, std::string value);
    Request& withBody(std::string b);
};

// Response headers: first value of each name; names compared without case.
class Headers {
public:
    void add(std::string_view name, std::string_view value);  // keeps the first
    std::string get(std::string_view name) const;
    void clear() { h_.clear(); }

private:
    std::map<std::string, std::string> h_;  // lower-case name -> first value
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    bool truncated = false;  // the body was longer than the cap
    Error bodyErr;           // reading the body failed after the head arrived
};

struct Options {
    // Covers connecting, TLS, sending, the head and the whole body. Zero: none.
    std::chrono::milliseconds timeout{20000};
    // Empty: no proxy at all, whatever the system or the environment says.
    // Otherwise "http://host:port", the only proxy used.
    std::string proxy;
    size_t maxBody = 1 << 20;  // bytes read of a body; the rest is not read
    bool reuseConnections = true;
};

// Ends a streaming read from another task, at once.
class Cancel {
public:
    void cancel();
    bool canceled() const;
    // The running stream registers how to wake its blocked read; returns
    // false when cancel came first.
    bool arm(std::function<void()> wake);
    void disarm();

private:
    mutable std::mutex mu_;  // guards both fields
    bool canceled_ = false;
    std::function<void()> wake_;
};

class Client {
public:
    explicit Client(Options opts);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the body up to maxBody. An error only when
    // no answer arrived (name, connect, TLS, deadline); any status is an
    // answer, and a body that fails later is marked in bodyErr. A cancel
    // ends the request early with an error.
    Result<Response> Do(const Request& req, Cancel* cancel = nullptr);

    // Sends every request at once and waits for all of them on the calling
    // task: one event loop over non-blocking requests, however many there
    // are, with no thread per request. Each answer or error sits at its
    // request's index, as Do would give it. A cancel ends every request
    // still in flight. Connections are not kept afterwards.
    std::vector<Result<Response>> DoAll(const std::vector<Request>& reqs, Cancel* cancel = nullptr);

    // The same run, for callers that keep only a little of each answer:
    // each(i, answer) gets request i's answer or error when the run ends,
    // in request order, and the answer is gone when it returns. The run
    // takes the requests too, so nothing of it is left afterwards; on Linux
    // its freed pages go back to the system, which they cannot while
    // answers or requests spread over them are alive.
    void EachOf(std::vector<Request> reqs, const std::function<void(size_t, Result<Response>&&)>& each,
                Cancel* cancel = nullptr);

    // Sends the request and hands the body to onLine line by line (without
    // the line break; longer lines are cut at maxLine). Returns the status
    // once the body ends, fails or is canceled; an error only when no
    // answer arrived. The deadline covers the connection and the head
    // only: the body may stream for as long as it lasts. The cancel works
    // from the start, also while the head is awaited.
    Result<int> Lines(const Request& req, size_t maxLine,
                      const std::function<void(std::string_view)>& onLine, Cancel& cancel);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens and closes a TCP connection to host:port through the system
// resolver within timeout.
Error tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// Percent-encoding of one URL path segment (RFC 3986 unreserved kept) and of
// a query value.
std::string escapePath(std::string_view s);
std::string escapeQuery(std::string_view s);

// Windows needs its socket library started before any name lookup; a no-op
// elsewhere. Safe to call from any task, any number of times.
void initSockets();

// True when text is a literal IPv4 or IPv6 address.
bool isIP(std::string_view text);

}  // namespace zk::net
