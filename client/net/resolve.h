// Name lookups with a time limit, for the TCP checks of both backends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include "base/error.h"
#include "net/net.h"

namespace zk::net {

struct Endpoint {
    sockaddr_storage addr{};
    int len = 0;
    int family = 0;
    int protocol = 0;
};

// The stream endpoints of host:port through the system resolver, waiting at
// most timeout for it.
Result<std::vector<Endpoint>> lookupWithin(const std::string& host, int port, std::chrono::milliseconds timeout);


}  // namespace zk::net
