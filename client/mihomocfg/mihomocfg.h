// The core's configuration: one document built from the user's settings, the
// controller secret and the node list, plus two helpers over the node list.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"

namespace zk::mihomocfg {

inline constexpr const char* kSelectGroup = "节点选择";
inline constexpr const char* kAutoGroup = "自动选择";
inline constexpr int kMixedPort = 17890;
inline constexpr const char* kController = "127.0.0.1:19090";
inline constexpr const char* kTunDevice = "ZELKOR";

// "http://" + probe host + "/generate_204".
std::string probeURL();

Result<std::string> genConfig(bool tun, bool cnDirect, bool splitOnly,
                              const std::vector<std::string>& apps, const std::string& secret,
                              const std::vector<yaml::Node>& proxies);

// Copies of the records; REALITY nodes get support-x25519mlkem768 and the
// chrome fingerprint. The records given are never changed.
std::vector<yaml::Node> fixReality(const std::vector<yaml::Node>& proxies);

// IP addresses of the node servers: literal addresses as they are, names
// through the system resolver (failures add nothing).
std::vector<std::string> serverIPs(const std::vector<yaml::Node>& proxies);

// The "name" values that are texts, in order.
std::vector<std::string> proxyNames(const std::vector<yaml::Node>& proxies);

}  // namespace zk::mihomocfg
