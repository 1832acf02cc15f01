// zelkor.exe.
#include "main_windows/shell.h"
#include "webview/webview2.h"

// The passed command line is ignored; processArgs rereads it as UTF-8, without the program name.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    zk::initUiThread();
    return zk::shell::clientMain(zk::shell::processArgs());
}
