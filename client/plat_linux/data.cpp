// Data locations and device identity.
#include <sys/resource.h>
#include <sys/utsname.h>

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/settings.h"
#include "plat_linux/desktop.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

namespace {

// A delay test keeps a socket open for every node at once: a list of a
// thousand nodes needs more than the usual soft limit of 1,024 open files.
void raiseFileLimit() {
    rlimit r{};
    // Only the soft limit is raised, to the hard limit but no higher than 65536; a failed query or
    // a soft limit already at the hard limit changes nothing.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    // For example, soft 1024 with hard 524288 becomes 65536, and soft 1024 with hard 4096 becomes
    // 4096.
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

LinuxPlatform::LinuxPlatform() : LinuxPlatform(Options{}) {}

// Empty options are filled from the XDG variables, falling back to folders under the home
// directory.
LinuxPlatform::LinuxPlatform(Options o) : opts_(std::move(o)), desktop_(std::make_unique<DesktopLoop>()) {
    if (opts_.exeDir.empty()) opts_.exeDir = files::selfDir();
    if (opts_.dataDir.empty())
        opts_.dataDir = files::join(envOr("XDG_DATA_HOME", home() + "/.local/share"), "zelkor");
    if (opts_.keyFile.empty())
        opts_.keyFile = files::join(envOr("XDG_CONFIG_HOME", home() + "/.config"), "zelkor", "secret.key");
    // Made here so that Device() can write its device-id file into it later.
    files::mkdirAll(opts_.dataDir);
    raiseFileLimit();
}

LinuxPlatform::~LinuxPlatform() = default;

std::string LinuxPlatform::CorePath() { return files::join(opts_.exeDir, opts_.coreName); }

DeviceInfo LinuxPlatform::Device() {
    std::string id = readSmall("/etc/machine-id");
    std::string idFile = files::join(opts_.dataDir, "device-id");
    // Without a machine-id, a stored identifier is used; failing that, a random one is written so
    // later runs get the same one.
    if (id.empty()) id = readSmall(idFile);
    if (id.empty()) {
        id = randHex(16);
        files::writeAtomic(idFile, id);
    }
    // Lower-cased so the same identifier hashes the same whatever its case.
    id = lowerAscii(id);
    DeviceInfo d;
    // The first 16 bytes of the digest, hex-encoded, give the 32 characters that DeviceInfo
    // expects; the prefix keeps the result from being a plain hash of the machine identifier.
    d.HWID = hexEncode(sha256(net::settings().hwidPrefix + id).substr(0, 16));
    d.OS = "Linux";
    utsname u{};
    if (uname(&u) == 0) d.OSVersion = u.release;
    // When either file is missing, trimming removes the joining space; when both are missing, the
    // model falls back to "PC".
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
            // Only a value in double quotes loses its first and last characters; an unquoted value
            // is returned as it is.
            if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "Linux";
}

std::vector<std::string> LinuxPlatform::ReportLines() {
    // One line names the secret store in use; the other says whether the process has
    // CAP_NET_ADMIN, and without it notes that global mode and the kill switch are unavailable.
    std::vector<std::string> lines;
    lines.push_back(secretStoreInUse() == "keyring" ? "密钥存储：系统钥匙环（Secret Service）"
                                                    : "密钥存储：本机密钥文件（未找到系统钥匙环）");
    lines.push_back(hasNetAdmin() ? "网络权限：有（CAP_NET_ADMIN）" : "网络权限：无（CAP_NET_ADMIN），全局模式与断线保护不可用");
    return lines;
}

}  // namespace zk
