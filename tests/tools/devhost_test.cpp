// The developer host as a browser's other pages and a rebound DNS name see
// it: the real devhost program with a real App, against the service and core
// stand-ins, spoken to over raw HTTP so that every header is exactly what a
// hostile page or a rebinding attacker would send. Runs in namespaces of its
// own (see tests/CMakeLists.txt): a connect starts the core stand-in on the
// core's fixed ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/core_fixture.h"
#include "net/settings.h"
#include "service_fixture.h"

namespace zk {
namespace {

using test::CoreWorld;
using test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// Sends one request as given and reads the answer until the host closes.
Reply roundTrip(int port, const std::string& request) {
    Reply r;
    int fd = connectTo(port);
    if (fd < 0) return r;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t end = all.find("\r\n\r\n");
    if (all.starts_with("HTTP/1.1 ") && end != std::string::npos) {
        r.status = std::atoi(all.c_str() + 9);
        r.head = all.substr(0, end);
        r.body = all.substr(end + 4);
    }
    return r;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string request(const std::string& method, const std::string& path, const Headers& headers,
                    const std::string& body = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "Connection: close\r\n\r\n" + body;
}

int threadsOf(int pid) {
    std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Gone, or a zombie: in this pid namespace nobody reaps an orphan.
bool ended(int pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// devhost with a data folder in browser mode, the core stand-in beside
// geodata as its exe folder, and the service stand-in.
class DevHost {
public:
    explicit DevHost(const std::string& subscription) {
        std::string bin = dir_.file("bin");
        fs::create_directories(bin);
        fs::copy_file(std::string(ZK_SOURCE_DIR) + "/tests/fixtures/core.py", bin + "/zelkor-core");
        fs::permissions(bin + "/zelkor-core", fs::perms::owner_all);
        test::writeFile(bin + "/geoip.dat", "geoip");
        test::writeFile(bin + "/geosite.dat", "geosite");
        fs::create_directories(dir_.file("data"));
        test::writeFile(dir_.file("data/settings.json"), R"({"mode": "browser"})");
        test::Service::get().set({{"subscription", subscription}});
        const net::BuildSettings& s = net::settings();
        ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        proc_.exe = ZK_DEVHOST;
        proc_.args = {"--port", "0", "--data", dir_.file("data"), "--exe-dir", bin,
                      "--service", s.serviceHost, "--ca", s.caFile, "--probe", s.probeHost,
                      "--lookup", s.ipLookupHost1};
        proc_.output = OutputFile::create(dir_.file("out"));
        if (Error err = proc_.start()) throw std::runtime_error(err.text());
        reaper_ = std::jthread([this] { proc_.wait(); });
        // "ready http://127.0.0.1:<port>/<token>/"
        CoreWorld::eventually([&] {
            std::istringstream in(test::readFile(dir_.file("out")));
            std::string word, url;
            if (!(in >> word >> url) || word != "ready") return false;
            port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
            base_ = url.substr(url.find('/', 7));
            return true;
        }, 20);
        if (port_ == 0)
            throw std::runtime_error("devhost did not start: " + test::readFile(dir_.file("out")));
    }
    ~DevHost() {
        proc_.sendSignal(SIGKILL);
        reaper_.join();
    }

    int port() const { return port_; }
    int pid() const { return static_cast<int>(proc_.pid()); }
    ChildProcess& proc() { return proc_; }
    const std::string& base() const { return base_; }  // "/<token>/"
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    Headers good() const {
        return {{"Host", host()}, {"Origin", "http://" + host()}, {"Content-Type", "application/json"}};
    }
    // A call as the page makes it; the result member of the answer.
    json::Json call(const std::string& method, const std::string& params = "{}") {
        Reply r = roundTrip(port_, request("POST", base_ + "rpc/" + method, good(), params));
        return json::parse(r.body)["result"];
    }

private:
    TempDir dir_;
    ChildProcess proc_;
    std::jthread reaper_;
    int port_ = 0;
    std::string base_;
};

const std::string kLogin = R"({"email": "user@example.com", "password": "correct horse"})";

TEST(DevHost, RefusesCallsFromOtherPagesAndOtherHostNames) {
    DevHost h("proxies:\n- {name: a, type: socks5, server: 127.0.0.1, port: 1}\n");
    const std::string p = std::to_string(h.port());
    const std::string own = "http://" + h.host();
    auto with = [&](Headers hs, const std::string& name, const std::string& value) {
        std::erase_if(hs, [&](const auto& kv) { return kv.first == name; });
        if (!value.empty()) hs.emplace_back(name, value);
        return hs;
    };
    const Headers good = h.good();
    const Headers noOrigin = with(good, "Origin", "");
    const Headers preflight = with(good, "Access-Control-Request-Method", "POST");
    const std::string rpc = h.base() + "rpc/login";
    struct Case {
        const char* name;
        std::string method, path;
        Headers headers;
        int want;
    } cases[] = {
        {"another page's origin", "POST", rpc, with(good, "Origin", "http://evil.example"), 403},
        {"a sandboxed page (null origin)", "POST", rpc, with(good, "Origin", "null"), 403},
        {"the other loopback name as origin", "POST", rpc, with(good, "Origin", "http://localhost:" + p), 403},
        {"another port as origin", "POST", rpc, with(good, "Origin", own + "1"), 403},
        {"a rebound DNS name", "POST", rpc, with(noOrigin, "Host", "evil.example:" + p), 403},
        {"a host without its port", "POST", rpc, with(noOrigin, "Host", "127.0.0.1"), 403},
        {"no host", "POST", rpc, with(noOrigin, "Host", ""), 403},
        {"no token", "POST", "/rpc/login", good, 403},
        {"another token", "POST", "/0123456789abcdef0123456789abcdef/rpc/login", good, 403},
        {"the token without its slash", "POST", h.base().substr(0, h.base().size() - 1) + "rpc/login", good, 403},
        {"a text body (no preflight)", "POST", rpc, with(good, "Content-Type", "text/plain"), 415},
        {"a form body", "POST", rpc, with(good, "Content-Type", "application/x-www-form-urlencoded"), 415},
        {"no content type", "POST", rpc, with(good, "Content-Type", ""), 415},
        {"the bridge from another page", "POST", h.base() + "bridge", with(good, "Origin", "http://evil.example"),
         403},
        {"a preflight", "OPTIONS", rpc, with(preflight, "Origin", "http://evil.example"), 403},
        {"a preflight from its own origin", "OPTIONS", rpc, preflight, 405},
        {"the page without the token", "GET", "/", {{"Host", h.host()}}, 403},
        {"the page under a rebound name", "GET", h.base(), {{"Host", "evil.example:" + p}}, 403},
        {"the bridge script under a rebound name", "GET", h.base() + "bridge.js", {{"Host", "evil.example:" + p}},
         403},
    };
    const std::string bridged =
        R"({"id":1,"method":"hkcall","params":[1,"login",)" + json::dump(json::Json(kLogin)) + "]}";
    for (const Case& c : cases) {
        std::string body = c.method != "POST" ? "" : c.path.ends_with("bridge") ? bridged : kLogin;
        Reply r = roundTrip(h.port(), request(c.method, c.path, c.headers, body));
        EXPECT_EQ(r.status, c.want) << c.name << ": " << r.head;
        EXPECT_EQ(lowerAscii(r.head).find("access-control-allow"), std::string::npos) << c.name << ": " << r.head;
        EXPECT_EQ(h.call("state")["loggedIn"], false) << c.name << ": the login went through";
    }

    // The same calls as the page makes them work, under either loopback name.
    EXPECT_EQ(roundTrip(h.port(), request("GET", h.base(), {{"Host", "localhost:" + p}})).status, 200);
    Reply script = roundTrip(h.port(), request("GET", h.base() + "bridge.js", {{"Host", h.host()}}));
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.body.find("hkcall"), std::string::npos);
    Reply page = roundTrip(h.port(), request("GET", h.base(), {{"Host", h.host()}}));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("'" + h.base().substr(0, h.base().size() - 1) + "'"), std::string::npos)
        << "the page's calls carry the token";
    EXPECT_EQ(h.call("login", kLogin), true);
    EXPECT_EQ(h.call("state")["loggedIn"], true);
}

// Connections that send half a request and then nothing hold no thread of
// their own and are closed after the read timeout; the host answers calls
// again once they are gone.
TEST(DevHost, IdleConnectionsAreBoundedAndTimedOut) {
    DevHost h("proxies:\n- {name: a, type: socks5, server: 127.0.0.1, port: 1}\n");
    int before = threadsOf(h.pid());
    const std::string half = "POST " + h.base() + "rpc/state HTTP/1.1\r\nHost: " + h.host() + "\r\n";
    std::vector<int> idle;
    for (int i = 0; i < 48; ++i) {
        int fd = connectTo(h.port());
        ASSERT_GE(fd, 0);
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    int during = threadsOf(h.pid());
    EXPECT_LT(during, before + 16) << "threads before: " << before;
    // Each is answered and closed by the host (recv sees the end) well
    // within the sockets' own 30 s receive timeout.
    int closed = 0;
    for (int fd : idle) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        if (n == 0) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, 48) << "idle connections the host never closed";
    EXPECT_EQ(h.call("state")["loggedIn"], false);
}

// A host that is killed takes the core it started with it: the core gets
// SIGTERM from the kernel when its parent process ends.
TEST(DevHost, KilledHostLeavesNoCore) {
    test::Upstream up;
    DevHost h("proxies:\n- {name: a, type: socks5, server: 127.0.0.1, port: " + std::to_string(up.port()) +
              "}\n");
    ASSERT_EQ(h.call("login", kLogin), true);
    ASSERT_EQ(h.call("connect"), true);
    ASSERT_TRUE(CoreWorld::eventually([&] { return h.call("state")["state"] == "on"; }, 30));
    auto cores = LinuxPlatform::findPids("zelkor-core");
    ASSERT_EQ(cores.size(), 1u);
    int core = cores[0];
    ASSERT_FALSE(ended(core));

    h.proc().sendSignal(SIGKILL);
    EXPECT_TRUE(CoreWorld::eventually([&] { return ended(core); }, 10)) << "the core outlived its host";
    if (!ended(core)) ::kill(core, SIGKILL);
}

}  // namespace
}  // namespace zk
