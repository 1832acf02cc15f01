// The service stand-in (tests/fixtures/service.py) for tests: a real HTTPS
// server on loopback with a test CA. One server per test program, started on
// first use (or, under Wine, started by the test script and named by the
// environment: ZK_TEST_SERVICE="<https port> <http port> <untrusted port>").
#pragma once

#include <string>

#include "base/json.h"

namespace zk::test {

class Service {
public:
    // Starts the server if needed, resets its state and points the build
    // settings' service, probe and lookup hosts at it.
    static Service& get();

    int httpsPort() const { return https_; }
    int httpPort() const { return http_; }
    int untrustedPort() const { return rogue_; }
    std::string host() const { return "localhost:" + std::to_string(https_); }
    std::string url(const std::string& path) const { return "https://" + host() + path; }

    void reset();
    // Merges into the server's state (see the fixture's DEFAULT_STATE).
    void set(const json::Json& patch);
    // Overrides one path: {"status":..,"body":..,"headers":{..},"mode":..}.
    void route(const std::string& path, const json::Json& behaviour);
    json::Json requests();
    // The requests received for one path (query included), in order.
    json::Json requestsTo(const std::string& path);

private:
    Service() = default;
    void start();
    json::Json control(const std::string& method, const std::string& path, const std::string& body);

    int https_ = 0, http_ = 0, rogue_ = 0;
    json::Json routes_ = json::Json::object();
    std::string certs_;
};

// A port on loopback where nothing listens.
int deadPort();

}  // namespace zk::test
