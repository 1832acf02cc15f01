// The HTTP layer against the service stand-in over real HTTPS. Runs natively
// (libcurl) and under Wine (WinHTTP).
#include "net/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace zk::net {
namespace {

using test::Service;
using namespace std::chrono_literals;

// Clients here start from this: a 10-second deadline and a body cap of 1 << 20 = 1,048,576 bytes
// unless a test passes others. A 0 ms timeout appears only where a Cancel is meant to end the
// call.
Options opts(std::chrono::milliseconds timeout = 10s, size_t maxBody = 1 << 20) {
    Options o;
    o.timeout = timeout;
    o.maxBody = maxBody;
    return o;
}

// Only the URL is set; tests that need another method, headers or a body change the returned
// Request.
Request get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
}

TEST(Net, RequestHeadersBodyAndResponseHeaders) {
    Service& svc = Service::get();
    svc.route("/echo", {{"status", 201},
                        {"body", "hello"},
                        {"headers", {{"X-Hwid-Limit", "true"}, {"x-other", "1"}}}});
    Client c(opts());
    Request r = get(svc.url("/echo?q=1"));
    r.method = "POST";
    // The same header is set twice in different case. The service seeing "b" shows that the later
    // value replaces the earlier one regardless of case.
    r.header("Content-Type", "application/json").header("X-Test", "a").header("x-test", "b");
    r.withBody(R"({"k":"v"})");
    auto resp = c.Do(r);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "hello");
    EXPECT_EQ(resp->headers.get("x-hwid-limit"), "true");
    EXPECT_EQ(resp->headers.get("X-OTHER"), "1");
    EXPECT_EQ(resp->headers.get("missing"), "");
    EXPECT_FALSE(resp->truncated);

    // The log is looked up by path and query together, and header names in it are read in lower
    // case.
    auto seen = svc.requestsTo("/echo?q=1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::str(seen[0], "method"), "POST");
    EXPECT_EQ(json::str(seen[0], "body"), R"({"k":"v"})");
    EXPECT_EQ(json::str(seen[0]["headers"], "x-test"), "b");
    EXPECT_EQ(json::str(seen[0]["headers"], "content-type"), "application/json");
}

TEST(Net, HeadAndMethods) {
    Service& svc = Service::get();
    Client c(opts());
    for (const char* m : {"HEAD", "PUT", "PATCH", "DELETE"}) {
        Request r = get(svc.url("/generate_204"));
        r.method = m;
        auto resp = c.Do(r);
        ASSERT_TRUE(resp) << m << ": " << resp.error().text();
        EXPECT_EQ(resp->status, 204) << m;
    }
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(json::str(seen[0], "method"), "HEAD");
    EXPECT_EQ(json::str(seen[3], "method"), "DELETE");
}

TEST(Net, BodyIsCutAtTheCap) {
    Service& svc = Service::get();
    // 100 << 20 is 104,857,600 bytes against a cap of 1000: the client keeps exactly the first
    // 1000, sets truncated, and still reports success.
    svc.route("/huge", {{"mode", "huge"}, {"size", 100 << 20}});
    Client c(opts(10s, 1000));
    auto resp = c.Do(get(svc.url("/huge")));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), 1000u);
    EXPECT_TRUE(resp->truncated);
}

TEST(Net, OneDeadlineCoversTheWholeRequest) {
    Service& svc = Service::get();
    svc.route("/hang", {{"mode", "hang"}});
    svc.route("/endless", {{"mode", "endless"}, {"interval", 0.2}, {"chunk", "x"}});
    // With a 1.5 s deadline, /hang sends nothing, while /endless sends its head and then an "x"
    // every 0.2 s. The same deadline must end the first with an error and the second with a
    // partial body and bodyErr set.
    Client c(opts(1500ms));

    auto start = std::chrono::steady_clock::now();
    auto hang = c.Do(get(svc.url("/hang")));
    auto hangTook = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(hang);  // no head: no answer
    start = std::chrono::steady_clock::now();
    auto endless = c.Do(get(svc.url("/endless")));
    auto endlessTook = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(endless);  // the head arrived, then the deadline cut the body
    EXPECT_EQ(endless->status, 200);
    EXPECT_TRUE(endless->bodyErr);
    EXPECT_FALSE(endless->body.empty());
    // Each ends at the deadline: not before it (a failure of another kind),
    // and not when the server gives up (two minutes) or a default timeout of
    // the transport would.
    for (auto took : {hangTook, endlessTook}) {
        // 1400 ms leaves 100 ms of slack under the 1500 ms deadline.
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 10s);
    }
}

TEST(Net, NeverUsesProxiesFromTheEnvironment) {
    Service& svc = Service::get();
    std::string dead = "http://127.0.0.1:" + std::to_string(test::deadPort());
    // Both spellings are set, each pointing at a port nothing listens on, so a client that honored
    // any of them would fail both requests below.
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
#ifdef _WIN32
        _putenv_s(var, dead.c_str());
#else
        setenv(var, dead.c_str(), 1);
#endif
    }
    Client c(opts());
    auto resp = c.Do(get(svc.url("/generate_204")));
    auto plain = c.Do(get("http://127.0.0.1:" + std::to_string(svc.httpPort()) + "/generate_204"));
    // The variables are cleared before the assertions, since a failing ASSERT returns from the
    // test at once and would leave them set for the tests that follow.
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
#ifdef _WIN32
        _putenv_s(var, "");
#else
        unsetenv(var);
#endif
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 204);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->status, 204);
}

TEST(Net, FixedProxyIsTheOnlyWay) {
    Service& svc = Service::get();
    Options o = opts();
    // With the proxy fixed at a dead port, a request that could reach the service directly still
    // fails, so the client does not fall back to a direct connection.
    o.proxy = "http://127.0.0.1:" + std::to_string(test::deadPort());
    Client c(o);
    EXPECT_FALSE(c.Do(get("http://127.0.0.1:" + std::to_string(svc.httpPort()) + "/generate_204")));
}

TEST(Net, RefusesAnUntrustedCertificateAndDeadPorts) {
    Service& svc = Service::get();
    Client c(opts());
    // Four different failures must each come back as an error: a certificate outside the trusted
    // set, a closed port, a host name with a space, and an empty URL.
    EXPECT_FALSE(c.Do(get("https://localhost:" + std::to_string(svc.untrustedPort()) + "/api/health")));
    EXPECT_FALSE(c.Do(get("https://localhost:" + std::to_string(test::deadPort()) + "/")));
    EXPECT_FALSE(c.Do(get("https://bad host name/x")));
    EXPECT_FALSE(c.Do(get("")));
}

TEST(Net, LinesArriveOneByOneAndCancelEndsABlockedRead) {
    Service& svc = Service::get();
    svc.route("/traffic", {{"mode", "endless"}, {"interval", 0.1}, {"chunk", "{\"up\":1}\n"}});
    // The stream sends a line every 0.1 s without end, so only the stopper's cancel, issued once
    // three lines have arrived, ends it.
    Options o = opts(0ms);
    Client c(o);
    Cancel cancel;
    std::atomic<int> lines{0};
    std::thread stopper([&] {
        while (lines.load() < 3) std::this_thread::sleep_for(10ms);
        cancel.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto status = c.Lines(get(svc.url("/traffic")), 64 * 1024,
                          [&](std::string_view line) {
                              // Each line reaches the callback without its trailing newline.
                              EXPECT_EQ(line, "{\"up\":1}");
                              ++lines;
                          },
                          cancel);
    stopper.join();
    ASSERT_TRUE(status) << status.error().text();
    // A stream ended by cancel after its head still reports the head's status, not an error.
    EXPECT_EQ(*status, 200);
    EXPECT_GE(lines.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // A cancel before the start means no request at all.
    Cancel early;
    early.cancel();
    EXPECT_FALSE(c.Lines(get(svc.url("/traffic")), 1024, [](std::string_view) {}, early));
}

TEST(Net, AHeadThatNeverComesEndsByCancelOrDeadline) {
    Service& svc = Service::get();
    svc.route("/silent", {{"mode", "hang"}});
    struct Case {
        const char* name;
        bool stream;
        std::chrono::milliseconds timeout;  // the client's deadline
        bool cancel;                        // canceled from another task after 300 ms
    };
    // A zero timeout pairs with a cancel, and a 1000 ms timeout with none, so each case has
    // exactly one way to end.
    const Case cases[] = {
        {"request, canceled", false, 0ms, true},
        {"request, deadline", false, 1000ms, false},
        {"stream, canceled", true, 0ms, true},
        {"stream, deadline for the head", true, 1000ms, false},
    };
    for (const Case& k : cases) {
        Client c(opts(k.timeout));
        Cancel cancel;
        // launch::async runs the call on its own thread while this one cancels. The lambda
        // captures k, c and cancel by reference, which holds because get() waits for it before the
        // loop moves on.
        auto ended = std::async(std::launch::async, [&] {
            if (k.stream) return static_cast<bool>(c.Lines(get(svc.url("/silent")), 1024, [](std::string_view) {}, cancel));
            return static_cast<bool>(c.Do(get(svc.url("/silent")), &cancel));
        });
        if (k.cancel) {
            std::this_thread::sleep_for(300ms);
            cancel.cancel();
        }
        // Far less than the two minutes the server keeps silent.
        ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << k.name;
        EXPECT_FALSE(ended.get()) << k.name << ": no answer must be an error";
    }
}

TEST(Net, ManyRequestsAtOnceOnOneTask) {
    Service& svc = Service::get();
    svc.route("/slow", {{"status", 201}, {"body", "late"}, {"delay", 1.0}});
    svc.route("/quick", {{"body", "soon"}});
    svc.route("/never", {{"mode", "hang"}});
    Client c(opts(3000ms));
    std::vector<Request> reqs;
    // Twelve live requests plus one with an unsupported scheme, thirteen in all; results come back
    // at the same indexes as the requests.
    for (int i = 0; i < 10; ++i) reqs.push_back(get(svc.url("/slow")));
    reqs.push_back(get(svc.url("/quick")));
    reqs.push_back(get(svc.url("/never")));
    reqs.push_back(get("ftp://127.0.0.1/"));
    auto start = std::chrono::steady_clock::now();
    auto got = c.DoAll(reqs);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), reqs.size());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(got[i]) << i << ": " << got[i].error().text();
        EXPECT_EQ(got[i]->status, 201) << i;
        EXPECT_EQ(got[i]->body, "late") << i;
    }
    ASSERT_TRUE(got[10]) << got[10].error().text();
    EXPECT_EQ(got[10]->body, "soon");
    EXPECT_FALSE(got[11]) << "a head that never comes ends at the deadline";
    EXPECT_FALSE(got[12]) << "only http and https";
    // Ten answers of a second each, all in flight at once: the run ends at
    // the silent one's deadline, far before ten seconds.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 9s);
    EXPECT_TRUE(c.DoAll({}).empty());

    // A cancel from another task ends every request still in flight.
    Client patient(opts(0ms));
    Cancel cancel;
    auto ended = std::async(std::launch::async, [&] {
        return patient.DoAll({get(svc.url("/never")), get(svc.url("/never")), get(svc.url("/quick"))}, &cancel);
    });
    std::this_thread::sleep_for(500ms);
    cancel.cancel();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    auto canceled = ended.get();
    ASSERT_EQ(canceled.size(), 3u);
    EXPECT_FALSE(canceled[0]);
    EXPECT_FALSE(canceled[1]);
    ASSERT_TRUE(canceled[2]) << canceled[2].error().text();
    EXPECT_EQ(canceled[2]->body, "soon");
    // A cancel before the start means no request at all.
    EXPECT_FALSE(patient.DoAll({get(svc.url("/quick"))}, &cancel).front());
}

TEST(Net, EachOfHandsEveryAnswerOverOnceAtItsIndex) {
    Service& svc = Service::get();
    svc.route("/slow", {{"status", 201}, {"body", "late"}, {"delay", 0.3}});
    svc.route("/quick", {{"body", "soon"}});
    Client c(opts(3000ms));
    std::vector<std::string> got;
    std::vector<size_t> order;
    // The slow answer takes 0.3 s while the others fail or answer at once, yet the callback sees
    // indexes 0, 1, 2 in order, each once. An empty list never calls it.
    c.EachOf({get(svc.url("/slow")), get("ftp://127.0.0.1/"), get(svc.url("/quick"))},
             [&](size_t i, Result<Response>&& r) {
                 order.push_back(i);
                 got.push_back(r ? std::to_string(r->status) + " " + r->body : "error");
             });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(got, (std::vector<std::string>{"201 late", "error", "200 soon"}));
    c.EachOf({}, [](size_t, Result<Response>&&) { ADD_FAILURE() << "no request, no answer"; });
}

TEST(Net, AStreamOutlivesTheDeadlineForItsHead) {
    Service& svc = Service::get();
    svc.route("/traffic", {{"mode", "endless"}, {"interval", 0.1}, {"chunk", "{\"up\":1}\n"}});
    // The 500 ms deadline bounds only the wait for the head. Lines must still arrive after 1500
    // ms, three times the deadline, until the cancel at 2500 ms.
    Client c(opts(500ms));
    Cancel cancel;
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> late{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(2500ms);
        cancel.cancel();
    });
    auto status = c.Lines(get(svc.url("/traffic")), 1024,
                          [&](std::string_view) {
                              if (std::chrono::steady_clock::now() - start > 1500ms) late = true;
                          },
                          cancel);
    stopper.join();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(late) << "the stream was cut at the head's deadline";
}

TEST(Net, LongLinesAreCut) {
    Service& svc = Service::get();
    svc.route("/long", {{"body", std::string(100, 'a') + "\nshort\n"}});
    Client c(opts());
    Cancel cancel;
    std::vector<std::string> got;
    // With a limit of 10, the 100-character line comes through as its first 10 characters and the
    // rest up to the newline is dropped; the next line, "short", is intact.
    auto status = c.Lines(get(svc.url("/long")), 10, [&](std::string_view l) { got.emplace_back(l); }, cancel);
    ASSERT_TRUE(status);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(10, 'a'), "short"}));
}

TEST(Net, TcpConnect) {
    Service& svc = Service::get();
    // tcpConnect returns an error value, empty when the connection opens and set when it fails, so
    // only the dead port tests true.
    EXPECT_FALSE(tcpConnect("127.0.0.1", svc.httpPort(), 3s));
    EXPECT_FALSE(tcpConnect("localhost", svc.httpsPort(), 3s));
    EXPECT_TRUE(tcpConnect("127.0.0.1", test::deadPort(), 3s));
}

TEST(Net, Escaping) {
    // escapePath encodes the space and the slash, percent-encodes each UTF-8 byte of non-ASCII
    // text (two characters, six bytes) and keeps the unreserved -, _, . and ~. escapeQuery
    // likewise encodes : and /.
    EXPECT_EQ(escapePath("HK 01/A"), "HK%2001%2FA");
    EXPECT_EQ(escapePath("香港"), "%E9%A6%99%E6%B8%AF");
    EXPECT_EQ(escapePath("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(escapeQuery("http://x/generate_204"), "http%3A%2F%2Fx%2Fgenerate_204");
    EXPECT_TRUE(isIP("1.2.3.4"));
    EXPECT_TRUE(isIP("::1"));
    EXPECT_FALSE(isIP("example.com"));
    // Three dotted parts are not an IPv4 address, so isIP rejects them.
    EXPECT_FALSE(isIP("1.2.3"));
}

}  // namespace
}  // namespace zk::net
