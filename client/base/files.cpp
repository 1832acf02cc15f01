/*
 * Converts between UTF-8 text and std::filesystem paths so the other helpers can take plain UTF-8
 * strings, and builds folder creation, atomic replacement, bounded reads and small file queries on
 * top of that. writeAtomic writes a new sibling file with a random suffix, flushes it to disk and
 * renames it over the target; on any failure it deletes the temporary file and leaves the target
 * as it was. Failures come back as Error values carrying the path and the OS message or code,
 * while exists and size turn errors into false or -1.
 */
#include "base/files.h"

#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/rand.h"

namespace zk::files {

namespace fs = std::filesystem;

// Going through char8_t makes the bytes count as UTF-8 even where the narrow encoding is something
// else, as on Windows.
fs::path path(std::string_view utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string join(std::string_view a, std::string_view b) { return utf8(path(a) / path(b)); }

std::string join(std::string_view a, std::string_view b, std::string_view c) {
    return utf8(path(a) / path(b) / path(c));
}

Error mkdirAll(const std::string& dir) {
    std::error_code ec;
    fs::path p = path(dir);
    // An existing folder returns at once, and its permissions are left alone.
    if (fs::is_directory(p, ec)) return {};
    // Create each missing parent ourselves so each one gets 0700.
    fs::path built;
    for (const auto& part : p) {
        built /= part;
        // A root such as "/" or "C:" is never created; only the parts below it are.
        if (built == built.root_path() || built == built.root_name()) continue;
        if (fs::is_directory(built, ec)) continue;
#ifdef _WIN32
        if (!CreateDirectoryW(built.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return Error("mkdir " + utf8(built) + ": error " + std::to_string(GetLastError()));
#else
        // EEXIST counts as success, so a part that appears between the check and the mkdir does
        // not fail the call.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return Error("mkdir " + utf8(built) + ": " + std::generic_category().message(errno));
#endif
    }
    return {};
}

#ifdef _WIN32

Error writeAtomic(const std::string& target, std::string_view data) {
    fs::path t = path(target);
    fs::path tmp = t;
    // The random suffix keeps two writers of the same target from sharing a temporary file, and
    // CREATE_NEW refuses one that already exists.
    tmp += L".tmp-" + path(randHex(6)).wstring();
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Error("open " + utf8(tmp) + ": error " + std::to_string(GetLastError()));
    bool ok = true;
    size_t off = 0;
    while (ok && off < data.size()) {
        DWORD n = 0;
        // WriteFile takes a DWORD count, so each call writes at most 1 GiB; the n > 0 test ends a
        // loop that would otherwise make no progress.
        DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
        ok = WriteFile(h, data.data() + off, want, &n, nullptr) && n > 0;
        off += n;
    }
    // The data must be flushed before the rename, or a crash could leave the new name pointing at
    // an incomplete file.
    ok = ok && FlushFileBuffers(h);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (ok && !MoveFileExW(tmp.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        err = GetLastError();
    }
    if (!ok) {
        DeleteFileW(tmp.c_str());
        return Error("write " + target + ": error " + std::to_string(err));
    }
    return {};
}

#else

Error writeAtomic(const std::string& target, std::string_view data) {
    std::string tmp = target + ".tmp-" + randHex(6);
    // O_EXCL plus the random name means an existing file is never reused, and 0600 makes it
    // owner-only from the moment it is created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("open " + tmp + ": " + std::generic_category().message(errno));
    int err = 0;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            // A write cut short by a signal is retried.
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // fsync, close and rename run in that order, and only the first error is kept.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return Error("write " + target + ": " + std::generic_category().message(err));
    }
    return {};
}

#endif

Result<std::string> readAll(const std::string& file, uint64_t maxBytes) {
#ifdef _WIN32
    FILE* f = _wfopen(path(file).c_str(), L"rbN");  // N: no child inherits it
#else
    FILE* f = std::fopen(file.c_str(), "rbe");
#endif
    if (!f) return Error("open " + file + ": cannot read");
    std::string out;
    char buf[65536];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        // The check runs before the append, so out never exceeds maxBytes. With maxBytes 100000,
        // the first 65536-byte chunk is kept and the second one (131072 in total) ends the read
        // with an error.
        if (out.size() + n > maxBytes) {
            std::fclose(f);
            return Error("read " + file + ": file too large");
        }
        out.append(buf, n);
    }
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return Error("read " + file + ": I/O error");
    return out;
}

std::string selfExe() {
#ifdef _WIN32
    // 32768 wide characters is the longest extended-length path; if the call fails, n is 0 and the
    // result is empty.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return utf8(fs::path(buf));
#else
    std::error_code ec;
    // On failure read_symlink gives an empty path, so the result is the empty string.
    return utf8(fs::read_symlink("/proc/self/exe", ec));
#endif
}

std::string selfDir() { return utf8(path(selfExe()).parent_path()); }

bool exists(const std::string& file) {
    std::error_code ec;
    return fs::exists(path(file), ec);
}

int64_t size(const std::string& file) {
    std::error_code ec;
    auto n = fs::file_size(path(file), ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

Error remove(const std::string& file) {
    std::error_code ec;
    // Removing a file that does not exist sets no error code, so it succeeds.
    fs::remove(path(file), ec);
    if (ec) return Error("remove " + file + ": " + ec.message());
    return {};
}

}  // namespace zk::files
