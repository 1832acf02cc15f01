// The Linux platform: data folder and device identity, autostart, the secret store
// (the desktop's keyring, else a key file), the system proxy through
// GSettings, the nftables kill switch, the program list and picker, core
// process control, network repair and the network privileges they need.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plat/platform.h"

namespace zk {

class DesktopLoop;

class LinuxPlatform : public Platform {
public:
    enum class SecretStore {
        Auto,     // the keyring where a Secret Service answers on the session bus, else the key file
        Keyring,  // the Secret Service only
        File,     // the key-file store only
    };

    struct Options {
        std::string dataDir;  // empty: $XDG_DATA_HOME or ~/.local/share, then "zelkor"
        std::string exeDir;   // empty: the folder of the running executable
        std::string keyFile;  // empty: $XDG_CONFIG_HOME or ~/.config, then "zelkor/secret.key"
        std::string coreName = "zelkor-core";
        SecretStore secrets = SecretStore::Auto;
        // false: the system proxy, the firewall and start at logon are left
        // alone, as the developer host does; those operations answer "not
        // supported".
        bool systemChanges = true;
        std::string nftTable = "zelkor_ks";  // the kill switch's table (family inet)
        std::string appId = "com.kestravavpn.Zelkor";  // names the autostart entry and its icon
        std::string autostartDir;  // empty: $XDG_CONFIG_HOME or ~/.config, then "autostart"
        int stopGraceMs = 5000;
        int strayGraceMs = 4000;
        int killWaitMs = 3000;
    };

    LinuxPlatform();
    explicit LinuxPlatform(Options o);
    ~LinuxPlatform() override;

    bool Autostart() override;
    std::string BrowseExe() override;
    Error CopyText(const std::string& text) override;
    std::string CorePath() override;
    std::string DataDir() override { return opts_.dataDir; }
    void DeleteSecret(const std::string& name) override;
    DeviceInfo Device() override;
    std::string GeoDir() override { return opts_.exeDir; }
    void KillStrayCores() override;
    bool KillSwitchActive() override;
    Error KillSwitchEngage(const std::vector<std::string>& programs,
                           const std::vector<std::string>& servers) override;
    Error KillSwitchRelease() override;
    std::vector<ProcInfo> ListProcesses() override;
    Result<std::string> LoadSecret(const std::string& name) override;
    std::string OSLabel() override;
    void OpenURL(const std::string& url) override;
    // The core gets SIGTERM when this process ends, however it ends: a
    // killed client leaves no core running. It gets our network privilege
    // as an ambient capability, so that it can make its TUN device.
    void PrepareCore(ChildProcess& core) override;
    std::vector<std::string> RepairNetwork() override;
    Error SaveSecret(const std::string& name, const std::string& data) override;
    Error SetAutostart(bool on) override;
    Error SetSystemProxy(bool on) override;
    void StopCore(ChildProcess& core) override;
    bool SystemProxyOurs() override;
    bool TunUp() override;
    Error ConnectAllowed(bool global, bool killSwitch) override;
    std::vector<std::string> ReportLines() override;

    // Called by the process entry directly.
    // At start: releases a kill switch left engaged (unless keepKillSwitch:
    // the automatic connect will lift it), removes a table of ours that has
    // no state file, and restores a system proxy left ours.
    void StartupCleanup(bool keepKillSwitch);
    // RepairNetwork without its lines (--cleanup).
    void Cleanup() { RepairNetwork(); }
    void restoreProxy();
    // Without a state file, a table of ours means the file was lost while
    // engaged: the table goes, and the machine has its network back. found
    // tells whether there was one.
    Error releaseLeftovers(bool* found);
    // The desktop's main loop (GTK's, on the default main context) runs:
    // the picker, links and the clipboard are done there from now on.
    // owner is the main window (a GtkWindow*), for the picker. Both are
    // called on the loop's thread; detach before the loop ends, which ends
    // every wait for it.
    void attachDesktop(void* owner);
    void detachDesktop();

    // Pids of running processes whose executable is named name, of this
    // user and in this process's pid and mount namespaces.
    static std::vector<int> findPids(const std::string& name);
    // Whether this process may change the network (CAP_NET_ADMIN in its
    // effective set).
    static bool hasNetAdmin();
    // The store LoadSecret and SaveSecret use: "keyring" or "file".
    std::string secretStoreInUse();

private:
    Result<std::string> key();
    std::string secretPath(const std::string& name) const;
    std::string autostartPath() const;
    Error saveFileSecret(const std::string& name, const std::string& data);
    Result<std::string> loadFileSecret(const std::string& name);
    bool useKeyring();
    // SIGINT, then SIGKILL after the grace period; waits at most killWaitMs
    // more. send signals the process; waitGone(ms) is true once it has exited
    // within ms. The caller holds stopMu_.
    void gracefulStop(int graceMs, const std::function<void(int)>& send,
                      const std::function<bool(int)>& waitGone);
    Error releaseLocked();
    Error dropTable();
    bool tableExists();

    Options opts_;
    std::mutex stopMu_;   // one graceful stop at a time
    std::mutex keyMu_;    // guards key creation
    std::mutex ksMu_;     // serialises the kill switch
    std::mutex proxyMu_;  // serialises the system proxy
    std::mutex storeMu_;  // guards keyring_
    int keyring_ = -1;    // -1 not yet asked, 0 the key file, 1 the keyring; guarded by storeMu_
    std::unique_ptr<DesktopLoop> desktop_;
};

}  // namespace zk
