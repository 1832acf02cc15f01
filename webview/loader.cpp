/*
 * Loads the WebView2 loader DLL from the executable's folder on first need and hands out its
 * exports for the version query and for environment creation. The path, module handle and load
 * error share one mutex. A failed load is remembered and returned again rather than retried. The
 * test hook clears that state, so the next lookup loads from the new path.
 */
#include "webview/loader.h"

#include <cstdio>
#include <mutex>

#include "base/files.h"
#include "base/win.h"
#include "webview/webview2.h"

namespace zk {

namespace {

std::mutex loaderMu;  // guards the four values below
std::string path;
bool pathFixed = false;
HMODULE module = nullptr;
Error loadErr;
bool loadTried = false;

// Caller must hold loaderMu. The path is computed once and then kept.
std::string pathLocked() {
    if (!pathFixed) {
        std::string dir = files::selfDir();
        path = dir.empty() ? std::string("WebView2Loader.dll") : files::join(dir, "WebView2Loader.dll");
        pathFixed = true;
    }
    return path;
}

// The export, or why it can't be had.
Result<FARPROC> exportOf(const char* name) {
    std::lock_guard lock(loaderMu);
    if (!loadTried) {
        // Set before the attempt, so the load is tried only once and loadErr answers every later
        // lookup.
        loadTried = true;
        // Its own dependencies come from its folder and System32 only.
        module = LoadLibraryExW(win::wide(pathLocked()).c_str(), nullptr,
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) loadErr = Error("无法加载 " + pathLocked() + ": " + win::errorText(GetLastError()));
    }
    if (!module) return loadErr;
    FARPROC fn = GetProcAddress(module, name);
    if (!fn) return Error(std::string("WebView2Loader.dll 缺少 ") + name + ": " + win::errorText(GetLastError()));
    return fn;
}

}  // namespace

std::string loaderPath() {
    std::lock_guard lock(loaderMu);
    return pathLocked();
}

namespace wv2 {

bool LoaderMissing() {
    WIN32_FILE_ATTRIBUTE_DATA info;
    return !GetFileAttributesExW(win::wide(loaderPath()).c_str(), GetFileExInfoStandard, &info);
}

Result<std::string> GetInstalledVersion() {
    Result<FARPROC> fn = exportOf("GetAvailableCoreWebView2BrowserVersionString");
    if (!fn) return fn.error();
    LPWSTR version = nullptr;
    HRESULT hr = reinterpret_cast<GetAvailableVersionFn>(reinterpret_cast<void*>(*fn))(nullptr, &version);
    std::string out = version ? win::narrow(version) : std::string();
    if (version) CoTaskMemFree(version);
    if (hr == S_OK) return out;
    // HRESULT_FROM_WIN32 keeps the Win32 code in the low 16 bits, so a file-not-found result means
    // no runtime is installed and yields an empty version, not an error.
    if ((static_cast<uint32_t>(hr) & 0xFFFF) == ERROR_FILE_NOT_FOUND) return std::string();  // not installed
    return Error("GetAvailableCoreWebView2BrowserVersionString HRESULT 0x" + hex08(hr));
}

LoaderCall CreateEnvironment(const std::wstring& userDataFolder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    Result<FARPROC> fn = exportOf("CreateCoreWebView2EnvironmentWithOptions");
    // E_FAIL goes with the error so a caller that checks only the HRESULT still sees a failure.
    if (!fn) return {fn.error(), E_FAIL};
    HRESULT hr = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(*fn))(
        nullptr, userDataFolder.c_str(), nullptr, handler);
    return {Error(), hr};
}

std::string hex08(HRESULT hr, bool upper) {
    char buf[16];
    // Casting through uint32_t keeps a negative failure HRESULT from sign-extending where long is
    // 64 bits.
    std::snprintf(buf, sizeof buf, upper ? "%08lX" : "%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return buf;
}

void setLoaderPathForTest(const std::string& p) {
    std::lock_guard lock(loaderMu);
    if (module) FreeLibrary(module);
    module = nullptr;
    loadTried = false;
    loadErr = Error();
    path = p;
    pathFixed = true;
}

}  // namespace wv2

}  // namespace zk
