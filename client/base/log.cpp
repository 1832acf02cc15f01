#include "base/log.h"

#include "base/clock.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "base/files.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zk::log {

namespace {
std::mutex mu;          // guards out
FILE* out = nullptr;
}  // namespace

bool openFile(const std::string& file, int64_t truncateAbove) {
#ifdef _WIN32
    // N: no child (the core, a tool) inherits the log.
    FILE* f = _wfopen(files::path(file).c_str(), L"abN");
    if (f && _filelengthi64(_fileno(f)) > truncateAbove) {
        std::fclose(f);
        f = _wfopen(files::path(file).c_str(), L"wbN");
    }
#else
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        off_t size = ::lseek(fd, 0, SEEK_END);
        if (size > truncateAbove && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!f && fd >= 0) ::close(fd);
#endif
    std::lock_guard lock(mu);
    if (out) std::fclose(out);
    out = f;
    return f != nullptr;
}

void close() {
    std::lock_guard lock(mu);
    if (out) std::fclose(out);
    out = nullptr;
}

std::string stamp() {
    std::tm tm = localTm(std::time(nullptr));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void writeLine(std::string_view text) {
    std::string s = stamp();
    s += text;
    s += '\n';
    std::lock_guard lock(mu);
    // Until the log file is open (and in the maintenance commands, which
    // never open it) lines go to the standard error stream.
    FILE* to = out ? out : stderr;
    std::fwrite(s.data(), 1, s.size(), to);
    std::fflush(to);
}

}  // namespace zk::log
