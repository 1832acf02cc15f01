// SHA-256 (OpenSSL on Linux, BCrypt on Windows).
#pragma once

#include <string>
#include <string_view>

namespace zk {

// The 32-byte digest of data.
std::string sha256(std::string_view data);

}  // namespace zk
