#include "plat_linux/linux_platform.h"

#include <dirent.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/unique_any.h"
#include "net/settings.h"

namespace zk {

namespace {

Error notSupported(const char* what) {
    return Error(std::string(what) + ": not supported on this platform", ErrKind::NotSupported);
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string home() { return envOr("HOME", "/tmp"); }

std::string readSmall(const std::string& path) { return trimSpace(files::readAll(path, 65536).valueOr("")); }

using UniqueFd = unique_any<int, ::close, -1>;
using UniqueDir = unique_any<DIR*, ::closedir>;

std::string procFile(int pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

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

constexpr size_t kNonce = 12, kTag = 16;

}  // namespace

LinuxPlatform::LinuxPlatform() : LinuxPlatform(Options{}) {}

LinuxPlatform::LinuxPlatform(Options o) : opts_(std::move(o)) {
    if (opts_.exeDir.empty()) opts_.exeDir = files::selfDir();
    if (opts_.dataDir.empty())
        opts_.dataDir = files::join(envOr("XDG_DATA_HOME", home() + "/.local/share"), "zelkor");
    if (opts_.keyFile.empty())
        opts_.keyFile = files::join(envOr("XDG_CONFIG_HOME", home() + "/.config"), "zelkor", "secret.key");
    files::mkdirAll(opts_.dataDir);
}

std::string LinuxPlatform::CorePath() { return files::join(opts_.exeDir, opts_.coreName); }

Error LinuxPlatform::CopyText(const std::string&) { return notSupported("clipboard"); }

Error LinuxPlatform::KillSwitchEngage(const std::vector<std::string>&, const std::vector<std::string>&) {
    return notSupported("kill switch");
}

Error LinuxPlatform::SetAutostart(bool) { return notSupported("autostart"); }

Error LinuxPlatform::SetSystemProxy(bool) { return notSupported("system proxy"); }

void LinuxPlatform::OpenURL(const std::string& url) { log::line("open", url); }

DeviceInfo LinuxPlatform::Device() {
    std::string id = readSmall("/etc/machine-id");
    std::string idFile = files::join(opts_.dataDir, "device-id");
    if (id.empty()) id = readSmall(idFile);
    if (id.empty()) {
        id = randHex(16);
        files::writeAtomic(idFile, id);
    }
    id = lowerAscii(id);
    DeviceInfo d;
    d.HWID = hexEncode(sha256(net::settings().hwidPrefix + id).substr(0, 16));
    d.OS = "Linux";
    utsname u{};
    if (uname(&u) == 0) d.OSVersion = u.release;
    d.Model = trimSpace(readSmall("/sys/class/dmi/id/sys_vendor") + " " + readSmall("/sys/class/dmi/id/product_name"));
    if (d.Model.empty()) d.Model = "PC";
    return d;
}

std::string LinuxPlatform::OSLabel() {
    std::istringstream in(files::readAll("/etc/os-release", 65536).valueOr(""));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("PRETTY_NAME=")) {
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "Linux";
}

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

void LinuxPlatform::PrepareCore(ChildProcess& core) { core.parentDeathSignal = SIGTERM; }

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

bool LinuxPlatform::TunUp() {
    // Asked through a socket rather than /sys, which shows the namespace it
    // was mounted in, not necessarily ours.
    struct if_nameindex* list = if_nameindex();
    if (!list) return false;
    bool up = false;
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (struct if_nameindex* i = list; sock >= 0 && i->if_index != 0; ++i) {
        if (lowerAscii(i->if_name) != "zelkor") continue;
        ifreq req{};
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", i->if_name);
        if (ioctl(sock, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP)) up = true;
    }
    if (sock >= 0) ::close(sock);
    if_freenameindex(list);
    return up;
}

std::vector<ProcInfo> LinuxPlatform::ListProcesses() {
    std::vector<ProcInfo> out;
    UniqueDir d(opendir("/proc"));
    if (!d) return out;
    uid_t me = getuid();
    std::vector<std::string> seen;
    while (dirent* e = readdir(d.get())) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) continue;  // kernel threads and other users' processes
        std::string status = files::readAll("/proc/" + std::to_string(pid) + "/status", 65536).valueOr("");
        auto uidAt = status.find("\nUid:\t");
        if (uidAt == std::string::npos || std::strtoul(status.c_str() + uidAt + 6, nullptr, 10) != me) continue;
        std::string name = exe.filename().string();
        std::string key = lowerAscii(name);
        if (key == opts_.coreName || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(ProcInfo{name, exe.string()});
    }
    std::sort(out.begin(), out.end(), [](const ProcInfo& a, const ProcInfo& b) { return a.Name < b.Name; });
    return out;
}

// Secrets: AES-256-GCM with a key kept in the user's configuration folder
// (0600), apart from the data folder. It keeps a copied data folder or
// backup from revealing the token; it cannot stop a program that runs as
// the same user, which is the same limit the Windows store has.
Result<std::string> LinuxPlatform::key() {
    std::lock_guard lock(keyMu_);
    auto k = files::readAll(opts_.keyFile, 64);
    if (k && k->size() == 32) return *k;
    files::mkdirAll(files::utf8(files::path(opts_.keyFile).parent_path()));
    std::string fresh = randomBytes(32);
    if (Error err = files::writeAtomic(opts_.keyFile, fresh)) return err;
    return fresh;
}

std::string LinuxPlatform::secretPath(const std::string& name) const {
    std::string safe;
    for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return files::join(opts_.dataDir, safe + ".secret");
}

Error LinuxPlatform::SaveSecret(const std::string& name, const std::string& data) {
    auto k = key();
    if (!k) return k.error();
    std::string nonce = randomBytes(kNonce);
    std::string out = nonce + std::string(data.size() + kTag, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k->data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + kNonce), &len,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + kNonce + len), &len) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + data.size());
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error("secret: encryption failed");
    return files::writeAtomic(secretPath(name), out);
}

Result<std::string> LinuxPlatform::LoadSecret(const std::string& name) {
    auto raw = files::readAll(secretPath(name), 64 << 20);
    if (!raw) return raw.error();
    if (raw->size() < kNonce + kTag) return Error("secret: damaged");
    auto k = key();
    if (!k) return k.error();
    size_t n = raw->size() - kNonce - kTag;
    std::string out(n, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k->data()),
                                 reinterpret_cast<const unsigned char*>(raw->data())) &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(raw->data() + kNonce), static_cast<int>(n)) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, raw->data() + kNonce + n) &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + len), &len) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error("secret: cannot be read");
    return out;
}

void LinuxPlatform::DeleteSecret(const std::string& name) { files::remove(secretPath(name)); }

}  // namespace zk
