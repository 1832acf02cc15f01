// The tunnel's exit address: asked of two public lookup services through
// the core's local proxy port, so the answer is the tunnel's exit and not
// the user's own line.
#pragma once

#include <chrono>
#include <string>

namespace zk::ipcheck {

struct Exit {
    std::string ip;
    std::string geo;  // Chinese country name, or the code as received
};

// Both services in turn, each with its own timeout; empty texts when
// neither answers.
Exit lookupExit(std::chrono::milliseconds timeout = std::chrono::seconds(6));

// The Chinese name of an upper-case two-letter code, or the code itself.
std::string countryName(const std::string& code);

}  // namespace zk::ipcheck
