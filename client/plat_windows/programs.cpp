// The program list and picker, and the two shell services: opening a web
// address and copying text.
#include <windows.h>
#include <objbase.h>
#include <commdlg.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {

// Names are matched against the lowerU form of each snapshot entry, so every entry here must be
// lower case; a process whose name appears here is skipped however the snapshot cases it.
const std::set<std::string> kHidden{
    "system", "registry", "smss.exe", "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe",
    "lsass.exe", "svchost.exe", "fontdrvhost.exe", "dwm.exe", "conhost.exe", "sihost.exe",
    "taskhostw.exe", "ctfmon.exe", "runtimebroker.exe", "searchhost.exe", "startmenuexperiencehost.exe",
    "textinputhost.exe", "shellexperiencehost.exe", "dllhost.exe", "wmiprvse.exe", "spoolsv.exe",
    "msmpeng.exe", "securityhealthservice.exe", "audiodg.exe", "memory compression", "zelkor.exe",
    "zelkor-core.exe", "msedgewebview2.exe"};

// Folds case in UTF-16 with CharLowerBuffW, so letters outside ASCII are lowered too, then
// converts back to UTF-8; for example "Chrome.EXE" becomes "chrome.exe".
std::string lowerU(const std::string& utf8) {
    std::wstring w = win::wide(utf8);
    CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
    return win::narrow(w);
}

// GetLastError is read here, so this must be called straight after the failing call, before any
// other API call can replace the code; the result reads like "OpenClipboard: error 5".
Error lastError(const char* what) { return Error(std::string(what) + ": error " + std::to_string(GetLastError())); }

// The file dialog and the shell's verbs use the shell's COM objects, which
// need a single-threaded apartment on the calling thread. Our callers are
// UI call tasks without COM; a thread already in the multithreaded
// apartment cannot change, so then the call runs on a thread of its own.
template <class F>
void inSingleThreadedApartment(F&& f) {
    // CoUninitialize runs only when CoInitializeEx succeeded; S_FALSE (already initialised the
    // same way) also counts as success and needs the balancing call.
    struct Com {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ~Com() {
            if (SUCCEEDED(hr)) CoUninitialize();
        }
    };
    {
        Com com;
        // Only RPC_E_CHANGED_MODE moves the work to a new thread; any other result, failures
        // included, runs f here. The first Com is destroyed at the end of this block, before that
        // thread starts.
        if (com.hr != RPC_E_CHANGED_MODE) {
            f();
            return;
        }
    }
    // f is captured by reference; the join keeps f and everything it captured alive until it has
    // returned.
    std::thread([&f] {
        Com com;
        f();
    }).join();
}

}  // namespace

std::vector<ProcInfo> winPlat::ListProcesses() {
    std::vector<std::pair<std::string, ProcInfo>> rows;  // lower-case name, row
    // A failed snapshot gives an empty list rather than an error.
    win::UniqueFile snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return {};
    PROCESSENTRY32W e{};
    // dwSize must be set before Process32FirstW, or the walk fails at once.
    e.dwSize = sizeof e;
    std::set<std::string> listed;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        std::string name = win::narrow(e.szExeFile);
        std::string lower = lowerU(name);
        // Process IDs 0 to 4 are skipped, as are hidden names, names not ending in ".exe", and
        // names already listed. With two chrome.exe processes, only the first one seen gets a row.
        if (e.th32ProcessID <= 4 || kHidden.count(lower) || listed.count(lower) || !lower.ends_with(".exe"))
            continue;
        std::string path;
        // If the process cannot be opened, path stays empty; the Windows-folder test below does
        // not match "", so the row is kept with no path.
        win::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
        if (h) {
            wchar_t buf[1024];
            // n goes in as the buffer size in characters and comes back as the length written,
            // without the terminator.
            DWORD n = 1024;
            if (QueryFullProcessImageNameW(h.get(), 0, buf, &n)) path = win::narrow(std::wstring_view(buf, n));
        }
        if (lowerU(path).starts_with("c:\\windows\\")) continue;
        // The name is marked as listed only after the folder test, so a name first seen under
        // C:\Windows can still be listed from a later copy elsewhere.
        listed.insert(lower);
        rows.emplace_back(lower, ProcInfo{name, path});
    }
    // Sorting on the lower-case key makes the order ignore case.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ProcInfo> out;
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

// Returns the chosen file as UTF-8, or an empty string when the dialog is cancelled or fails.
std::string winPlat::BrowseExe() {
    wchar_t file[1024] = {};
    // The filter is made of description and pattern pairs, and the list ends with an extra null.
    static const wchar_t filter[] = L"程序 (*.exe)\0*.exe\0\0";
    wchar_t dir[32768];
    DWORD n = GetEnvironmentVariableW(L"ProgramFiles", dir, 32768);
    // n is 0 when the variable is unset and at least 32768 when it does not fit; either way an
    // empty folder leaves the starting folder to the dialog.
    if (n == 0 || n >= 32768) dir[0] = 0;
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = static_cast<HWND>(ownerHwnd_);
    ofn.lpstrFilter = filter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = 1024;
    ofn.lpstrInitialDir = dir;
    ofn.lpstrTitle = L"选择要走 VPN 的程序";
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    bool chosen = false;
    inSingleThreadedApartment([&] { chosen = GetOpenFileNameW(&ofn); });
    return chosen ? win::narrow(file) : "";
}

void winPlat::OpenURL(const std::string& url) {
    std::wstring w = win::wide(url);
    // w is still alive when the lambda runs, because inSingleThreadedApartment returns only after
    // f has finished. Any ShellExecuteW failure is ignored.
    inSingleThreadedApartment([&] { ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL); });
}

Error winPlat::CopyText(const std::string& text) {
    std::wstring w = win::wide(text);
    if (!OpenClipboard(static_cast<HWND>(ownerHwnd_))) return lastError("OpenClipboard");
    // Closer closes the clipboard on every return after OpenClipboard has succeeded.
    struct Closer {
        ~Closer() { CloseClipboard(); }
    } closer;
    EmptyClipboard();
    // The size includes the terminating null: "ab" is 3 wchar_t, or 6 bytes.
    size_t bytes = (w.size() + 1) * sizeof(wchar_t);
    // Clipboard data must be a movable global block.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return lastError("GlobalAlloc");
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return Error("GlobalLock failed");
    }
    std::memcpy(p, w.c_str(), bytes);
    GlobalUnlock(block);
    // Once SetClipboardData succeeds, the system owns block, so it is not freed on this path.
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
        Error err = lastError("SetClipboardData");
        GlobalFree(block);  // still ours when the hand-over failed
        return err;
    }
    return {};
}

}  // namespace zk
