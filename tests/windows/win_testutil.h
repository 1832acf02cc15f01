// Helpers shared by the Windows tests: the environment, the test program's
// folder and the stand-in system tools.
#pragma once

#include <windows.h>

#include <string>

#include "base/files.h"
#include "base/win.h"

namespace zk::test {

// Sets a variable of this process's environment; an empty value removes it.
inline void setEnv(const char* name, const std::string& value) {
    SetEnvironmentVariableW(win::wide(name).c_str(), value.empty() ? nullptr : win::wide(value).c_str());
}

inline std::string envVar(const char* name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(win::wide(name).c_str(), buf, 32768);
    return n && n < 32768 ? win::narrow(std::wstring_view(buf, n)) : std::string();
}

// The folder of the test program, where the stand-ins are built.
inline std::string exeDir() { return files::selfDir(); }

// Puts the stand-ins of netsh, schtasks and ipconfig (fakebin beside the
// test program) first on the search path, once per process.
inline void fakeToolsFirst() {
    static const bool done = [] {
        setEnv("PATH", files::join(exeDir(), "fakebin") + ";" + envVar("PATH"));
        return true;
    }();
    (void)done;
}

}  // namespace zk::test
