#include "plat_linux/linux_platform.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/strings.h"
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

bool alive(int pid) {
    // A zombie counts as gone: it has stopped and only waits to be reaped.
    std::string stat = files::readAll("/proc/" + std::to_string(pid) + "/stat", 4096).valueOr("");
    if (stat.empty()) return false;
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool waitGone(int pid, int ms, ChildProcess* child) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (child ? child->exited() : !alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child ? child->exited() : !alive(pid);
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
    std::ifstream in("/etc/os-release");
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
    DIR* d = opendir("/proc");
    if (!d) return pids;
    std::string want = lowerAscii(name);
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) continue;
        std::string base = exe.filename().string();
        // A replaced binary shows as "name (deleted)".
        if (base.ends_with(" (deleted)")) base.resize(base.size() - 10);
        // A script's executable is its interpreter; its command name is the
        // script's file name (cut to 15 characters by the kernel).
        std::string comm = readSmall("/proc/" + std::to_string(pid) + "/comm");
        if (lowerAscii(base) == want || lowerAscii(comm) == want.substr(0, 15)) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

void LinuxPlatform::gracefulStop(int pid, int graceMs, ChildProcess* child) {
    std::lock_guard lock(stopMu_);
    auto send = [&](int sig) {
        if (child) child->sendSignal(sig);
        else ::kill(pid, sig);
    };
    if (child ? child->exited() : !alive(pid)) return;
    send(SIGINT);
    if (waitGone(pid, graceMs, child)) return;
    send(SIGKILL);
    waitGone(pid, opts_.killWaitMs, child);
}

void LinuxPlatform::StopCore(ChildProcess& core) {
    if (core.pid() <= 0) return;
    gracefulStop(static_cast<int>(core.pid()), opts_.stopGraceMs, &core);
}

void LinuxPlatform::KillStrayCores() {
    for (int pid : findPids(opts_.coreName)) gracefulStop(pid, opts_.strayGraceMs, nullptr);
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
    DIR* d = opendir("/proc");
    if (!d) return out;
    uid_t me = getuid();
    std::vector<std::string> seen;
    while (dirent* e = readdir(d)) {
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
    closedir(d);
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
