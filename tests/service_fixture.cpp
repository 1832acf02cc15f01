#include "service_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/process.h"
#include "net/net.h"
#include "net/settings.h"
#include "testutil.h"

namespace zk::test {

namespace {

// Owns the fixture process for the life of the test program.
struct Running {
    std::unique_ptr<ChildProcess> proc;
    // At program exit this stops the self-started server with SIGTERM and waits for it; on Windows
    // start() never launches one.
    ~Running() {
#ifndef _WIN32
        if (proc) {
            proc->sendSignal(SIGTERM);
            proc->wait();
        }
#endif
    }
};

}  // namespace

Service& Service::get() {
    // The lambda runs only on the first call; reset then runs on every call, so each test starts
    // with cleared server state and no routes.
    static Service* s = [] {
        auto* svc = new Service();
        svc->start();
        return svc;
    }();
    s->reset();
    return *s;
}

void Service::start() {
    if (const char* env = std::getenv("ZK_TEST_SERVICE")) {
        // Expects "<https> <http> <untrusted>"; a port the stream cannot read stays 0.
        std::istringstream in(env);
        in >> https_ >> http_ >> rogue_;
    } else {
#ifdef _WIN32
        throw std::runtime_error("ZK_TEST_SERVICE is not set: the test script starts the service");
#else
        // Function-local statics outlive start(); running is built after dir, so at exit the
        // server is stopped before its folder is removed.
        static TempDir dir;
        static Running running;
        certs_ = dir.file("certs");
        auto p = std::make_unique<ChildProcess>();
        p->exe = "/usr/bin/python3";
        p->args = {std::string(ZK_SOURCE_DIR) + "/tests/fixtures/service.py", "--certs", certs_};
        std::string out = dir.file("service.out");
        p->output = OutputFile::create(out);
        if (Error err = p->start()) throw std::runtime_error(err.text());
        running.proc = std::move(p);
        // At most 600 polls of 50 ms, about 30 s; the loop ends once a line starting with ready
        // has supplied a nonzero HTTPS port.
        for (int i = 0; i < 600 && https_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::istringstream in(readFile(out));
            std::string word;
            if (in >> word && word == "ready") in >> https_ >> http_ >> rogue_;
        }
        if (https_ == 0) throw std::runtime_error("service fixture did not start: " + readFile(out));
#endif
    }
    net::BuildSettings s = net::settings();
    s.serviceHost = host();
    s.probeHost = "127.0.0.1:" + std::to_string(http_);
    s.ipLookupHost1 = host();
    s.ipLookupHost2 = host();
    s.supportHandle = "TestSupport";
    // certs_ stays empty when the ports come from the environment, so the CA file setting is then
    // left as it was.
    if (!certs_.empty()) s.caFile = files::join(certs_, "ca.pem");
    net::overrideSettings(s);
}

json::Json Service::control(const std::string& method, const std::string& path,
                            const std::string& body) {
    static net::Client client(net::Options{std::chrono::seconds(10), "", 64 << 20, true});
    net::Request req;
    req.method = method;
    req.url = url(path);
    if (method != "GET") req.withBody(body);
    auto r = client.Do(req);
    if (!r || r->status != 200) throw std::runtime_error("service fixture control failed: " + path);
    return json::parse(r->body);
}

void Service::reset() {
    routes_ = json::Json::object();
    control("POST", "/_test/reset", "{}");
}

void Service::set(const json::Json& patch) { control("POST", "/_test/set", json::dump(patch)); }

void Service::route(const std::string& path, const json::Json& behaviour) {
    // Each call resends every override recorded since the last reset, so earlier routes stay in
    // the patch beside the new one.
    routes_[path] = behaviour;
    json::Json patch;
    patch["routes"] = routes_;
    set(patch);
}

json::Json Service::requests() { return control("GET", "/_test/requests", ""); }

json::Json Service::requestsTo(const std::string& path) {
    json::Json out = json::Json::array();
    for (const auto& r : requests())
        if (json::str(r, "path") == path) out.push_back(r);
    return out;
}

int deadPort() {
#ifdef _WIN32
    static bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
#else
    int s = socket(AF_INET, SOCK_STREAM, 0);
#endif
    // Port 0 in the zeroed address lets the system pick a free loopback port, which getsockname
    // then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
    return port;  // bound, never listened on, now closed
}

}  // namespace zk::test
