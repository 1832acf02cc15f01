// Running system tools (netsh, schtasks, ipconfig): found on the search
// path, window hidden, no console window, one argument per argument, output
// collected from a pipe and turned from the console's code page into UTF-8,
// each run with a time limit.
#include <chrono>
#include <string_view>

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

ToolRun runTool(const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    ToolRun r;
    std::string exe = lookPath(name);
    if (exe.empty()) {
        r.startErr = Error("exec: \"" + name + "\": executable file not found in %PATH%");
        return r;
    }
    // Neither end is inheritable: the tool gets its own copy of the write
    // end and nothing else, and no other child can take either end along.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        r.startErr = Error("pipe: error " + std::to_string(GetLastError()));
        return r;
    }
    win::UniqueHandle reader(readEnd), writer(writeEnd);

    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmd = win::wide(windowsCommandLine(argv));
    PROCESS_INFORMATION pi{};
    DWORD err = 0;
    if (!win::startProcess(win::wide(exe), cmd, L"", CREATE_NO_WINDOW, true, writer.get(), pi, err)) {
        r.startErr = Error("exec " + name + ": error " + std::to_string(err));
        return r;
    }
    win::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writer.reset();  // the child holds the only write end now: EOF when it ends

    // Reads while the tool runs, so a full pipe never stalls it, and stops
    // it when it outlives its limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    auto drain = [&] {
        DWORD avail = 0, n = 0;
        while (PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
               ReadFile(reader.get(), buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) && n > 0)
            r.output.append(buf, n);
    };
    for (;;) {
        drain();
        if (WaitForSingleObject(process.get(), 50) == WAIT_OBJECT_0) break;
        if (std::chrono::steady_clock::now() > deadline) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 3000);
            r.startErr = Error(name + ": no answer within " + std::to_string(limit.count() / 1000) + " s");
            return r;
        }
    }
    DWORD n = 0;
    while (ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    r.exit = code;
    r.output = fromConsole(r.output);
    return r;
}

std::string fromCodePage(std::string_view bytes, unsigned codePage) {
    if (bytes.empty()) return {};
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::string(bytes);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return win::narrow(w);
}

std::string fromConsole(std::string_view bytes) {
    // Tools write in the console's code page (GBK on Chinese Windows).
    // Output that is already UTF-8 (the code page 65001) stays as it is.
    unsigned cp = GetOEMCP();
    return cp == CP_UTF8 ? std::string(bytes) : fromCodePage(bytes, cp);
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
