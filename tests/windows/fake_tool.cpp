// Stand-in for netsh, schtasks and ipconfig in the Windows tests (Wine's own
// answer success to anything). Copied under each tool's name; it appends its
// name and arguments to %ZK_FAKE_LOG% (one line, arguments separated by
// U+001F), keeps a copy of a task XML it is given, prints
// %ZK_FAKE_OUT_<TOOL>% (in the console's code page), says whether the
// handle %ZK_FAKE_HANDLE% reached it, waits
// %ZK_FAKE_SLEEP_MS_<TOOL>% and exits with %ZK_FAKE_EXIT_<TOOL>%, or with 1
// when one of its arguments is %ZK_FAKE_FAIL_ARG_<TOOL>%.
#include <windows.h>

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
    return code.empty() ? 0 : _wtoi(code.c_str());
}
