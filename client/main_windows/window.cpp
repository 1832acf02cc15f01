// The main window: frameless, rounded, DPI-scaled and centred; closing it
// hides it to the tray. Its procedure stands in front of the web view
// host's and handles the tray icon's mouse messages, the end of the Windows
// session and a restarted taskbar.
#include <windows.h>
#include <dwmapi.h>

#include "main_windows/shell.h"

namespace zk::shell {

namespace {

constexpr LONG_PTR kMainStyle = 0x820A0000;  // WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX
constexpr DWORD kCornerPreference = 33;      // DWMWA_WINDOW_CORNER_PREFERENCE (Windows 11)
constexpr DWORD kRoundCorners = 2;           // DWMWCP_ROUND

std::atomic<UINT> taskbarCreated{0};
std::atomic<WNDPROC> prevProc{nullptr};

// The window's DPI; 96 where the system can't tell (looked up at run time:
// older Windows 10 builds lack the call).
UINT dpiOf(HWND hwnd) {
    using Fn = UINT(WINAPI*)(HWND);
    static Fn fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = fn ? fn(hwnd) : 0;
    return dpi ? dpi : 96;
}

}  // namespace

void setupWindow(bool hidden) {
    HWND hwnd = mainWindow;
    // The window is already shown: clearing WS_VISIBLE behind the system's
    // back would leave its picture on the screen after the hide below.
    LONG_PTR visible = GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE;
    SetWindowLongPtrW(hwnd, GWL_STYLE, kMainStyle | visible);
    UINT dpi = dpiOf(hwnd);
    int w = int(dpi * 960 / 96), h = int(dpi * 600 / 96);
    int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_FRAMECHANGED);
    DWORD corner = kRoundCorners;
    DwmSetWindowAttribute(hwnd, kCornerPreference, &corner, sizeof corner);
    MARGINS shadow{0, 0, 1, 0};  // left, right, top, bottom: the system's shadow for a frameless window
    DwmExtendFrameIntoClientArea(hwnd, &shadow);
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    prevProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(wndProc));
    if (hidden) {
        ShowWindow(hwnd, SW_HIDE);
    } else {
        ShowWindow(hwnd, SW_SHOW);
        SetForegroundWindow(hwnd);
    }
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE && !quitting) {
        ShowWindow(hwnd, SW_HIDE);  // to the tray; the client keeps running
        return 0;
    }
    if (msg == kTrayMessage) {
        switch (LOWORD(lp)) {
            case WM_LBUTTONUP:
            case WM_LBUTTONDBLCLK: showMain(); break;
            case WM_RBUTTONUP: trayMenu(); break;
            default: break;
        }
        return 0;
    }
    if (msg == WM_QUERYENDSESSION) return 1;
    if (msg == WM_ENDSESSION && wp != 0) {
        shutdown();
        return 0;
    }
    if (msg == WM_DPICHANGED) {
        // Moved to a screen of another scale: take the size Windows suggests,
        // so the window keeps its look (per-monitor DPI awareness).
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    if (UINT tc = taskbarCreated; tc != 0 && msg == tc) {
        trayAdd();
        return 0;
    }
    return CallWindowProcW(prevProc.load(), hwnd, msg, wp, lp);
}

void showMain() {
    HWND hwnd = mainWindow;
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd);
}

bool windowCall(const std::string& method) {
    HWND hwnd = mainWindow;
    if (method == "win.min") {
        ShowWindow(hwnd, SW_MINIMIZE);
    } else if (method == "win.drag") {
        // The system's move loop follows the mouse until the button is up;
        // only then does SendMessageW return.
        ReleaseCapture();
        SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    } else if (method == "win.hide") {
        ShowWindow(hwnd, SW_HIDE);
    } else {
        return false;
    }
    return true;
}

}  // namespace zk::shell
