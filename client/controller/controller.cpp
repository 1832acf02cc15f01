/*
 * Talks to the core's REST controller over HTTP. Every call builds its request through request,
 * which adds the bearer secret, and sends it through do_ on the shared client, where a stop token
 * becomes a cancel that cuts the call short. Delay tests run on a separate client that does not
 * reuse connections and turn every failure into -1. The traffic reader runs on a thread owned by
 * reader_ and cancel_ under trafficMu_ and publishes the latest rates into the atomics up_ and
 * down_. Each StartTraffic ends the previous reader first, so start and stop may be called
 * repeatedly and in any order.
 */
#include "controller/controller.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "mihomocfg/mihomocfg.h"

namespace zk {

namespace {

// Cap on a response body, put on every client built through clientOptions.
constexpr size_t kMaxBody = 2 * 1024 * 1024;
// Longest line accepted from the traffic stream.
constexpr size_t kMaxLine = 64 * 1024;

// A call the core did not answer at all: the user reads the sentence of a
// core that does not start, the transport's own text goes to the log.
Error noAnswer(std::string_view call, const Error& transport) {
    log::line("controller", call, "no answer:", transport);
    return Error("核心程序没有响应，请点「一键诊断」或重启电脑后再试");
}

// The node is escaped as one path segment and the probe URL as a query value, so a name with a
// slash or space stays one segment; timeout=5000 is passed to the core with the test.
std::string delayPath(const std::string& node) {
    return "/proxies/" + net::escapePath(node) + "/delay?timeout=5000&url=" + net::escapeQuery(mihomocfg::probeURL());
}

// A transport failure, a non-200 status, a body without a numeric delay, or a delay of zero or
// less all become -1; {"delay":0} gives -1 and {"delay":142} gives 142.
int64_t delayOf(const Result<net::Response>& r) {
    if (!r || r->status != 200) return -1;
    json::Json j = json::parse(r->body);
    if (!j.is_object() || !j.contains("delay") || !j["delay"].is_number()) return -1;
    int64_t d = json::integer(j, "delay");
    return d > 0 ? d : -1;
}

net::Options clientOptions(std::chrono::milliseconds timeout) {
    net::Options o;
    o.timeout = timeout;
    o.maxBody = kMaxBody;
    return o;
}

}  // namespace

// Delegates with a default Timing: 10 s per request, 300 ms between alive probes, 2 s between
// traffic reconnects.
Ctrl::Ctrl(std::string secret, std::string base) : Ctrl(std::move(secret), std::move(base), Timing{}) {}

Ctrl::Ctrl(std::string secret, std::string base, Timing timing)
    : Secret(std::move(secret)),
      base_(std::move(base)),
      timing_(timing),
      client_(clientOptions(timing.requestTimeout)) {}

// The reader thread uses this object, so it is stopped and joined before any member is destroyed.
Ctrl::~Ctrl() { StopTraffic(); }

// Content-Type and a body are added only for a non-empty body, so GET calls carry no body at all.
net::Request Ctrl::request(const std::string& method, const std::string& path, const std::string& body,
                           std::chrono::milliseconds timeout) const {
    net::Request req;
    req.timeout = timeout;
    req.method = method;
    req.url = base_ + path;
    req.header("Authorization", "Bearer " + Secret);
    if (!body.empty()) {
        req.header("Content-Type", "application/json");
        req.withBody(body);
    }
    return req;
}

Result<Ctrl::Answer> Ctrl::do_(const std::string& method, const std::string& path,
                               const std::string& body, std::stop_token stop,
                               std::chrono::milliseconds timeout) {
    net::Request req = request(method, path, body, timeout);
    net::Cancel cancel;
    // A stop_callback runs at once if the stop was already requested, so the cancel is set before
    // Do starts; it is deregistered when do_ returns, before cancel goes out of scope.
    std::stop_callback onStop(stop, [&cancel] { cancel.cancel(); });
    auto r = client_.Do(req, &cancel);
    // Only a transport failure is an error here; every HTTP status, 4xx and 5xx included, comes
    // back as an Answer for the caller to judge.
    if (!r) return r.error();
    return Answer{r->status, std::move(r->body)};
}

bool Ctrl::WaitAlive(std::chrono::milliseconds d, std::stop_token stop, const Signal* exited) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + d;
    for (;;) {
        if (stop.stop_requested() || (exited && exited->fired())) return false;
        // The ceiling makes a remainder under a millisecond count as 1 ms instead of 0, so 0.4 ms
        // left still allows one more probe.
        auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return false;
        // Each probe gets the smaller of the time left and requestTimeout; with 2500 ms left and
        // the default 10 s, the probe gets 2500 ms.
        auto r = do_("GET", "/version", "", stop, std::min(left, timing_.requestTimeout));
        if (r && r->status == 200) return true;
        // The pause ends early when the core exits or the wait is stopped.
        left = ceil<milliseconds>(deadline - steady_clock::now());
        auto pause = std::min(left, timing_.aliveRetry);
        if (pause.count() <= 0) return false;
        if (exited) exited->waitFor(pause, stop);
        else sleepFor(stop, pause);
    }
}

// Any status of 300 or above becomes a user sentence that carries the code.
Error Ctrl::Select(const std::string& group, const std::string& member, std::stop_token stop) {
    json::OJson body;
    body["name"] = member;
    auto r = do_("PUT", "/proxies/" + net::escapePath(group), json::dump(body), stop);
    if (!r) return noAnswer("select", r.error());
    if (r->status >= 300) return Error("切换失败（" + std::to_string(r->status) + "）");
    return {};
}

// The status is not checked: the body is parsed whatever the code, and the result is what
// json::str finds under "now".
std::string Ctrl::Now(const std::string& group, std::chrono::milliseconds timeout, std::stop_token stop) {
    auto r = do_("GET", "/proxies/" + net::escapePath(group), "", stop, timeout);
    if (!r) return "";
    return json::str(json::parse(r->body), "now");
}

int64_t Ctrl::Delay(const std::string& node, std::stop_token stop) {
    // Delays returns one entry per node, so front exists for the one-element list.
    return Delays({node}, stop).front();
}

std::vector<int64_t> Ctrl::Delays(const std::vector<std::string>& nodes, std::stop_token stop) {
    std::vector<net::Request> reqs;
    reqs.reserve(nodes.size());
    // Each request gets a zero timeout; the run's client carries requestTimeout in its options.
    for (const std::string& node : nodes) reqs.push_back(request("GET", delayPath(node), "", {}));
    net::Cancel cancel;
    std::stop_callback onStop(stop, [&cancel] { cancel.cancel(); });
    // A client of its own: the connections of a run are not kept.
    net::Options o = clientOptions(timing_.requestTimeout);
    o.reuseConnections = false;
    net::Client many(o);
    // Each answer is read as it is handed over and let go: only the delays
    // outlive the run.
    std::vector<int64_t> out(nodes.size(), -1);
    // The callback writes by request index, so out follows the order of nodes whatever order the
    // answers arrive in; an entry whose callback never runs stays -1.
    many.EachOf(std::move(reqs), [&out](size_t i, Result<net::Response>&& r) { out[i] = delayOf(r); }, &cancel);
    return out;
}

Error Ctrl::PatchTun(bool enable, std::stop_token stop) {
    // A status of 300 or above is reported as "code N", without the user sentence that Select and
    // Reload give.
    auto r = do_("PATCH", "/configs", enable ? R"({"tun":{"enable":true}})" : R"({"tun":{"enable":false}})", stop);
    if (!r) return noAnswer("tun", r.error());
    if (r->status >= 300) return Error("code " + std::to_string(r->status));
    return {};
}

Error Ctrl::Reload(const std::string& file, std::stop_token stop) {
    json::OJson body;
    body["path"] = file;
    auto r = do_("PUT", "/configs?force=true", json::dump(body), stop);
    if (!r) return noAnswer("reload", r.error());
    if (r->status >= 300) return Error("重新加载配置失败（" + std::to_string(r->status) + "）");
    return {};
}

// The cancel is fired first so that a reader blocked in a read returns; only then is the thread
// asked to stop and joined, and the counters restart from zero.
void Ctrl::StartTraffic() {
    std::lock_guard lock(trafficMu_);
    if (cancel_) cancel_->cancel();
    if (reader_.joinable()) {
        reader_.request_stop();
        reader_.join();
    }
    up_ = 0;
    down_ = 0;
    cancel_ = std::make_shared<net::Cancel>();
    // The thread holds its own copy of the cancel pointer, so the object stays alive while it runs
    // even after cancel_ is reset or replaced.
    reader_ = std::jthread([this, c = cancel_](std::stop_token st) {
        log::guarded("traffic reader", [&] { readTraffic(st, c); });
    });
}

void Ctrl::StopTraffic() {
    {
        std::lock_guard lock(trafficMu_);
        if (cancel_) cancel_->cancel();
        cancel_.reset();
        if (reader_.joinable()) {
            reader_.request_stop();
            reader_.join();
        }
    }
    // The zeros are written after the join, so no last line from the reader can overwrite them.
    up_ = 0;
    down_ = 0;
}

void Ctrl::readTraffic(std::stop_token stop, std::shared_ptr<net::Cancel> cancel) {
    // A stop ends a blocked read at once through the cancel.
    std::stop_callback onStop(stop, [cancel] { cancel->cancel(); });
    while (!stop.stop_requested()) {
        net::Options o;
        o.timeout = timing_.requestTimeout;  // for the head; the stream itself has none
        // A fresh client for each attempt, so a failed stream leaves no state behind.
        net::Client stream(o);
        net::Request req;
        req.url = base_ + "/traffic";
        req.header("Authorization", "Bearer " + Secret);
        // Lines returns when the stream ends, fails or is cancelled; the rates are then zeroed,
        // and after trafficRetry a new connection is made, unless sleepFor returns false and the
        // reader ends.
        stream.Lines(req, kMaxLine,
                     [this](std::string_view line) {
                         json::Json j = json::parse(line);
                         if (!j.is_object()) return;
                         // Member names match without regard to case; a
                         // line whose figures are not integers is skipped.
                         int64_t up = 0, down = 0;
                         // A missing member stays 0: {"Up":5} sets up to 5 and down to 0.
                         for (auto it = j.begin(); it != j.end(); ++it) {
                             std::string k = lowerAscii(it.key());
                             if (k != "up" && k != "down") continue;
                             // A non-integer figure drops the whole line, keeping the values from
                             // the line before; {"up":1.5,"down":3} changes nothing.
                             if (!it->is_number_integer()) return;
                             (k == "up" ? up : down) = it->get<int64_t>();
                         }
                         // These are two separate atomic stores, so a caller may read up from one
                         // line and down from the previous one.
                         up_ = up;
                         down_ = down;
                     },
                     *cancel);
        // A dead stream must not leave its last rates showing.
        up_ = 0;
        down_ = 0;
        if (!sleepFor(stop, timing_.trafficRetry)) return;
    }
}

}  // namespace zk
