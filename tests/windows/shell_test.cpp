// The shell's parts in this process: the tray's tooltip as it reaches the
// icon, and the main window's set-up and procedure around a web view of the
// stand-in runtime (webview2_stub.cpp).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/win.h"
#include "main_windows/shell.h"
#include "testutil.h"
#include "win_testutil.h"
#include "webview/webview2.h"

namespace zk::shell {
namespace {

using namespace std::chrono_literals;

TEST(Tray, TextsAreCutOnUnitsWithoutSplittingAPair) {
    const std::wstring emoji = L"\U0001F1EF\U0001F1F5";  // two surrogate pairs
    std::wstring head = L"KestravaVPN · 已连接 ";
    std::wstring fill(127 - head.size() - 1, L'x');  // one unit left before the limit
    struct Case {
        std::wstring node;
        size_t units;
    };
    for (const Case& c : std::vector<Case>{{L"", head.size()},
                                           {std::wstring(200, L'n'), 127},
                                           {fill + L"y", 127},
                                           {fill + emoji, 126},          // the pair would straddle the cut
                                           {fill.substr(1) + emoji, 127}}) {  // the first pair fits whole
        StateView s = test::stateView("on", false, win::narrow(c.node));
        // What reaches the icon's tooltip field.
        std::wstring tip = cutUnits(win::wide(trayPairFor(s).tip), 127);
        EXPECT_EQ(tip.size(), c.units) << win::narrow(c.node);
        EXPECT_EQ(tip.substr(0, std::min(tip.size(), head.size())), head.substr(0, std::min(tip.size(), head.size())));
        if (!tip.empty()) {
            EXPECT_FALSE(tip.back() >= 0xD800 && tip.back() <= 0xDBFF);
        }
    }
    EXPECT_EQ(cutUnits(L"abc", 0), L"");
    EXPECT_EQ(cutUnits(L"abc", 5), L"abc");
}

using test::setEnv;

bool iconPresent(HWND hwnd) {
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof n;
    n.hWnd = hwnd;
    n.uID = 1;
    return Shell_NotifyIconW(NIM_MODIFY, &n);
}

// The main window around a web view of the stand-in runtime.
struct MainWindow : ::testing::Test {
    test::TempDir dir;
    std::unique_ptr<winPlat> plat;
    std::unique_ptr<App> app;
    std::unique_ptr<WebView> wv;
    HWND hwnd = nullptr;

    void SetUp() override {
        setEnv("LOCALAPPDATA", dir.path());
        plat = std::make_unique<winPlat>();
        app = NewApp(*plat);
        theApp = app.get();
        webview_test::setLoaderPath(files::join(test::exeDir(), "WebView2Loader.dll"));
        ViewOptions o;
        o.dataFolder = files::join(plat->DataDir(), "webview");
        wv = NewWithOptions(o);
        ASSERT_TRUE(wv) << lastCreateError().text();
        theView = wv.get();
        hwnd = static_cast<HWND>(wv->Window());
        mainWindow = hwnd;
    }
    void TearDown() override {
        if (hwnd) trayRemove();
        mainWindow = nullptr;
        theView = nullptr;
        wv.reset();
        theApp = nullptr;
        app.reset();
    }
    // Runs the message loop until the queue is empty.
    void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
};

TEST_F(MainWindow, FramelessCentredAndScaledAt96Dpi) {
    setupWindow(false);
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    // Windows adds WS_CLIPSIBLINGS to every top-level window.
    EXPECT_EQ(style & ~LONG_PTR(WS_VISIBLE | WS_CLIPSIBLINGS), LONG_PTR(0x820A0000)) << std::hex << style;
    EXPECT_TRUE(IsWindowVisible(hwnd));
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.right - r.left, 960);
    EXPECT_EQ(r.bottom - r.top, 600);
    EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 960) / 2);
    EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 600) / 2);
}

TEST_F(MainWindow, AnotherScreensScaleTakesTheSuggestedSize) {
    setupWindow(false);
    RECT suggested{100, 80, 100 + 1440, 80 + 900};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 80);
    EXPECT_EQ(r.right - r.left, 1440);
    EXPECT_EQ(r.bottom - r.top, 900);
}

TEST_F(MainWindow, AnAutomaticStartStaysHidden) {
    setupWindow(true);
    EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(MainWindow, ClosingHidesAndTheTrayBringsItBack) {
    setupWindow(false);
    trayAdd();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd)) << "closing while not quitting only hides";
    EXPECT_FALSE(IsWindowVisible(hwnd));
    SendMessageW(hwnd, kTrayMessage, 1, WM_MOUSEMOVE);
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "other mouse messages do nothing";
    SendMessageW(hwnd, kTrayMessage, 1, WM_LBUTTONUP);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(windowCall("win.min"));
    EXPECT_TRUE(IsIconic(hwnd));
    SendMessageW(hwnd, kTrayMessage, 1, WM_LBUTTONDBLCLK);
    EXPECT_FALSE(IsIconic(hwnd));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(windowCall("win.hide"));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_FALSE(windowCall("win.close"));
    EXPECT_FALSE(windowCall("WIN.MIN"));
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), 1);
    SendMessageW(hwnd, WM_ENDSESSION, 0, 0);  // the session goes on: nothing happens
    EXPECT_FALSE(quitting.load());
    EXPECT_TRUE(IsWindow(hwnd));
}

TEST_F(MainWindow, TheMenuDismissedDoesNothingAndARestartedTaskbarGetsTheIconBack) {
    setupWindow(false);
    trayAdd();
    EXPECT_TRUE(iconPresent(hwnd));
    // The menu opens on a right click; Escape closes it without a choice.
    PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
    SendMessageW(hwnd, kTrayMessage, 1, WM_RBUTTONUP);
    EXPECT_FALSE(quitting.load());
    EXPECT_EQ(app->State().State, "off");

    // The taskbar restarts: the icon is gone until the message comes.
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof n;
    n.hWnd = hwnd;
    n.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &n);
    EXPECT_FALSE(iconPresent(hwnd));
    SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(iconPresent(hwnd));
}

TEST_F(MainWindow, TheUpdaterShowsTheStateAgainAfterTheIconWasReAdded) {
    setupWindow(true);
    trayAdd();
    const TrayPair off{false, "KestravaVPN · 未连接"};
    EXPECT_EQ(trayShown(), std::nullopt);
    trayPass();
    EXPECT_EQ(trayShown(), off);
    // Re-added in its start form: what it shows is no longer known, so the
    // next pass writes the current pair again (as a first pass: no balloon).
    SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_EQ(trayShown(), std::nullopt);
    trayPass();
    EXPECT_EQ(trayShown(), off);
}

}  // namespace
}  // namespace zk::shell
