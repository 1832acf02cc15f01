// Core process control: the core is our child, stopped with SIGINT and
// killed after a grace period; a core left by an earlier run is found by
// name among our own processes and stopped the same way.
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

namespace {

bool alive(int pid) {
    // A zombie counts as gone: it has stopped and only waits to be reaped.
    std::string stat = files::readAll(procFile(pid, "stat"), 4096).valueOr("");
    if (stat.empty()) return false;
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool waitGone(int pid, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !alive(pid);
}

// A pidfd (Linux 5.3) stays bound to the process it was opened for: a signal
// sent through it never reaches a later process that got the same id.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(int fd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
}

// Waits up to ms for the process to exit; the pidfd turns readable then.
bool pidfdWaitGone(int fd, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Who we are, as far as telling our processes from others goes.
struct Self {
    bool ok = false;
    uid_t uid = 0, euid = 0;
    struct stat pidNs{}, mntNs{};

    Self() {
        uid = getuid();
        euid = geteuid();
        // /proc must number processes as we do; one mounted for another pid
        // namespace would name other processes by our ids.
        std::error_code ec;
        auto me = std::filesystem::read_symlink("/proc/self", ec);
        ok = !ec && me.string() == std::to_string(getpid()) &&
             ::stat("/proc/self/ns/pid", &pidNs) == 0 && ::stat("/proc/self/ns/mnt", &mntNs) == 0;
    }
};

// The start of process pid (clock ticks after boot, which together with the
// id tells one process from a later one with the same id), when it is a
// running process named name (lower case) of our user in our pid and mount
// namespaces. Processes of other users or in containers are not ours to stop,
// whatever they are called.
std::optional<uint64_t> coreStart(int pid, const std::string& name, const Self& self) {
    std::string stat = files::readAll(procFile(pid, "stat"), 4096).valueOr("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the command name, from the state (3rd) on; the start is the 22nd.
    std::istringstream fields(stat.substr(close + 1));
    std::string state, field;
    fields >> state;
    for (int i = 4; i < 22; ++i) fields >> field;
    uint64_t start = 0;
    if (!(fields >> start) || state == "Z") return std::nullopt;

    std::error_code ec;
    auto exe = std::filesystem::read_symlink(procFile(pid, "exe"), ec);
    if (ec) return std::nullopt;
    std::string base = exe.filename().string();
    // A replaced binary shows as "name (deleted)".
    if (base.ends_with(" (deleted)")) base.resize(base.size() - 10);
    // A script's executable is its interpreter; its command name is the
    // script's file name (cut to 15 characters by the kernel).
    std::string comm = readSmall(procFile(pid, "comm"));
    if (lowerAscii(base) != name && lowerAscii(comm) != name.substr(0, 15)) return std::nullopt;

    std::string status = files::readAll(procFile(pid, "status"), 65536).valueOr("");
    auto at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream uids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
    uint64_t ruid = 0, euid = 0;
    if (!(uids >> ruid >> euid) || ruid != self.uid || euid != self.euid) return std::nullopt;

    // Reading another process's namespaces needs the right to trace it; a
    // process we may not look at is not ours either.
    struct stat pidNs{}, mntNs{};
    if (::stat(procFile(pid, "ns/pid").c_str(), &pidNs) != 0 || !sameFile(pidNs, self.pidNs) ||
        ::stat(procFile(pid, "ns/mnt").c_str(), &mntNs) != 0 || !sameFile(mntNs, self.mntNs))
        return std::nullopt;
    return start;
}

struct Found {
    int pid;
    uint64_t start;
};

std::vector<Found> findCores(const std::string& name) {
    std::vector<Found> out;
    Self self;
    if (!self.ok) return out;
    UniqueDir d(opendir("/proc"));
    if (!d) return out;
    std::string want = lowerAscii(name);
    while (dirent* e = readdir(d.get())) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        if (auto start = coreStart(pid, want, self)) out.push_back({pid, *start});
    }
    return out;
}

}  // namespace

std::vector<int> LinuxPlatform::findPids(const std::string& name) {
    std::vector<int> pids;
    for (const Found& f : findCores(name)) pids.push_back(f.pid);
    return pids;
}

void LinuxPlatform::gracefulStop(int graceMs, const std::function<void(int)>& send,
                                 const std::function<bool(int)>& waitGone) {
    if (waitGone(0)) return;
    send(SIGINT);
    if (waitGone(graceMs)) return;
    send(SIGKILL);
    waitGone(opts_.killWaitMs);
}


void LinuxPlatform::StopCore(ChildProcess& core) {
    if (core.pid() <= 0) return;
    std::lock_guard lock(stopMu_);
    // Our own child keeps its id until it is reaped, and sendSignal does not
    // signal once it has been: the id is safe to use here.
    gracefulStop(
        opts_.stopGraceMs, [&](int sig) { core.sendSignal(sig); },
        [&](int ms) { return core.waitExitFor(std::chrono::milliseconds(ms)); });
}

void LinuxPlatform::KillStrayCores() {
    std::string want = lowerAscii(opts_.coreName);
    for (const Found& f : findCores(want)) {
        // Checked and signalled under the stop lock: an earlier stop may
        // have taken seconds, and the process found may be gone by now.
        std::lock_guard lock(stopMu_);
        UniqueFd pidfd(pidfdOpen(f.pid));
        // Before Linux 5.3 there are no pidfds, and some sandboxes refuse
        // them: by id, as well as that goes.
        bool byId = !pidfd && (errno == ENOSYS || errno == EPERM);
        if (!pidfd && !byId) continue;  // gone already
        // The pidfd holds whichever process has the id now. It is the one
        // found when /proc still shows that process (same start) and it is
        // still a core of ours (it may have executed another program since).
        if (coreStart(f.pid, want, Self()) != f.start) continue;
        if (byId) {
            gracefulStop(
                opts_.strayGraceMs, [&](int sig) { ::kill(f.pid, sig); },
                [&](int ms) { return waitGone(f.pid, ms); });
        } else {
            gracefulStop(
                opts_.strayGraceMs, [&](int sig) { pidfdSignal(pidfd.get(), sig); },
                [&](int ms) { return pidfdWaitGone(pidfd.get(), ms); });
        }
    }
}

}  // namespace zk
