// Files the client writes: whole files with owner-only permission, folders
// with 0700, and atomic replacement so that a crash leaves either the old or
// the new file, never half of one. Paths are UTF-8 texts on every OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zk::files {

// A filesystem path from UTF-8 text, and back.
std::filesystem::path path(std::string_view utf8);
std::string utf8(const std::filesystem::path& p);

// Joins path elements with the platform's separator.
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view a, std::string_view b, std::string_view c);

// Creates the folder and its missing parents with 0700.
Error mkdirAll(const std::string& dir);

// Writes data to a temporary file beside target (0600), flushes it to disk
// and renames it over target.
Error writeAtomic(const std::string& target, std::string_view data);

// Reads a whole file; refuses files larger than maxBytes.
Result<std::string> readAll(const std::string& file, uint64_t maxBytes = UINT64_MAX);

// Full path of the running executable, and its folder.
std::string selfExe();
std::string selfDir();

bool exists(const std::string& file);
// Size of a regular file, or -1.
int64_t size(const std::string& file);
Error remove(const std::string& file);

}  // namespace zk::files
