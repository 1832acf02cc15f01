// Data locations and device identity.
#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/settings.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {

// RtlGetVersion: ntdll's version call, which (unlike GetVersionEx) is not
// shimmed to an older answer. Declared here; mingw's user-mode headers lack it.
struct OsVersionInfoExW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};
static_assert(sizeof(OsVersionInfoExW) == 284);
using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfoExW*);

OsVersionInfoExW osVersion() {
    OsVersionInfoExW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (fn) fn(&v);
    }
    return v;
}

std::string winVer() {
    OsVersionInfoExW v = osVersion();
    return std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
           std::to_string(v.dwBuildNumber);
}

// One string value from HKEY_LOCAL_MACHINE, always in the 64-bit view.
std::string regStr(const wchar_t* path, const wchar_t* name) {
    auto key = winreg::open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
    if (!key) return "";
    return trimSpace(winreg::str(key.get(), name));
}

// A device-id of at most 64 visible ASCII characters.
bool usableDeviceId(const std::string& id) {
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

winPlat::winPlat() {
    exeDir_ = files::selfDir();
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
    std::string local = n > 0 && n < 32768 ? win::narrow(std::wstring_view(buf, n)) : "";
    dataDir_ = local.empty() ? files::join(exeDir_, "data") : files::join(local, "ZELKOR");
    files::mkdirAll(dataDir_);
}

std::string winPlat::CorePath() { return files::join(exeDir_, "zelkor-core.exe"); }

DeviceInfo winPlat::Device() {
    std::string id = regStr(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    if (id.empty()) {
        std::string file = files::join(dataDir_, "device-id");
        if (auto saved = files::readAll(file, 4096)) id = trimSpace(*saved);
        // Ours are 32 hex characters. An empty, oversized or binary one is
        // damage, not an identity: hashed as it is, an empty file would give
        // every machine that has one the same device.
        if (!usableDeviceId(id)) {
            id = randHex(16);
            files::writeAtomic(file, id);  // kept from now on
        }
    }
    id = lowerAscii(id);
    DeviceInfo d;
    d.HWID = hexEncode(sha256(net::settings().hwidPrefix + id).substr(0, 16));
    d.OS = "Windows";
    d.OSVersion = winVer();
    d.Model = trimSpace(regStr(L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer") + " " +
                   regStr(L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemProductName"));
    if (d.Model.empty()) d.Model = "PC";
    return d;
}

std::string osLabelFor(uint32_t major, uint32_t minor, uint32_t build) {
    std::string edition = major == 10 && build >= 22000 ? "Windows 11"
                          : major < 10                 ? "Windows (旧版本)"
                                                       : "Windows 10";
    return edition + "（" + std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(build) + "）";
}

std::string winPlat::OSLabel() {
    OsVersionInfoExW v = osVersion();
    return osLabelFor(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

}  // namespace zk
