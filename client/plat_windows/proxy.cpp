// The system proxy: WinINet's per-user settings, with the user's own values
// saved in proxy-backup.json while ours are in place.
#include <windows.h>
#include <wininet.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {

// Mirrors the backup file's keys. Saved stays false when there is no file or the key is missing,
// and restoreProxy then only switches the proxy off.
struct proxyBackup {
    bool Saved = false;
    uint32_t Enable = 0;
    std::string Server;
    std::string Override;
    std::string AutoConfigURL;
    bool HadAutoConfig = false;
};

std::string backupPath(const std::string& dataDir) { return files::join(dataDir, "proxy-backup.json"); }

// Tells WinINet the settings changed and has it reload them, so the registry edits take effect.
void inetRefresh() {
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// Both conditions are needed: our server with ProxyEnable at 0 does not count as ours.
bool oursNow(HKEY key) {
    return winreg::num(key, L"ProxyEnable") == 1 && winreg::str(key, L"ProxyServer") == kOwnProxy;
}

}  // namespace

// Switching off restores and always succeeds. Switching on saves the user's values, then writes
// ours.
Error winPlat::SetSystemProxy(bool on) {
    if (!on) {
        restoreProxy();
        return {};
    }
    LONG rc = 0;
    auto key = winreg::open(HKEY_CURRENT_USER, winreg::kInternetSettings, KEY_QUERY_VALUE | KEY_SET_VALUE, &rc);
    if (!key) return Error("open Internet Settings: error " + std::to_string(rc));
    // The backup is skipped while ours is already in place, so switching on twice never replaces
    // the user's saved values with our own.
    if (!oursNow(key.get())) {
        // Saved before the first change, so a crash from here on leaves
        // what the next restore needs. Without it the user's own settings
        // would be lost for good: then nothing changes.
        json::OJson b;
        b["saved"] = true;
        b["enable"] = static_cast<uint32_t>(winreg::num(key.get(), L"ProxyEnable"));
        b["server"] = winreg::str(key.get(), L"ProxyServer");
        b["override"] = winreg::str(key.get(), L"ProxyOverride");
        bool hadAuto = false;
        // hadAuto tells a missing AutoConfigURL apart from an empty one, so restore recreates it
        // only if it existed.
        std::string autoURL = winreg::str(key.get(), L"AutoConfigURL", &hadAuto);
        b["autoconfig"] = hadAuto ? autoURL : "";
        b["had_autoconfig"] = hadAuto;
        if (Error err = files::writeAtomic(backupPath(dataDir_), json::dump(b))) {
            log::line("system proxy: backup not written:", err);
            // This returns before any registry value has been changed.
            return Error("无法保存原有的系统代理设置，未开启系统代理");
        }
    }
    // The server before the switch: a crash in between never switches on
    // a server that the user had left off.
    if (!winreg::setStr(key.get(), L"ProxyServer", kOwnProxy)) {
        log::line("system proxy: ProxyServer not written");
        return Error("无法设置系统代理");
    }
    winreg::setStr(key.get(), L"ProxyOverride", kProxyBypass);
    winreg::del(key.get(), L"AutoConfigURL");
    // ProxyEnable is written last, after the server, bypass list and AutoConfigURL removal are in
    // place.
    winreg::setDword(key.get(), L"ProxyEnable", 1);
    inetRefresh();
    return {};
}

// Acts when the proxy is ours, or when a backup exists and our server is still written while
// switched off. If the key cannot be opened, it returns early and the backup file is kept.
void winPlat::restoreProxy() {
    auto key = winreg::open(HKEY_CURRENT_USER, winreg::kInternetSettings, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key) return;
    HKEY k = key.get();
    std::string server = winreg::str(k, L"ProxyServer");
    bool ours = oursNow(k);
    proxyBackup b;
    // The file is read up to 1 MiB; a missing field keeps its default, so Enable is then 0.
    if (auto text = files::readAll(backupPath(dataDir_), 1 << 20)) {
        json::Json j = json::parse(*text);
        json::readInto(j, "saved", b.Saved);
        int64_t enable = 0;
        json::readInto(j, "enable", enable);
        b.Enable = static_cast<uint32_t>(enable);
        json::readInto(j, "server", b.Server);
        json::readInto(j, "override", b.Override);
        json::readInto(j, "autoconfig", b.AutoConfigURL);
        json::readInto(j, "had_autoconfig", b.HadAutoConfig);
    }
    if (ours || (b.Saved && server == kOwnProxy)) {
        if (b.Saved && b.Enable == 1 && b.Server != kOwnProxy) {
            // Server first, as when switching on.
            winreg::setStr(k, L"ProxyServer", b.Server);
            if (!b.Override.empty()) winreg::setStr(k, L"ProxyOverride", b.Override);
            winreg::setDword(k, L"ProxyEnable", 1);
        } else {
            winreg::setDword(k, L"ProxyEnable", 0);
            // Our own address is never put back as the user's server; with no saved server, the
            // value is deleted.
            if (b.Saved && !b.Server.empty() && b.Server != kOwnProxy) winreg::setStr(k, L"ProxyServer", b.Server);
            else winreg::del(k, L"ProxyServer");
            if (b.Saved && !b.Override.empty()) winreg::setStr(k, L"ProxyOverride", b.Override);
            else winreg::del(k, L"ProxyOverride");
        }
        // AutoConfigURL is put back whenever it existed before, even if empty.
        if (b.Saved && b.HadAutoConfig) winreg::setStr(k, L"AutoConfigURL", b.AutoConfigURL);
        inetRefresh();
    }
    // The backup is removed whether or not anything was restored, so the next switch-on saves
    // afresh.
    files::remove(backupPath(dataDir_));
}

// False when the key cannot be opened.
bool winPlat::SystemProxyOurs() {
    auto key = winreg::open(HKEY_CURRENT_USER, winreg::kInternetSettings, KEY_QUERY_VALUE);
    return key && oursNow(key.get());
}

}  // namespace zk
