// Stand-in for netsh, schtasks and ipconfig in the Windows tests (Wine's own
// answer success to anything). Copied under each tool's name; it appends its
// name and arguments to %ZK_FAKE_LOG% (one line, arguments separated by
// U+001F), keeps a copy of a task XML it is given, prints
// %ZK_FAKE_OUT_<TOOL>% (in the console's code page), says whether the
// handle %ZK_FAKE_HANDLE% reached it, waits
// %ZK_FAKE_SLEEP_MS_<TOOL>% and exits with %ZK_FAKE_EXIT_<TOOL>%, or with 1
// when one of its arguments is %ZK_FAKE_FAIL_ARG_<TOOL>%.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <string>

static std::wstring env(const std::wstring& name) {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 4096);
    return n > 0 && n < 4096 ? std::wstring(buf, n) : L"";
}

static std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// netsh's firewall, as far as the kill switch uses it. "advfirewall set
// <profile> firewallpolicy <in>,<out>" writes the profile's default actions
// where Windows keeps them in the registry (unless %ZK_FAKE_FIREWALL_STUCK%
// is set: a policy that netsh accepts and that does not take effect). Rules
// are their names, one a line, in %ZK_FAKE_LOG%.rules; "show rule" and
// "delete rule" fail as netsh does when no rule matches. Returns the exit code.
static int firewall(int argc, wchar_t** argv) {
    auto arg = [&](int i) { return i < argc ? std::wstring(argv[i]) : std::wstring(); };
    if (arg(1) == L"advfirewall" && arg(2) == L"set" && arg(4) == L"firewallpolicy") {
        const wchar_t* key = arg(3) == L"domainprofile"    ? L"DomainProfile"
                             : arg(3) == L"privateprofile" ? L"StandardProfile"
                             : arg(3) == L"publicprofile"  ? L"PublicProfile"
                                                           : nullptr;
        std::wstring policy = arg(5);
        size_t comma = policy.find(L',');
        if (!key || comma == std::wstring::npos) return 1;
        if (!env(L"ZK_FAKE_FIREWALL_STUCK").empty()) return 0;
        std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (path + key).c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return 1;
        DWORD in = policy.substr(0, comma) == L"blockinbound", out = policy.substr(comma + 1) == L"blockoutbound";
        RegSetValueExW(k, L"DefaultInboundAction", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&in), sizeof in);
        RegSetValueExW(k, L"DefaultOutboundAction", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&out), sizeof out);
        RegCloseKey(k);
        std::fputs("Ok.\r\n", stdout);
        return 0;
    }
    if (arg(1) != L"advfirewall" || arg(2) != L"firewall" || arg(4) != L"rule" || arg(5).rfind(L"name=", 0) != 0) return 0;
    std::string name = utf8(arg(5).substr(5));
    std::wstring file = env(L"ZK_FAKE_LOG") + L".rules";
    std::string rules, kept;
    if (FILE* f = _wfopen(file.c_str(), L"rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) rules.append(buf, n);
        std::fclose(f);
    }
    int matching = 0;
    for (size_t at = 0; at < rules.size();) {
        size_t end = std::min(rules.find('\n', at), rules.size());
        std::string rule = rules.substr(at, end - at);
        if (rule == name) ++matching;
        else kept += rule + "\n";
        at = end + 1;
    }
    if (arg(3) == L"add") kept = rules + name + "\n";
    else if (matching == 0) {
        std::fputs("\r\nNo rules match the specified criteria.\r\n", stdout);
        return 1;
    }
    if (arg(3) == L"show") {
        for (int i = 0; i < matching; ++i) std::printf("\r\nRule Name:                            %s\r\n", name.c_str());
        return 0;
    }
    if (FILE* f = _wfopen(file.c_str(), L"wb")) {
        std::fwrite(kept.data(), 1, kept.size(), f);
        std::fclose(f);
    }
    std::fputs("Ok.\r\n", stdout);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    std::wstring self = argv[0];
    size_t slash = self.find_last_of(L"\\/");
    std::wstring tool = self.substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (tool.size() > 4) tool.resize(tool.size() - 4);  // ".exe"
    for (auto& c : tool) c = static_cast<wchar_t>(std::towupper(c));

    std::wstring log = env(L"ZK_FAKE_LOG");
    if (!log.empty()) {
        std::string line = utf8(tool);
        for (int i = 1; i < argc; ++i) line += "\x1f" + utf8(argv[i]);
        line += "\n";
        if (FILE* f = _wfopen(log.c_str(), L"ab")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
        for (int i = 1; i + 1 < argc; ++i)
            if (std::wstring(argv[i]) == L"/xml") CopyFileW(argv[i + 1], (log + L".xml").c_str(), FALSE);
        // Whether %ZK_FAKE_WATCH% existed at this call: one line per call in %ZK_FAKE_LOG%.watch.
        if (std::wstring watch = env(L"ZK_FAKE_WATCH"); !watch.empty()) {
            if (FILE* f = _wfopen((log + L".watch").c_str(), L"ab")) {
                std::fputs(GetFileAttributesW(watch.c_str()) != INVALID_FILE_ATTRIBUTES ? "1\n" : "0\n", f);
                std::fclose(f);
            }
        }
    }
    // Like the real tools: in the console's code page (GBK on Chinese Windows).
    std::wstring text = env(L"ZK_FAKE_OUT_" + tool);
    if (!text.empty()) {
        UINT cp = GetOEMCP();
        int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    // Whether a handle of the caller's (%ZK_FAKE_HANDLE%, its value) came
    // along into this process.
    if (std::wstring h = env(L"ZK_FAKE_HANDLE"); !h.empty()) {
        DWORD flags = 0;
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wcstoui64(h.c_str(), nullptr, 10)));
        std::fputs(GetHandleInformation(handle, &flags) ? "inherited" : "not inherited", stdout);
        std::fflush(stdout);
    }
    // A slow tool: %ZK_FAKE_SLEEP_MS_<TOOL>% before it ends.
    if (std::wstring ms = env(L"ZK_FAKE_SLEEP_MS_" + tool); !ms.empty()) Sleep(static_cast<DWORD>(_wtoi(ms.c_str())));
    std::wstring failArg = env(L"ZK_FAKE_FAIL_ARG_" + tool);
    for (int i = 1; !failArg.empty() && i < argc; ++i)
        if (failArg == argv[i]) return 1;
    std::wstring code = env(L"ZK_FAKE_EXIT_" + tool);
    if (!code.empty()) return _wtoi(code.c_str());
    return tool == L"NETSH" ? firewall(argc, argv) : 0;
}
