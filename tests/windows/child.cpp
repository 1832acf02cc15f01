// A child for the process tests: "exit" ends with status 7 on Ctrl+C,
// "ignore" ignores Ctrl+C; both otherwise wait up to a minute.
#include <windows.h>

#include <cstring>

static BOOL WINAPI onCtrl(DWORD type) {
    if (type == CTRL_C_EVENT) ExitProcess(7);
    return FALSE;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "ignore") == 0) SetConsoleCtrlHandler(nullptr, TRUE);
    else SetConsoleCtrlHandler(onCtrl, TRUE);
    Sleep(60000);
    return 3;
}
