// Network repair: undoes whatever the client may have left behind that keeps
// the machine offline.
#include <windows.h>
#include <wininet.h>

#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

std::vector<std::string> winPlat::RepairNetwork() {
    std::vector<std::string> lines;
    KillStrayCores();
    lines.push_back("已停止残留的核心程序");
    // Engaged, or rules of ours left by an engage whose state file was lost.
    bool engaged = KillSwitchActive();
    Error err = engaged ? KillSwitchRelease() : releaseLeftovers(&engaged);
    if (engaged) lines.push_back(err ? "解除断线保护失败：" + err.text() : "已解除断线保护（恢复防火墙设置）");
    restoreProxy();
    if (SystemProxyOurs()) {
        if (auto key = winreg::open(HKEY_CURRENT_USER, winreg::kInternetSettings, KEY_SET_VALUE)) {
            winreg::setDword(key.get(), L"ProxyEnable", 0);
            InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
            InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
        }
    }
    lines.push_back("已恢复系统代理设置");
    runTool("ipconfig", {"/flushdns"});
    lines.push_back("已清除 DNS 缓存");
    return lines;
}

void winPlat::Cleanup() { RepairNetwork(); }

}  // namespace zk
