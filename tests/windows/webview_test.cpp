// The WebView2 host under Wine, against the stand-in loader and runtime
// (webview2_stub.cpp, built as WebView2Loader.dll beside this program):
// the runtime check, the creation attempts, the start-up limit, the loop,
// the bridge through the host and the page's whole call path.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/win.h"
#include "net/settings.h"
#include "plat_windows/win_platform.h"
#include "rpc/uicall.h"
#include "testutil.h"
#include "win_testutil.h"
#include "webview/bridge.h"
#include "webview/webview2.h"

namespace zk {
namespace {

using namespace std::chrono_literals;
using json::Json;

using test::exeDir;
using test::setEnv;
// Drives the WebView2 host against a loader module whose behaviour each test scripts through
// exported control functions, then reads back the calls the host made as a JSON record. Stub
// shares that module with the host, Plat and the fixture's message-box hook capture every address
// opened and box shown, and runUntil pumps the host's loop until a condition holds. Each test
// configures the stub before creating a view, so that test's script and record are in place. The
// checks go from the runtime probe, through creation and its failure paths, to dispatch order and
// calls passing through the bridge into the app.
std::string stubPath() { return files::join(exeDir(), "WebView2Loader.dll"); }

// The stand-in's control functions, from the same module the host loads.
struct Stub {
    // Loaded by the same path the fixture hands to the host, so both get one module and share the
    // stub's script, record and live-object count.
    HMODULE m = LoadLibraryW(win::wide(stubPath()).c_str());
    template <class F>
    F fn(const char* name) {
        // GetProcAddress returns a generic FARPROC; going through void* lets it be cast to each
        // call's own function type.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    }
    void configure(const Json& script) { fn<void (*)(const char*)>("zkStubConfigure")(script.dump().c_str()); }
    Json record() { return Json::parse(fn<const char* (*)()>("zkStubRecord")()); }
    int live() { return fn<int (*)()>("zkStubLive")(); }
    void post(const std::string& source, const std::string& text) {
        fn<int (*)(const char*, const char*)>("zkStubPost")(source.c_str(), text.c_str());
    }
    int navigate(const std::string& uri) { return fn<int (*)(const char*)>("zkStubNavigate")(uri.c_str()); }
    int newWindow(const std::string& uri) { return fn<int (*)(const char*)>("zkStubNewWindow")(uri.c_str()); }
    int permission(int kind) { return fn<int (*)(int)>("zkStubPermission")(kind); }
    // The texts of one kind of recorded call, in order.
    std::vector<std::string> texts(const std::string& call) {
        std::vector<std::string> out;
        // Takes "text" when the entry has it and otherwise "userDataFolder", so
        // environment-creation entries give the folder they were asked to use; entries with
        // neither give "".
        for (auto& e : record())
            if (e["call"] == call) out.push_back(e.value("text", e.value("userDataFolder", "")));
        return out;
    }
};

// The platform, with the user's browser replaced by a list of addresses.
struct Plat : winPlat {
    std::vector<std::string> urls;
    // Records the address instead of starting a browser, so tests can compare the list with what a
    // Yes answer or a new-window request should open.
    void OpenURL(const std::string& url) override { urls.push_back(url); }
};

// Each test: a fresh data folder, the stand-in loader, message boxes
// answered from a list and recorded, the log in a file of the test.
struct HostTest : ::testing::Test {
    test::TempDir dir;
    Stub stub;
    std::unique_ptr<Plat> plat;
    // Text and style of every message box the host showed, in order.
    std::vector<std::pair<std::string, unsigned>> boxes;
    int answer = 7;  // IDNO

    // The environment is changed before the platform is constructed, and the stub script is reset
    // last, so no earlier test's script or record carries over.
    void SetUp() override {
        setEnv("LOCALAPPDATA", dir.path());
        setEnv("ZKR_DEBUG", "");
        plat = std::make_unique<Plat>();
        log::openFile(dir.file("client.log"), 1 << 20);
        webview_test::setLoaderPath(stubPath());
        // Long enough that a normal start never times out; TheRuntimeThatNeverAnswersTimesOut
        // shortens it.
        webview_test::setStartupLimit(30s);
        // Each box is recorded and answered with the current value of answer, so a test picks Yes
        // or No before the call that shows it.
        webview_test::setMsgBox([this](const std::string& text, unsigned style) {
            boxes.emplace_back(text, style);
            return answer;
        });
        stub.configure(Json::object());
    }
    // The hook captures this and is cleared before the fixture goes away; the log is closed before
    // the temporary folder is destroyed with the members.
    void TearDown() override {
        webview_test::setMsgBox(nullptr);
        log::close();
    }
    std::string logText() { return test::readFile(dir.file("client.log")); }
    ViewOptions options() {
        ViewOptions o;
        o.dataFolder = files::join(plat->DataDir(), "webview");
        // Sends new-window addresses into the same list as Plat::OpenURL, so one vector shows
        // everything the host opened.
        o.openExternal = [this](const std::string& u) { plat->urls.push_back(u); };
        return o;
    }
};

// Runs the loop until pred holds (looked at on the UI thread) or 20 s passed.
// Checks still queued when it returns find the run over and do nothing.
bool runUntil(WebView& wv, std::function<bool()> pred) {
    // Shared with every queued check, so checks that run after runUntil returns still find a live
    // Run.
    struct Run {
        bool over = false;  // UI thread only
        bool met = false;
        std::function<bool()> pred;
    };
    auto run = std::make_shared<Run>();
    run->pred = std::move(pred);
    std::jthread poke([&wv, run](std::stop_token st) {
        // Up to 1000 checks 20 ms apart, about 20 s in all; a stop request ends the pokes early
        // once Run returns.
        for (int i = 0; i < 1000 && !st.stop_requested(); ++i) {
            wv.Dispatch([&wv, run] {
                if (run->over || !run->pred()) return;
                run->met = run->over = true;
                wv.Terminate();
            });
            sleepFor(st, 20ms);
        }
        // After the limit this check ends the loop whatever pred says, and met stays false.
        wv.Dispatch([&wv, run] {
            if (run->over) return;
            run->over = true;
            wv.Terminate();
        });
    });
    wv.Run();
    poke.request_stop();
    poke.join();
    // The last check may still be queued: mark the run over on the UI thread's side.
    run->over = true;
    return run->met;
}

// ---- The runtime check

TEST_F(HostTest, RuntimeCheckTellsTheUserWhatIsMissing) {
    const std::string exeFolder = exeDir();
    std::string notDll = dir.file("WebView2Loader.dll");
    test::writeFile(notDll, "this is not a library");
    struct Case {
        const char* name;
        std::string loader;
        Json script;
        int answer;
        bool ok;
        std::string box;        // the whole text, or a part of it when partial
        bool partial;
        std::string url;        // opened on Yes
        std::string logLine;
    };
    const std::string helpA =
        "KestravaVPN 的安装文件不完整：缺少 WebView2Loader.dll。\n\n这通常是杀毒软件把它删除或隔离了。"
        "请先在杀毒软件的隔离区里恢复它（并把KestravaVPN 安装目录加入信任），或者重新运行KestravaVPN安装程序覆盖安装。"
        "\n\n安装目录：" + files::join(dir.path(), "none") + "\n\n点「是」打开帮助页面。";
    const std::string msgC =
        "没有找到 Microsoft Edge WebView2 运行库，KestravaVPN 需要它来显示界面。\n\n"
        "点「是」打开微软官方下载页面，安装后再打开KestravaVPN。\n\n如果在线安装装不上，可以到 " +
        net::settings().serviceHost + "/help/windows 下载自带运行库的「离线完整版」安装程序。";
    // Each case names a loader, a stub script and a Yes/No answer (6 or 7), plus the expected
    // result, box text, opened address and log line; "export missing" uses a system library that
    // loads but lacks the export the check looks up.
    const std::vector<Case> cases = {
        {"loader missing", files::join(files::join(dir.path(), "none"), "WebView2Loader.dll"), {}, 6, false,
         "安装目录：" + exeFolder + "\n\n点「是」打开帮助页面。", true, net::settings().windowsHelpPage,
         "webview2: loader missing: " + files::join(files::join(dir.path(), "none"), "WebView2Loader.dll")},
        {"loader not loadable", notDll, {}, 7, false, "\n错误：无法加载 " + notDll + ": ", true, "",
         "webview2: loader error: 无法加载 " + notDll},
        {"export missing", "C:\\windows\\system32\\version.dll", {}, 7, false,
         "\n错误：WebView2Loader.dll 缺少 GetAvailableCoreWebView2BrowserVersionString: ", true, "",
         "webview2: loader error: WebView2Loader.dll 缺少 GetAvailableCoreWebView2BrowserVersionString"},
        {"runtime not installed", stubPath(), {{"version", ""}, {"versionHr", 0x80070002}}, 6, false, msgC, false,
         net::settings().webview2Page, "webview2: runtime not installed"},
        {"version query failed", stubPath(), {{"version", ""}, {"versionHr", 0x80004005}}, 6, false,
         "\n错误：GetAvailableCoreWebView2BrowserVersionString HRESULT 0x80004005\n\n点「是」打开帮助页面。", true,
         net::settings().windowsHelpPage, "webview2: loader error: GetAvailableCoreWebView2BrowserVersionString HRESULT 0x80004005"},
        {"installed", stubPath(), {{"version", "120.0.2210.91"}}, 6, true, "", false, "",
         "webview2: runtime 120.0.2210.91 loader " + stubPath()},
    };
    // State is cleared per case, so each case's boxes, addresses and log line are its own; the log
    // keeps growing, so a line from an earlier case would also match.
    for (const Case& c : cases) {
        boxes.clear();
        plat->urls.clear();
        answer = c.answer;
        webview_test::setLoaderPath(c.loader);
        stub.configure(c.script);
        EXPECT_EQ(checkWebView2Runtime(*plat), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(boxes.empty()) << c.name;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            // Every failing case must show exactly one box, with the same style.
            EXPECT_EQ(boxes[0].second, 0x34u) << c.name;
            if (c.partial) EXPECT_NE(boxes[0].first.find(c.box), std::string::npos) << c.name << ":\n" << boxes[0].first;
            else EXPECT_EQ(boxes[0].first, c.box) << c.name;
        }
        // An address is expected only in the cases that answer 6 and name one; every other case
        // must open nothing.
        EXPECT_EQ(plat->urls, c.url.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.url}) << c.name;
        EXPECT_NE(logText().find(c.logLine), std::string::npos) << c.name << ":\n" << logText();
    }
    // Message A names the exe folder, never the loader's.
    webview_test::setLoaderPath(files::join(files::join(dir.path(), "none"), "WebView2Loader.dll"));
    // The loader lies under a folder named "none", yet the box must show the program's folder, so
    // the expected text is helpA with that folder swapped for exeFolder.
    boxes.clear();
    checkWebView2Runtime(*plat);
    std::string want = helpA;
    want.replace(want.find(files::join(dir.path(), "none")), files::join(dir.path(), "none").size(), exeFolder);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, want);
}

// ---- Creation

TEST_F(HostTest, CreatesTheWindowAndTheBrowser) {
    std::unique_ptr<WebView> wv = NewWithOptions(options());
    ASSERT_TRUE(wv) << lastCreateError().text();
    HWND hwnd = static_cast<HWND>(wv->Window());
    wchar_t cls[64], title[64];
    GetClassNameW(hwnd, cls, 64);
    GetWindowTextW(hwnd, title, 64);
    EXPECT_EQ(std::wstring(cls), L"webview");
    EXPECT_EQ(std::wstring(title), L"KestravaVPN");
    EXPECT_EQ(FindWindowW(L"webview", L"KestravaVPN"), hwnd);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_OVERLAPPEDWINDOW, LONG_PTR(WS_OVERLAPPEDWINDOW));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_FALSE(lastCreateError());

    // The environment is created once, with the data folder from options().
    EXPECT_EQ(stub.texts("CreateCoreWebView2EnvironmentWithOptions"),
              std::vector<std::string>{files::join(plat->DataDir(), "webview")});
    // The first document script makes window.external.invoke forward a string to the host through
    // postMessage.
    EXPECT_EQ(stub.texts("AddScriptToExecuteOnDocumentCreated"),
              std::vector<std::string>{"window.external={invoke:s=>window.chrome.webview.postMessage(s)}"});
    RECT client{};
    GetClientRect(hwnd, &client);
    bool bounds = false, noHandlers = true;
    // bounds is overwritten at each put_Bounds entry, so it reflects the last one, which must
    // match the window's client size.
    for (auto& e : stub.record()) {
        if (e["call"] == "put_Bounds")
            bounds = e["width"] == client.right && e["height"] == client.bottom;
        if (e["call"] == "ExecuteScript" || e["call"] == "AddScriptToExecuteOnDocumentCreated")
            noHandlers = noHandlers && !e["handler"].get<bool>();
    }
    EXPECT_TRUE(bounds) << stub.record().dump();
    EXPECT_TRUE(noHandlers);

    // Destroying the view must remove the window and release every COM object the stub handed out.
    wv.reset();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(stub.live(), 0) << "COM objects the host never released";
}

TEST_F(HostTest, AWindowDestroyedFromOutsideLeavesNothingBehind) {
    std::unique_ptr<WebView> wv = NewWithOptions(options());
    ASSERT_TRUE(wv);
    HWND hwnd = static_cast<HWND>(wv->Window());
    // Destroyed behind the host's back: Window() must then give nullptr and the browser must have
    // been closed.
    DestroyWindow(hwnd);
    EXPECT_EQ(wv->Window(), nullptr);
    std::vector<std::string> calls;
    for (auto& e : stub.record()) calls.push_back(e["call"]);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Close"), calls.end()) << "the browser closes with its window";
    // Its WM_DESTROY ended a loop: the quit waits in the queue.
    MSG m;
    // Removing the queued WM_QUIT keeps it from ending a later message loop on this thread.
    EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    wv.reset();
    EXPECT_EQ(stub.live(), 0);
}

TEST_F(HostTest, DebugSwitchIsExactlyOne) {
    // Only the exact value "1" turns both switches on; "true", "01" and the empty value leave them
    // off.
    for (auto [value, on] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"01", false}, {"", false}}) {
        setEnv("ZKR_DEBUG", value);
        // Reconfiguring before each creation is what lets the record hold only this creation's two
        // "put_Are" calls.
        stub.configure(Json::object());
        std::unique_ptr<WebView> wv = createWebView(*plat);
        ASSERT_TRUE(wv) << value;
        Json want = Json::array({Json{{"call", "put_AreDefaultContextMenusEnabled"}, {"value", on}},
                                 Json{{"call", "put_AreDevToolsEnabled"}, {"value", on}}});
        Json got = Json::array();
        for (auto& e : stub.record())
            if (e["call"].get<std::string>().rfind("put_Are", 0) == 0) got.push_back(e);
        EXPECT_EQ(got, want) << "ZKR_DEBUG=" << value;
    }
}

TEST_F(HostTest, EachFailedStepGivesItsOwnError) {
    struct Case {
        const char* name;
        Json script;
        std::string error;
    };
    // Each script breaks one step of creation, and each step must report its own error text.
    const std::vector<Case> cases = {
        {"environment refused", {{"envHr", 0x80070005}}, "CreateCoreWebView2EnvironmentWithOptions HRESULT 0x80070005"},
        {"environment failed", {{"envFailCount", 1}, {"envFailHr", 0x80004005}},
         "Creating environment failed with HRESULT 0x80004005"},
        {"controller refused", {{"ctrlCallHr", 0x8007000E}}, "Creating controller failed with HRESULT 0x8007000E"},
        {"controller failed", {{"ctrlHr", 0x80004004}}, "Creating controller failed with HRESULT 0x80004004"},
        {"settings", {{"settingsHr", 0x80004001}}, "get_Settings HRESULT 0x80004001"},
    };
    for (const Case& c : cases) {
        stub.configure(c.script);
        // A failed step must leave no window and no live COM object, which the next two checks
        // confirm per case.
        EXPECT_FALSE(NewWithOptions(options())) << c.name;
        EXPECT_EQ(lastCreateError().text(), c.error) << c.name;
        EXPECT_FALSE(FindWindowW(L"webview", nullptr)) << c.name << ": window left behind";
        EXPECT_EQ(stub.live(), 0) << c.name;
    }
    // Written by the first case, whose environment call is refused with 0x80070005.
    EXPECT_NE(logText().find("Result: 80070005"), std::string::npos) << logText();
    EXPECT_NE(logText().find("Creating controller failed with HRESULT 0x80004004"), std::string::npos);
}

TEST_F(HostTest, ThreeAttemptsThenMessageD) {
    answer = 6;
    // Three environment failures use up every attempt; answer 6 makes the final box open the help
    // page.
    stub.configure({{"envFailCount", 3}, {"envFailHr", 0x80004005}});
    std::string folder = files::join(plat->DataDir(), "webview");
    EXPECT_FALSE(createWebView(*plat));
    std::string temp = files::join(files::utf8(std::filesystem::temp_directory_path()), "ZELKOR-webview");
    auto strip = [](std::string s) {  // the temporary folder may end with a separator
        while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
        return s;
    };
    // Attempts go: the data folder, the same folder after it was moved aside and recreated, then a
    // folder under the system temporary directory.
    std::vector<std::string> tried = stub.texts("CreateCoreWebView2EnvironmentWithOptions");
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried[0], folder);
    EXPECT_EQ(tried[1], folder);
    EXPECT_EQ(strip(files::utf8(files::path(tried[2]).lexically_normal())), strip(files::utf8(files::path(temp).lexically_normal())));
    // The first folder was moved aside under a dated name, and made afresh.
    int moved = 0;
    for (auto& e : std::filesystem::directory_iterator(files::path(plat->DataDir()))) {
        std::string name = files::utf8(e.path().filename());
        if (name.rfind("webview.bak-", 0) == 0) {
            ++moved;
            // The moved name is compared by length only, against a sample of the same layout: 12
            // characters of prefix plus a 15-character date-time stamp, 27 in all.
            EXPECT_EQ(name.size(), std::string("webview.bak-20261216-143000").size()) << name;
            EXPECT_NE(logText().find("webview2: old data dir moved to " + files::join(plat->DataDir(), name)), std::string::npos);
        }
    }
    // Only one move happens across the three attempts.
    EXPECT_EQ(moved, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].first.find("把KestravaVPN 安装目录加入信任 / 允许名单：\n    " + exeDir() + "\n2. "), std::string::npos)
        << boxes[0].first;
    EXPECT_NE(boxes[0].first.find("\n\n错误信息：Creating environment failed with HRESULT 0x80004005\n\n点「是」打开帮助页面。"),
              std::string::npos);
    EXPECT_EQ(plat->urls, std::vector<std::string>{net::settings().windowsHelpPage});
    EXPECT_NE(logText().find("webview2: create failed (data=" + folder + "): Creating environment failed with HRESULT 0x80004005"),
              std::string::npos);

    // A damaged folder only: the second attempt works in a fresh one.
    boxes.clear();
    // With only one failure, the second attempt succeeds in the recreated folder, no box is shown
    // and no temporary folder is tried.
    stub.configure({{"envFailCount", 1}});
    std::unique_ptr<WebView> wv = createWebView(*plat);
    ASSERT_TRUE(wv);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(stub.texts("CreateCoreWebView2EnvironmentWithOptions"), (std::vector<std::string>{folder, folder}));
    EXPECT_NE(logText().find("webview2: created (data=" + folder + ")"), std::string::npos);
}

TEST_F(HostTest, TheRuntimeThatNeverAnswersTimesOut) {
    // With envNever the environment never completes; the limit is printed as "300ms".
    webview_test::setStartupLimit(300ms);
    stub.configure({{"envNever", true}});
    EXPECT_FALSE(NewWithOptions(options()));
    EXPECT_EQ(lastCreateError().text(), "WebView2 启动超时（300ms 内没有响应）");
    // Now the environment completes but the controller never does, and 1500 ms is printed as
    // "1.5s".
    stub.configure({{"ctrlNever", true}});
    webview_test::setStartupLimit(1500ms);
    EXPECT_FALSE(NewWithOptions(options()));
    EXPECT_EQ(lastCreateError().text(), "WebView2 启动超时（1.5s 内没有响应）");
    EXPECT_NE(logText().find("WebView2 启动超时（1.5s 内没有响应）"), std::string::npos);
}

TEST_F(HostTest, QuitDuringStartUpEndsTheWaitAtOnce) {
    stub.configure({{"envNever", true}});
    // Joined before creation, so the quit already waits in this thread's queue when the start-up
    // loop begins pumping.
    std::thread([ui = GetCurrentThreadId()] {
        // Waits in the queue for the start-up loop.
        PostThreadMessageW(ui, WM_QUIT, 0, 0);
    }).join();
    // The start-up wait takes the quit as an interruption, fails at once with its own error and
    // leaves no window.
    EXPECT_FALSE(NewWithOptions(options()));
    EXPECT_EQ(lastCreateError().text(), "WebView2 初始化被中断（消息循环提前结束）");
    EXPECT_FALSE(FindWindowW(L"webview", nullptr));
}

// ---- The loop and the bridge

TEST_F(HostTest, DispatchedFunctionsRunInTheOrderOfTheirDispatchCalls) {
    std::unique_ptr<WebView> wv = NewWithOptions(options());
    ASSERT_TRUE(wv);
    // Three seeds give different interleavings of four threads with 50 calls each, 200 in all.
    for (unsigned seed : {11u, 12u, 13u}) {
        std::mutex order;  // makes "the order of the Dispatch calls" one order
        int next = 0;
        std::vector<int> ran;
        DWORD ui = GetCurrentThreadId();
        bool offThread = false;
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 rng(seed * 100 + unsigned(t));
                for (int i = 0; i < 50; ++i) {
                    // Between zero and seven yields per call shuffle the order in which the
                    // threads reach the lock.
                    for (unsigned y = rng() % 8; y > 0; --y) std::this_thread::yield();
                    // Taking the number and calling Dispatch under one lock makes numbering order
                    // equal the order of the Dispatch calls, so the run order must be 0..199.
                    std::lock_guard lock(order);
                    int n = next++;
                    wv->Dispatch([&, n] {
                        offThread |= GetCurrentThreadId() != ui;
                        ran.push_back(n);
                    });
                }
            });
        // Joins every thread, so all 200 functions are queued before the loop starts.
        threads.clear();
        ASSERT_TRUE(runUntil(*wv, [&] { return ran.size() == 200; })) << "seed " << seed;
        std::vector<int> want(200);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(ran, want) << "seed " << seed;
        EXPECT_FALSE(offThread);
    }
}

TEST_F(HostTest, TheBridgeAnswersOnlyOurOwnPage) {
    std::unique_ptr<WebView> wv = NewWithOptions(options());
    ASSERT_TRUE(wv);
    std::vector<std::string> calls;
    // ASSERT_FALSE means a successful Bind gives a false value here.
    ASSERT_FALSE(wv->Bind("hkcall", bridge::bindable(std::function<void(int64_t, std::string, std::string)>(
                                        [&](int64_t id, std::string m, std::string p) {
                                            calls.push_back(std::to_string(id) + " " + m + " " + p);
                                        }))));
    wv->SetHtml("<!doctype html><title>page</title>");
    EXPECT_EQ(stub.texts("NavigateToString"), std::vector<std::string>{"<!doctype html><title>page</title>"});
    std::vector<std::string> scripts = stub.texts("AddScriptToExecuteOnDocumentCreated");
    // The bound name adds a second document script after the window.external one.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], bridge::bindScript("hkcall"));

    // Our own navigation starts; everything else is cancelled or dropped.
    ASSERT_TRUE(runUntil(*wv, [&] {
        // The host's own SetHtml navigation must be recorded, and not cancelled, before the page
        // events below are raised.
        for (auto& e : stub.record())
            if (e["call"] == "navigation") return true;
        return false;
    }));
    Json nav;
    for (auto& e : stub.record())
        if (e["call"] == "navigation") nav = e;
    EXPECT_EQ(nav["cancelled"], false) << nav.dump();

    int navigated = -1, https = -1, file = -1, clipboard = -1, camera = -1;
    // Run on the UI thread through Dispatch; each stub call returns the stub's own result code.
    wv->Dispatch([&] {
        navigated = stub.navigate("https://evil.example/steal");
        https = stub.newWindow("https://kestravavpn.com/help/");
        file = stub.newWindow("file:///C:/windows/win.ini");
        // Only the results are checked: kind 6 gives 1 and kind 2 gives 0.
        clipboard = stub.permission(6);
        camera = stub.permission(2);
        // Posts in order: one from another document (dropped), one valid call, one with two
        // parameters where three are bound, and text that is not JSON.
        stub.post("https://evil.example/", R"({"id":1,"method":"hkcall","params":[1,"logout","{}"]})");
        stub.post("about:blank", R"({"id":2,"method":"hkcall","params":[7,"state","{}"]})");
        stub.post("about:blank", R"({"id":3,"method":"hkcall","params":[8,"state"]})");
        stub.post("about:blank", "not json");
    });
    // Only the two well-formed posts from about:blank get an answer script, so waiting for two
    // means all four were handled.
    ASSERT_TRUE(runUntil(*wv, [&] { return stub.texts("ExecuteScript").size() >= 2; }));
    EXPECT_EQ(navigated, 1);
    EXPECT_EQ(https, 1);
    EXPECT_EQ(file, 1);
    // Both new-window requests return 1, but only the https address is opened; the file address is
    // not.
    EXPECT_EQ(plat->urls, std::vector<std::string>{"https://kestravavpn.com/help/"});
    EXPECT_EQ(clipboard, 1);
    EXPECT_EQ(camera, 0);
    // The bound function ran once, for the valid post, with the page's own id 7.
    EXPECT_EQ(calls, std::vector<std::string>{"7 state {}"});
    // Answers use the message ids 2 and 3: resolve with null for the call that returns nothing,
    // reject with the mismatch text for the short one.
    EXPECT_EQ(stub.texts("ExecuteScript"),
              (std::vector<std::string>{"window._rpc[2].resolve(null); window._rpc[2] = undefined",
                                        "window._rpc[3].reject(\"function arguments mismatch\"); window._rpc[3] = undefined"}));
    EXPECT_NE(logText().find("webview2: message from another document dropped"), std::string::npos);
    EXPECT_NE(logText().find("webview2: navigation cancelled"), std::string::npos);
    EXPECT_NE(logText().find("invalid RPC message: "), std::string::npos);
}

TEST_F(HostTest, ThePagesCallsReachTheAppAndComeBack) {
    // The app handles every call except "crash", which throws so the error path is exercised.
    std::unique_ptr<App> app = NewApp(*plat);
    std::unique_ptr<WebView> wv = NewWithOptions(options());
    ASSERT_TRUE(wv);
    // The third argument is left null in this test.
    UiCalls calls(*wv,
                  [&](std::string_view m, std::string_view p) -> Result<json::OJson> {
                      if (m == "crash") throw std::out_of_range("vector");
                      return app->Handle(m, p);
                  },
                  nullptr);
    wv->Bind("hkcall", bridge::bindable(std::function<void(int64_t, std::string, std::string)>(
                           [&](int64_t id, std::string m, std::string p) { calls.hkcall(id, m, p); })));
    wv->SetHtml("<p>page</p>");
    wv->Dispatch([&] {
        // The ids 7, 8 and 9 inside params are the page's own and come back as the first argument
        // of window.__hkres.
        stub.post("about:blank", R"({"id":1,"method":"hkcall","params":[7,"state","{}"]})");
        stub.post("about:blank", R"({"id":2,"method":"hkcall","params":[8,"crash","{}"]})");
        stub.post("about:blank", R"({"id":3,"method":"hkcall","params":[9,"setSetting","{\"key\":\"mode\",\"value\":\"browser\"}"]})");
    });
    // Returns the first answer script starting with prefix, or "" when none has arrived yet.
    auto answered = [&](const std::string& prefix) {
        for (auto& t : stub.texts("ExecuteScript"))
            if (t.rfind(prefix, 0) == 0) return t;
        return std::string();
    };
    ASSERT_TRUE(runUntil(*wv, [&] {
        return !answered("window.__hkres(7,").empty() && !answered("window.__hkres(8,").empty() &&
               !answered("window.__hkres(9,").empty();
    })) << stub.record().dump();
    std::string state = answered("window.__hkres(7,true,");
    // The prefix "window.__hkres(7,true," is 22 characters, so taking size minus 23 from there
    // drops it and the closing parenthesis, leaving only the JSON result.
    Json j = json::parse(state.substr(std::string("window.__hkres(7,true,").size(), state.size() - 23));
    EXPECT_EQ(j["state"], "off") << state;
    EXPECT_EQ(j["version"], "3.0.2");
    // A thrown exception reaches the page as a failed answer carrying a general message, not the
    // exception's own text.
    EXPECT_EQ(answered("window.__hkres(8,"), R"(window.__hkres(8,false,"内部错误，请重试"))");
    EXPECT_EQ(answered("window.__hkres(9,"), "window.__hkres(9,true,true)");
    EXPECT_EQ(app->settings().Mode, "browser");
    // Reads client.log from the platform's data folder, not the file opened in SetUp.
    std::string appLog = test::readFile(files::join(plat->DataDir(), "client.log"));
    EXPECT_NE(appLog.find("panic in crash vector"), std::string::npos) << appLog;
}

}  // namespace
}  // namespace zk
