// A developer host: runs a real App on the Linux platform, serves the UI page
// over HTTP on loopback and answers POST .../rpc/<method> through Handle, as
// the page's fallback transport expects ({"result": ...} or {"error": "..."}).
// It is how the client is looked at in a browser here; it is a developer
// tool, not part of the product.
//
// It also speaks the Windows host's script bridge, for a browser that plays
// the web view: GET .../bridge.js is the binding script of "hkcall", and
// POST .../bridge takes one rpcMessage text and answers with the scripts the
// host would run in the page for it, in order (the bridge's own answer,
// then the call's window.__hkres).
//
// Every other page the user's browser shows can reach a loopback port too.
// So every request must name this host as 127.0.0.1:<port> or
// localhost:<port> (a rebound DNS name is refused), carry no Origin but the
// host's own, and ask under the path of a random token drawn at each start
// (printed as the page's address, so only whoever reads it can call); every
// POST must be application/json, which a page of another origin cannot send
// without a preflight, and preflights are refused.
//
// When the host dies, however it dies, the core it started gets SIGTERM:
// the Linux platform starts the core with a parent-death signal.
//
//   devhost [--port N] [--data DIR] [--exe-dir DIR] [--service HOST:PORT]
//           [--ca FILE] [--probe HOST:PORT] [--lookup HOST:PORT] [--support HANDLE]
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/log.h"
#include "base/rand.h"
#include "base/strings.h"
#include "net/settings.h"
#include "plat_linux/linux_platform.h"
#include "rpc/uicall.h"
#include "ui/ui.h"
#include "webview/bridge.h"

using namespace zk;

namespace {

constexpr size_t kMaxRequest = 8 << 20;
// Connections are served by a fixed pool: a connection that sends nothing
// holds a worker for the read timeout at most, and more of them only wait.
constexpr size_t kWorkers = 8;
constexpr time_t kReadTimeoutSec = 2;
constexpr time_t kKeepAliveSec = 2;

// The page calls fetch('/rpc/' + method) with a text body; under this host
// those calls go below the token and say they carry JSON.
std::string pageWithToken(const std::string& token) {
    std::string shim = R"(<script>(function () {
  const base = '/TOKEN';
  const plain = window.fetch.bind(window);
  window.fetch = function (url, init) {
    if (typeof url === 'string' && url.startsWith('/rpc/')) {
      const headers = Object.assign({}, init && init.headers, { 'Content-Type': 'application/json' });
      return plain(base + url, Object.assign({}, init, { headers }));
    }
    return plain(url, init);
  };
})();</script>
)";
    shim.replace(shim.find("TOKEN"), 5, token);
    std::string page = uiHTML();
    size_t head = page.find("</head>");
    page.insert(head == std::string::npos ? 0 : head, shim);
    return page;
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool isJson(const std::string& contentType) {
    std::string type = lowerAscii(trimSpace(contentType.substr(0, contentType.find(';'))));
    return type == "application/json";
}

void refuse(httplib::Response& res, int status, const char* why) {
    res.status = status;
    res.set_content(why, "text/plain; charset=utf-8");
}

class Host {
public:
    Host(App& app, int port, std::string token)
        : app_(app), port_(port), token_(std::move(token)), page_(pageWithToken(token_)) {}

    // The checks every request passes before it is routed.
    httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) const {
        using R = httplib::Server::HandlerResponse;
        auto no = [&](int status, const char* why) {
            refuse(res, status, why);
            return R::Handled;
        };
        std::string host = req.get_header_value("Host");
        std::string p = ":" + std::to_string(port_);
        if (host != "127.0.0.1" + p && host != "localhost" + p) return no(403, "unknown host\n");
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
            return no(403, "foreign origin\n");
        std::string_view path = req.path;
        std::string_view want = token_;
        if (path.size() < want.size() + 2 || path[0] != '/' || !sameText(path.substr(1, want.size()), want) ||
            path[want.size() + 1] != '/')
            return no(403, "open the address the developer host printed\n");
        if (req.method != "GET" && req.method != "POST") return no(405, "method not allowed\n");
        if (req.method == "POST" && !isJson(req.get_header_value("Content-Type")))
            return no(415, "application/json only\n");
        return R::Unhandled;
    }

    void route(httplib::Server& s) {
        const std::string base = "/" + token_;
        auto page = [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(page_, "text/html; charset=utf-8");
        };
        s.Get(base + "/", page);
        s.Get(base + "/index.html", page);
        s.Get(base + "/bridge.js", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(bridge::bindScript("hkcall"), "text/javascript; charset=utf-8");
        });
        s.Post(base + "/bridge", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(bridgeCall(req.body), "application/json; charset=utf-8");
        });
        s.Post(base + "/rpc/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(rpcCall(req.matches[1], req.body), "application/json; charset=utf-8");
        });
    }

private:
    std::string bridgeCall(const std::string& body) {
        std::string answer;
        bridge::Bridge br;
        br.bind("hkcall", bridge::bindable(std::function<void(int64_t, std::string, std::string)>(
                              [&](int64_t id, std::string m, std::string params) {
                                  answer = UiCalls::replyScript(id, app_.Handle(m, params));
                              })));
        json::OJson scripts = json::OJson::array();
        br.onMessage(body, [&](std::string s) { scripts.push_back(std::move(s)); });
        if (!answer.empty()) scripts.push_back(answer);
        return json::dump(scripts);
    }

    std::string rpcCall(const std::string& method, const std::string& body) {
        json::OJson out;
        try {
            auto r = app_.Handle(method, body);
            if (r) out["result"] = *r;
            else out["error"] = r.error().text();
        } catch (const std::exception& e) {
            log::line("rpc panic", method, e.what());
            out["error"] = "内部错误，请重试";
        }
        return json::dump(out);
    }

    App& app_;
    int port_;
    std::string token_;
    std::string page_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 8787;
    LinuxPlatform::Options opts;
    // A page in a browser tab for developing it: the machine's proxy and
    // firewall stay as they are.
    opts.systemChanges = false;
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

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_read_timeout(kReadTimeoutSec, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(kKeepAliveSec);
    server.set_payload_max_length(kMaxRequest);
    server.set_default_headers({{"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}});
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                    std::exception_ptr ep) {
        log::guarded("devhost request", [&] { std::rethrow_exception(ep); });
        log::line("devhost request failed:", req.method, req.path);
        refuse(res, 500, "internal error\n");
    });
    if (port == 0) port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) {
        std::perror("devhost: listen");
        return 1;
    }
    const std::string token = randHex(16);
    Host host(*app, port, token);
    server.set_pre_routing_handler(
        [&host](const httplib::Request& req, httplib::Response& res) { return host.check(req, res); });
    host.route(server);

    std::printf("ready http://127.0.0.1:%d/%s/\n", port, token.c_str());
    std::fflush(stdout);
    server.listen_after_bind();
    return 1;
}
