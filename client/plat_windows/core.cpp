// Core process control: the core runs with a console of its own that has no
// window; it is stopped with that console's Ctrl+C first, and terminated
// only after a grace period.
#include <windows.h>
#include <tlhelp32.h>

#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {
std::mutex stopMu;  // every graceful stop attaches this process to a console: one at a time
}

void winPlat::PrepareCore(ChildProcess& core) {
    core.hideWindow = true;
    core.creationFlags = CREATE_NO_WINDOW;
}

void winPlat::StopCore(ChildProcess& core) {
    if (core.pid() <= 0) return;
    gracefulStop(static_cast<uint32_t>(core.pid()), 5000);
}

void winPlat::KillStrayCores() {
    for (uint32_t pid : findPids("zelkor-core.exe")) gracefulStop(pid, 4000);
}

std::vector<uint32_t> winPlat::findPids(const std::string& name) {
    std::vector<uint32_t> pids;
    win::UniqueFile snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return pids;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    std::wstring want = win::wide(name);
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        if (CompareStringOrdinal(e.szExeFile, -1, want.c_str(), -1, TRUE) == CSTR_EQUAL)
            pids.push_back(e.th32ProcessID);
    }
    return pids;
}

void winPlat::gracefulStop(uint32_t pid, uint32_t graceMs) {
    std::lock_guard lock(stopMu);
    win::UniqueHandle h(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    if (!h) return;  // gone, or not ours to stop
    if (AttachConsole(pid)) {
        SetConsoleCtrlHandler(nullptr, TRUE);  // we ignore the Ctrl+C we are about to send
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        DWORD waited = WaitForSingleObject(h.get(), graceMs);
        FreeConsole();
        SetConsoleCtrlHandler(nullptr, FALSE);
        if (waited == WAIT_OBJECT_0) return;
    }
    TerminateProcess(h.get(), 0);
    WaitForSingleObject(h.get(), 3000);
}

}  // namespace zk
