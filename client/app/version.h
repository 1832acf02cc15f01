// The client's version, in one place: the log, the state snapshot, the user
// agents, the diagnostics report, the self-test and the update check.
#pragma once

#include <string_view>

namespace zk {
inline constexpr std::string_view clientVersion = "3.0.2";
// The system this build is for, as the diagnostics report names it.
#ifdef _WIN32
inline constexpr std::string_view clientSystem = "Windows";
#else
inline constexpr std::string_view clientSystem = "Linux";
#endif
}
