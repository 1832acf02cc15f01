// The tray icon: blue when connected, grey otherwise; the tooltip names the
// state and the node; a balloon tells of a failed connection; the right-click
// menu opens the window, connects or disconnects, and quits.
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "base/win.h"
#include "main_windows/shell.h"

namespace zk::shell {

namespace {

constexpr UINT kIconId = 1;

HICON connectedIcon = nullptr;  // both loaded on the first trayAdd (UI thread), then only read
HICON idleIcon = nullptr;
std::once_flag iconsOnce;

TrayShown shown;

HICON loadIcon(UINT id) {
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

NOTIFYICONDATAW record() {
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof n;  // the full record, up to hBalloonIcon
    n.hWnd = mainWindow;
    n.uID = kIconId;
    return n;
}

template <size_t N>
void put(wchar_t (&field)[N], std::wstring_view text) {
    std::wstring cut = cutUnits(text, N - 1);
    std::copy(cut.begin(), cut.end(), field);
    field[cut.size()] = 0;
}

}  // namespace

std::wstring cutUnits(std::wstring_view text, size_t max) {
    if (text.size() <= max) return std::wstring(text);
    size_t n = max;
    // A high surrogate as the last kept unit would lose its partner.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return std::wstring(text.substr(0, n));
}

void trayAdd() {
    std::call_once(iconsOnce, [] {
        connectedIcon = loadIcon(1);
        idleIcon = loadIcon(2);
    });
    NOTIFYICONDATAW n = record();
    n.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    n.uCallbackMessage = kTrayMessage;
    n.hIcon = idleIcon;
    put(n.szTip, win::wide(kIdleTip));
    Shell_NotifyIconW(NIM_ADD, &n);
    // The icon is back in its start form: the updater's next pass shows the
    // current state again (as on its first pass: no balloon).
    shown.added();
}

void trayRemove() {
    NOTIFYICONDATAW n = record();
    Shell_NotifyIconW(NIM_DELETE, &n);
}

void traySet(bool connected, const std::wstring& tip) {
    NOTIFYICONDATAW n = record();
    n.uFlags = NIF_ICON | NIF_TIP;
    n.hIcon = connected ? connectedIcon : idleIcon;
    put(n.szTip, tip);
    Shell_NotifyIconW(NIM_MODIFY, &n);
}

void trayBalloon(const std::wstring& title, const std::wstring& text) {
    NOTIFYICONDATAW n = record();
    n.uFlags = NIF_INFO;
    n.dwInfoFlags = NIIF_INFO;
    put(n.szInfoTitle, title);
    put(n.szInfo, text);
    Shell_NotifyIconW(NIM_MODIFY, &n);
}

std::optional<TrayPair> trayShown() { return shown.get(); }

void trayPass() {
    shown.pass(theApp->State(), [](const TrayStep& step) {
        traySet(step.set->connected, win::wide(step.set->tip));
        if (step.balloon) trayBalloon(L"KestravaVPN", win::wide(*step.balloon));
    });
}

void trayUpdater(std::stop_token stop) { trayUpdates(stop, quitting, trayPass); }

void trayMenu() {
    HWND hwnd = mainWindow;
    HMENU menu = CreatePopupMenu();
    std::string state = theApp->State().State;
    bool connect = !(state == "on" || state == "connecting");
    AppendMenuW(menu, MF_STRING, 1, L"打开KestravaVPN");
    AppendMenuW(menu, MF_STRING, 2, connect ? L"连接" : L"断开");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, 3, L"退出");
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd);  // so the menu closes when the user clicks elsewhere
    int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd, nullptr);
    DestroyMenu(menu);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    switch (chosen) {
        case 1: showMain(); break;
        case 2:
            if (quitting) break;
            if (connect) theTasks->spawn([] { theApp->Connect(); });
            else theTasks->spawn([] { theApp->Disconnect(); });
            break;
        case 3:
            quitting = true;
            theTasks->spawn([] {
                shutdown();
                theView->Dispatch([] { theView->Terminate(); });
            });
            break;
        default: break;
    }
}

}  // namespace zk::shell
