// Cryptographic random bytes from the operating system, and hex text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zk {

// n random bytes from the system's cryptographic source. Aborts the process
// if the source fails: nothing sensible can go on without it.
std::string randomBytes(size_t n);

// 2n lower-case hexadecimal characters of n random bytes.
std::string randHex(size_t n);

// Lower-case hex of bytes, high digit first.
std::string hexEncode(std::string_view bytes);

}  // namespace zk
