// Small helpers shared by the Linux platform's pieces.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/unique_any.h"

namespace zk::linux_util {

inline Error notSupported(const char* what) {
    return Error(std::string(what) + ": not supported on this platform", ErrKind::NotSupported);
}

inline std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

inline std::string home() { return envOr("HOME", "/tmp"); }

inline std::string readSmall(const std::string& path) {
    return trimSpace(files::readAll(path, 65536).valueOr(""));
}

using UniqueFd = unique_any<int, ::close, -1>;
using UniqueDir = unique_any<DIR*, ::closedir>;

inline std::string procFile(int pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Runs a program found on the search path with the arguments, output
// discarded, for at most limitMs; true when it ran and exited with 0.
bool runQuiet(const std::string& name, const std::vector<std::string>& args, int limitMs = 10000);

}  // namespace zk::linux_util
