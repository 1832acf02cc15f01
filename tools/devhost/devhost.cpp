// A developer host: runs a real App on the Linux platform, serves the UI page
// at / over HTTP on loopback and answers POST /rpc/<method> through Handle,
// as the page's fallback transport expects ({"result": ...} or
// {"error": "..."}). It is how the client is looked at in a browser here.
//
// It also speaks the Windows host's script bridge, for a browser that plays
// the web view: GET /bridge.js is the binding script of "hkcall", and
// POST /bridge takes one rpcMessage text and answers with the scripts the
// host would run in the page for it, in order (the bridge's own answer,
// then the call's window.__hkres).
//
//   devhost [--port N] [--data DIR] [--exe-dir DIR] [--service HOST:PORT]
//           [--ca FILE] [--probe HOST:PORT] [--lookup HOST:PORT] [--support HANDLE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "net/settings.h"
#include "plat_linux/linux_platform.h"
#include "rpc/uicall.h"
#include "webview/bridge.h"
#include "ui/ui.h"

using namespace zk;

namespace {

constexpr size_t kMaxRequest = 8 << 20;

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void reply(int fd, int status, const char* type, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                       "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    sendAll(fd, head + body);
}

void serve(int fd, App& app, const std::string& page) {
    std::string req;
    char buf[65536];
    size_t headEnd = std::string::npos;
    while ((headEnd = req.find("\r\n\r\n")) == std::string::npos && req.size() < kMaxRequest) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos) return;
    std::string head = req.substr(0, headEnd);
    std::string method = head.substr(0, head.find(' '));
    size_t p1 = head.find(' ') + 1;
    std::string path = head.substr(p1, head.find(' ', p1) - p1);
    size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
        if (size_t at = head.find(name); at != std::string::npos) length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    if (length > kMaxRequest) return reply(fd, 413, "text/plain", "too large");
    std::string body = req.substr(headEnd + 4);
    while (body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<size_t>(n));
    }
    if (method == "GET" && (path == "/" || path == "/index.html")) return reply(fd, 200, "text/html; charset=utf-8", page);
    if (method == "GET" && path == "/bridge.js")
        return reply(fd, 200, "text/javascript; charset=utf-8", bridge::bindScript("hkcall"));
    if (method == "POST" && path == "/bridge") {
        std::string answer;
        bridge::Bridge br;
        br.bind("hkcall", bridge::bindable(std::function<void(int64_t, std::string, std::string)>(
                              [&](int64_t id, std::string m, std::string params) {
                                  answer = UiCalls::replyScript(id, app.Handle(m, params));
                              })));
        json::OJson scripts = json::OJson::array();
        br.onMessage(body, [&](std::string s) { scripts.push_back(std::move(s)); });
        if (!answer.empty()) scripts.push_back(answer);
        return reply(fd, 200, "application/json; charset=utf-8", json::dump(scripts));
    }
    if (method == "POST" && path.starts_with("/rpc/")) {
        std::string m = path.substr(5);
        json::OJson out;
        try {
            auto r = app.Handle(m, body);
            if (r) out["result"] = *r;
            else out["error"] = r.error().text();
        } catch (const std::exception& e) {
            log::line("rpc panic", m, e.what());
            out["error"] = "内部错误，请重试";
        }
        return reply(fd, 200, "application/json; charset=utf-8", json::dump(out));
    }
    reply(fd, 404, "text/plain", "not found");
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8787;
    LinuxPlatform::Options opts;
    net::BuildSettings s = net::settings();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--port") port = std::atoi(v.c_str());
        else if (a == "--data") opts.dataDir = v;
        else if (a == "--exe-dir") opts.exeDir = v;
        else if (a == "--service") s.serviceHost = v;
        else if (a == "--ca") s.caFile = v;
        else if (a == "--probe") s.probeHost = v;
        else if (a == "--lookup") s.ipLookupHost1 = s.ipLookupHost2 = v;
        else if (a == "--support") s.supportHandle = v, s.supportLink = "https://t.me/" + v;
        else {
            std::fprintf(stderr, "devhost: unknown flag %s\n", a.c_str());
            return 2;
        }
    }
    net::overrideSettings(s);
    signal(SIGPIPE, SIG_IGN);

    LinuxPlatform plat(opts);
    auto app = NewApp(plat);
    std::jthread dog([&](std::stop_token st) { app->Watchdog(st); });
    const std::string page = uiHTML();

    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
        std::perror("devhost: listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("ready http://127.0.0.1:%d/\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, &app, &page] {
            log::guarded("devhost connection", [&] { serve(fd, *app, page); });
            ::close(fd);
        }).detach();
    }
}
