// zelkor.exe: the arguments as UTF-8, then the entry.
#include <windows.h>
#include <shellapi.h>

#include "base/win.h"
#include "main_windows/shell.h"
#include "webview/webview2.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    zk::initUiThread();
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(zk::win::narrow(argv[i]));
    if (argv) LocalFree(argv);
    return zk::shell::clientMain(args);
}
