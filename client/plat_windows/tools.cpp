// Running system tools (netsh, schtasks, ipconfig): found on the search
// path, window hidden, no console window, one argument per argument, output
// collected from a pipe.
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

std::string lookPath(const std::string& name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", buf, 32768);
    std::wstring path(buf, n < 32768 ? n : 0);
    std::wstring file = win::wide(name);
    if (!file.ends_with(L".exe")) file += L".exe";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        std::wstring dir = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!dir.empty()) {
            std::wstring full = dir + (dir.back() == L'\\' || dir.back() == L'/' ? L"" : L"\\") + file;
            DWORD attrs = GetFileAttributesW(full.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return win::narrow(full);
        }
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return "";
}

ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
    ToolRun r;
    std::string exe = lookPath(name);
    if (exe.empty()) {
        r.startErr = Error("exec: \"" + name + "\": executable file not found in %PATH%");
        return r;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        r.startErr = Error("pipe: error " + std::to_string(GetLastError()));
        return r;
    }
    win::UniqueHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmd = win::wide(windowsCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = si.hStdError = writer.get();
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(win::wide(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
        r.startErr = Error("exec " + name + ": error " + std::to_string(GetLastError()));
        return r;
    }
    win::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writer.reset();  // the child holds the only write end now: EOF when it ends
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    r.exit = code;
    return r;
}

Error winPlat::netsh(const std::vector<std::string>& args) {
    ToolRun r = runTool("netsh", args);
    if (r.ok()) return {};
    std::string head;
    for (size_t i = 0; i < args.size() && i < 3; ++i) head += (i ? " " : "") + args[i];
    std::string why = r.startErr ? r.startErr.text() : "exit status " + std::to_string(r.exit);
    return Error("netsh " + head + ": " + why + " " + trimSpace(r.output));
}

}  // namespace zk
