// Network repair and the clean-up at start: undoes whatever the client may
// have left behind that keeps the machine offline.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/log.h"
#include "base/process.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

namespace linux_util {

namespace {

std::string lookPath(const std::string& name) {
    std::istringstream dirs(envOr("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = files::join(dir.empty() ? "." : dir, name);
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

}  // namespace

bool runQuiet(const std::string& name, const std::vector<std::string>& args, int limitMs) {
    std::string exe = lookPath(name);
    if (exe.empty()) return false;
    ChildProcess p;
    p.exe = exe;
    p.args = args;
    if (p.start()) return false;
    if (!p.waitExitFor(std::chrono::milliseconds(limitMs))) {
        log::line(name, "did not finish in time");
        p.sendSignal(SIGKILL);
        p.wait();
        return false;
    }
    return p.wait() == 0;
}

}  // namespace linux_util

std::vector<std::string> LinuxPlatform::RepairNetwork() {
    std::vector<std::string> lines;
    KillStrayCores();
    lines.push_back("已停止残留的核心程序");
    // Engaged, or a table of ours left by an engage whose state file was lost.
    bool engaged = KillSwitchActive();
    Error err = engaged ? KillSwitchRelease() : releaseLeftovers(&engaged);
    if (engaged) lines.push_back(err ? "解除断线保护失败：" + err.text() : "已解除断线保护（恢复防火墙设置）");
    restoreProxy();
    lines.push_back("已恢复系统代理设置");
    // Only systemd-resolved keeps a cache for the whole machine here.
    if (linux_util::runQuiet("resolvectl", {"flush-caches"})) lines.push_back("已清除 DNS 缓存");
    return lines;
}

void LinuxPlatform::StartupCleanup(bool keepKillSwitch) {
    if (KillSwitchActive() && !keepKillSwitch) {
        if (Error err = KillSwitchRelease()) log::line("killswitch release at start:", err);
    }
    if (Error err = releaseLeftovers(nullptr)) log::line("killswitch leftovers:", err);
    if (!KillSwitchActive() && SystemProxyOurs()) restoreProxy();
}

}  // namespace zk
