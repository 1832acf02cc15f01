// The client of the core's REST controller: readiness, node selection, the
// node in use, delay tests, the TUN switch, reloads and a live reading of
// the traffic rates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "net/net.h"

namespace zk {

class Ctrl {
public:
    // Waits and intervals are the shipped values; tests may shorten them.
    struct Timing {
        std::chrono::milliseconds requestTimeout{10000};
        std::chrono::milliseconds aliveRetry{300};
        std::chrono::milliseconds trafficRetry{2000};
    };

    explicit Ctrl(std::string secret, std::string base = "http://127.0.0.1:19090");
    Ctrl(std::string secret, std::string base, Timing timing);
    ~Ctrl();
    Ctrl(const Ctrl&) = delete;
    Ctrl& operator=(const Ctrl&) = delete;

    const std::string Secret;

    // A stop ends any of these early, as a failure.

    // True once the controller answers within d. Gives up at once when
    // exited fires (the core is gone) or stop is requested; each request
    // is cut to what is left of d.
    bool WaitAlive(std::chrono::milliseconds d, std::stop_token stop = {}, const Signal* exited = nullptr);
    Error Select(const std::string& group, const std::string& member, std::stop_token stop = {});
    // The member in use, or empty. timeout: zero for the usual limit.
    std::string Now(const std::string& group, std::chrono::milliseconds timeout = {}, std::stop_token stop = {});
    // A node's delay in milliseconds, or -1.
    int64_t Delay(const std::string& node, std::stop_token stop = {});
    // The delays of many nodes, all tested at once on the calling task (one
    // event loop, no thread per node); in the order of nodes.
    std::vector<int64_t> Delays(const std::vector<std::string>& nodes, std::stop_token stop = {});
    Error PatchTun(bool enable, std::stop_token stop = {});
    Error Reload(const std::string& file, std::stop_token stop = {});

    void StartTraffic();
    void StopTraffic();
    int64_t up() const { return up_.load(); }
    int64_t down() const { return down_.load(); }

private:
    struct Answer {
        int status = 0;
        std::string body;
    };
    net::Request request(const std::string& method, const std::string& path, const std::string& body,
                         std::chrono::milliseconds timeout) const;
    Result<Answer> do_(const std::string& method, const std::string& path, const std::string& body,
                       std::stop_token stop = {}, std::chrono::milliseconds timeout = {});
    void readTraffic(std::stop_token stop, std::shared_ptr<net::Cancel> cancel);

    std::string base_;
    Timing timing_;
    net::Client client_;
    std::atomic<int64_t> up_{0};
    std::atomic<int64_t> down_{0};

    // Start and stop may come from different tasks (a connect, a disconnect):
    // this lock keeps them from leaving two readers.
    std::mutex trafficMu_;  // guards reader_ and cancel_
    std::jthread reader_;
    std::shared_ptr<net::Cancel> cancel_;
};

}  // namespace zk
