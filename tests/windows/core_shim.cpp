// zelkor-core.exe for the whole-client tests under Wine: a Windows process
// that runs the core stand-in (tests/fixtures/core.py, a Unix program) and
// stands for it. Wine gives a Unix child no process handle, so the two are
// tied by a loopback connection instead: when either side ends, the other
// sees the connection close. A Ctrl+C to this process half-closes the
// connection, and the stand-in shuts down as on SIGINT.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stopping{false};
SOCKET link = INVALID_SOCKET;

// A Windows path as the Unix side names it (Wine's own conversion).
std::string unixPath(const std::wstring& win) {
    using Fn = char*(__cdecl*)(LPCWSTR);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) return {};
    char* p = fn(win.c_str());
    if (!p) return {};
    std::string out(p);
    HeapFree(GetProcessHeap(), 0, p);
    return out;
}

std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::wstring quote(const std::wstring& s) { return L"\"" + s + L"\""; }

BOOL WINAPI onCtrl(DWORD) {
    stopping = true;
    shutdown(link, SD_SEND);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    int len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    std::wstring cmd = L"python3 " + quote(wide(std::string(ZK_SOURCE_DIR) + "/tests/fixtures/core.py"));
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if ((std::wstring(argv[i - 1]) == L"-d" || std::wstring(argv[i - 1]) == L"-f") && i > 1) a = wide(unixPath(a));
        cmd += L" " + quote(a);
    }
    SetEnvironmentVariableW(L"ZK_CORE_LIFELINE", std::to_wstring(ntohs(addr.sin_port)).c_str());

    // The stand-in writes where this process writes (the client's core.log).
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\usr\\bin\\python3", cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "core shim: cannot start the stand-in: %lu\n", GetLastError());
        return 1;
    }

    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval wait{30, 0};
    if (select(0, &set, nullptr, nullptr, &wait) != 1) {
        std::fprintf(stderr, "core shim: the stand-in never called back\n");
        return 1;
    }
    link = accept(listener, nullptr, nullptr);
    closesocket(listener);
    SetConsoleCtrlHandler(onCtrl, TRUE);

    char buf[256];
    while (recv(link, buf, sizeof buf, 0) > 0) {
    }
    // The stand-in has ended: on our Ctrl+C, or on its own (a dying core).
    return stopping ? 0 : 2;
}
