// The Windows platform: data folder and device identity, the DPAPI secret
// store, the system proxy, the firewall kill switch, scheduled tasks, the
// program list and picker, core process control and network repair.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/platform.h"

namespace zk {

inline constexpr const char* kOwnProxy = "127.0.0.1:17890";
inline constexpr const char* kProxyBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// The result of running a system tool.
struct ToolRun {
    Error startErr;      // the tool could not be started
    uint32_t exit = 0;   // its exit status
    std::string output;  // standard output and error together, as written
    bool ok() const { return !startErr && exit == 0; }
};

class winPlat : public Platform {
public:
    winPlat();

    bool Autostart() override;
    std::string BrowseExe() override;
    Error CopyText(const std::string& text) override;
    std::string CorePath() override;
    std::string DataDir() override { return dataDir_; }
    void DeleteSecret(const std::string& name) override;
    DeviceInfo Device() override;
    std::string GeoDir() override { return exeDir_; }
    void KillStrayCores() override;
    bool KillSwitchActive() override;
    Error KillSwitchEngage(const std::vector<std::string>& programs,
                           const std::vector<std::string>& servers) override;
    Error KillSwitchRelease() override;
    std::vector<ProcInfo> ListProcesses() override;
    Result<std::string> LoadSecret(const std::string& name) override;
    std::string OSLabel() override;
    void OpenURL(const std::string& url) override;
    void PrepareCore(ChildProcess& core) override;
    std::vector<std::string> RepairNetwork() override;
    Error SaveSecret(const std::string& name, const std::string& data) override;
    Error SetAutostart(bool on) override;
    Error SetSystemProxy(bool on) override;
    void StopCore(ChildProcess& core) override;
    bool SystemProxyOurs() override;
    bool TunUp() override;

    // Called by the process entry directly.
    void Cleanup();
    void restoreProxy();
    // Without a state file, rules of ours mean the file was lost while
    // engaged: every profile that blocks outbound allows it again and the
    // rules go. found tells whether there were any.
    Error releaseLeftovers(bool* found);
    Error RegisterOpenTask();
    void UnregisterTasks();
    void setOwner(void* hwnd) { ownerHwnd_ = hwnd; }

    // Internals, open for tests.
    std::string secretPath(const std::string& name) const;
    static std::vector<uint32_t> findPids(const std::string& name);
    void gracefulStop(uint32_t pid, uint32_t graceMs);
    Error netsh(const std::vector<std::string>& args);

private:
    Error createTask(const std::string& folder, const std::string& name, bool logonTrigger,
                     const std::string& arguments);

    std::string exeDir_;
    std::string dataDir_;
    std::mutex mu_;       // serialises the kill switch and the autostart cache
    int autostart_ = -1;  // -1 not yet asked, 0 off, 1 on; guarded by mu_
    void* ownerHwnd_ = nullptr;
};

// Pure helpers, open for tests.
std::string osLabelFor(uint32_t major, uint32_t minor, uint32_t build);
std::string xmlEsc(const std::string& s);
// The task document, UTF-16LE with a byte-order mark.
std::string taskXML(const std::string& user, const std::string& exe, bool logonTrigger,
                    const std::string& arguments);
// Runs a tool found on the search path (PATH), window hidden, CREATE_NO_WINDOW,
// one argument per command-line argument; collects its output as UTF-8. A
// tool still running after limit is stopped and the run fails.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
// Text in a Windows code page, and in the console's (OEM) code page, as UTF-8.
std::string fromCodePage(std::string_view bytes, unsigned codePage);
std::string fromConsole(std::string_view bytes);
std::string lookPath(const std::string& name);

}  // namespace zk
