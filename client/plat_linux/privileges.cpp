// Network privileges. Global mode (the core's TUN device and routes) and the
// kill switch (our nftables table) need CAP_NET_ADMIN. The install step
// tools/grant-caps.sh gives the client that capability as a file
// capability; the client hands it on to the core alone, as an ambient
// capability, so the core file itself carries none and nothing else the
// client starts (a browser, a file manager) gets it.
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "plat_linux/linux_platform.h"

namespace zk {

bool LinuxPlatform::hasNetAdmin() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    return data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32));
}

void LinuxPlatform::PrepareCore(ChildProcess& core) {
    core.parentDeathSignal = SIGTERM;
    // Root has it already; raising it as ambient would change nothing.
    if (geteuid() != 0 && hasNetAdmin()) core.ambientCaps = {CAP_NET_ADMIN};
}

Error LinuxPlatform::ConnectAllowed(bool global, bool killSwitch) {
    if (!opts_.systemChanges || (!global && !killSwitch) || hasNetAdmin()) return {};
    const char* how = "请在终端用管理员权限运行一次安装目录中的 grant-caps.sh（sudo grant-caps.sh），然后重新打开客户端";
    if (global && killSwitch)
        return Error(std::string("全局模式和断线保护需要网络管理权限（CAP_NET_ADMIN），本程序现在没有。") + how +
                     "；或者改用「仅浏览器」模式并关闭断线保护。");
    if (global)
        return Error(std::string("全局模式需要网络管理权限（CAP_NET_ADMIN），本程序现在没有。") + how +
                     "；或者改用「仅浏览器」模式。");
    return Error(std::string("断线保护需要网络管理权限（CAP_NET_ADMIN），本程序现在没有。") + how +
                 "；或者在设置中关闭断线保护。");
}

}  // namespace zk
