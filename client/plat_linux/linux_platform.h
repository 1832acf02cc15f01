// The Linux platform: what the tunnel needs on this machine (folders, the
// core process, the TUN check, the secret store, the device identity). The
// Windows-only features answer "not supported" errors, which callers ignore.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "plat/platform.h"

namespace zk {

class LinuxPlatform : public Platform {
public:
    struct Options {
        std::string dataDir;  // empty: $XDG_DATA_HOME or ~/.local/share, then "zelkor"
        std::string exeDir;   // empty: the folder of the running executable
        std::string keyFile;  // empty: $XDG_CONFIG_HOME or ~/.config, then "zelkor/secret.key"
        std::string coreName = "zelkor-core";
        int stopGraceMs = 5000;
        int strayGraceMs = 4000;
        int killWaitMs = 3000;
    };

    LinuxPlatform();
    explicit LinuxPlatform(Options o);

    bool Autostart() override { return false; }
    std::string BrowseExe() override { return ""; }
    Error CopyText(const std::string&) override;
    std::string CorePath() override;
    std::string DataDir() override { return opts_.dataDir; }
    void DeleteSecret(const std::string& name) override;
    DeviceInfo Device() override;
    std::string GeoDir() override { return opts_.exeDir; }
    void KillStrayCores() override;
    bool KillSwitchActive() override { return false; }
    Error KillSwitchEngage(const std::vector<std::string>&, const std::vector<std::string>&) override;
    Error KillSwitchRelease() override { return {}; }
    std::vector<ProcInfo> ListProcesses() override;
    Result<std::string> LoadSecret(const std::string& name) override;
    std::string OSLabel() override;
    void OpenURL(const std::string& url) override;
    // The core gets SIGTERM when this process ends, however it ends: a
    // killed client leaves no core running.
    void PrepareCore(ChildProcess& core) override;
    std::vector<std::string> RepairNetwork() override { return {}; }
    Error SaveSecret(const std::string& name, const std::string& data) override;
    Error SetAutostart(bool) override;
    Error SetSystemProxy(bool) override;
    void StopCore(ChildProcess& core) override;
    bool SystemProxyOurs() override { return false; }
    bool TunUp() override;

    // Pids of running processes whose executable is named name, of this
    // user and in this process's pid and mount namespaces.
    static std::vector<int> findPids(const std::string& name);

private:
    Result<std::string> key();
    std::string secretPath(const std::string& name) const;
    // SIGINT, then SIGKILL after the grace period; waits at most killWaitMs
    // more. send signals the process; waitGone(ms) is true once it has exited
    // within ms. The caller holds stopMu_.
    void gracefulStop(int graceMs, const std::function<void(int)>& send,
                      const std::function<bool(int)>& waitGone);

    Options opts_;
    std::mutex stopMu_;  // one graceful stop at a time
    std::mutex keyMu_;   // guards key creation
};

}  // namespace zk
