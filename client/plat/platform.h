// The boundary between the application core and the operating system. App
// reaches files, secrets, the system proxy, the firewall, scheduled tasks,
// child processes, dialogs and the clipboard only through a Platform.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace zk {

struct DeviceInfo {
    std::string HWID;  // 32 lower-case hex characters, stable per machine
    std::string OS;
    std::string OSVersion;
    std::string Model;
};

// One running program, as the program picker lists it.
struct ProcInfo {
    std::string Name;
    std::string Path;
};

// Operations may block (process stops, system tools, dialogs) and may be
// called from several tasks at once; each implementation guards its own
// state. None is ever called while App's lock is held.
class Platform {
public:
    virtual ~Platform() = default;

    virtual bool Autostart() = 0;
    virtual std::string BrowseExe() = 0;
    virtual Error CopyText(const std::string& text) = 0;
    virtual std::string CorePath() = 0;
    virtual std::string DataDir() = 0;
    virtual void DeleteSecret(const std::string& name) = 0;
    virtual DeviceInfo Device() = 0;
    virtual std::string GeoDir() = 0;
    virtual void KillStrayCores() = 0;
    virtual bool KillSwitchActive() = 0;
    virtual Error KillSwitchEngage(const std::vector<std::string>& programs,
                                   const std::vector<std::string>& remoteAddrs) = 0;
    virtual Error KillSwitchRelease() = 0;
    virtual std::vector<ProcInfo> ListProcesses() = 0;
    virtual Result<std::string> LoadSecret(const std::string& name) = 0;
    virtual std::string OSLabel() = 0;
    virtual void OpenURL(const std::string& url) = 0;
    virtual void PrepareCore(ChildProcess& core) = 0;
    virtual std::vector<std::string> RepairNetwork() = 0;
    virtual Error SaveSecret(const std::string& name, const std::string& data) = 0;
    virtual Error SetAutostart(bool on) = 0;
    virtual Error SetSystemProxy(bool on) = 0;
    virtual void StopCore(ChildProcess& core) = 0;
    virtual bool SystemProxyOurs() = 0;
    virtual bool TunUp() = 0;

    // What the machine lacks for a connection in this mode with the kill
    // switch on or off, as a sentence for the user; asked before a connect
    // starts anything. Where nothing can be missing, nothing is.
    virtual Error ConnectAllowed(bool /*global*/, bool /*killSwitch*/) { return {}; }
    // Lines for the diagnostics report about how this platform works here
    // (where secrets are kept, what privileges it has).
    virtual std::vector<std::string> ReportLines() { return {}; }
};

}  // namespace zk
