// The WebView2 host: the top-level window, the browser in it, the start-up
// wait with its limit, the window table, the dispatch queue and the loop.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "base/win.h"
#include "webview/host_common.h"
#include "webview/loader.h"
#include "webview/webview2.h"
#include "webview/webview2_abi.h"

namespace zk {

namespace {

using namespace wv2;

std::atomic<int64_t> startupLimitMs{30000};

std::mutex lastErrMu;  // guards lastErr
Error lastErr;

void setLastErr(Error e) {
    std::lock_guard lock(lastErrMu);
    lastErr = std::move(e);
}

// A duration the way the log and the message print it: "30s", "250ms", "1.5s".
std::string durationText(int64_t ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", double(ms) / 1000.0);
    return std::string(buf) + "s";
}

// A string the runtime hands over, freed with CoTaskMemFree.
std::string takeString(LPWSTR s) {
    if (!s) return {};
    std::string out = win::narrow(s);
    CoTaskMemFree(s);
    return out;
}

// The page set by NavigateToString has no address of its own: the runtime
// names it about:blank (some versions give the navigation a data: address).
bool isOwnDocument(const std::string& uri) { return uri == "about:blank" || uri.rfind("data:", 0) == 0; }

// Waits for the start-up limit on a task of its own; when the limit passes
// first it sets timedOut and wakes the UI thread's GetMessageW.
class StartupTimer {
public:
    StartupTimer(std::chrono::milliseconds limit, DWORD uiThread) {
        thread_ = std::thread([this, limit, uiThread] {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, limit, [&] { return stop_; })) {
                timedOut.store(true);
                PostThreadMessageW(uiThread, WM_NULL, 0, 0);
            }
        });
    }
    ~StartupTimer() { finish(); }
    void finish() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> timedOut{false};

private:
    std::mutex mu_;  // guards stop_
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// The embedded browser as the web view uses it.
class browser {
public:
    virtual ~browser() = default;
    virtual bool Embed(HWND parent) = 0;
    virtual void Eval(const std::string& js) = 0;
    virtual void Focus() = 0;
    virtual void Init(const std::string& js) = 0;
    virtual void NavigateToString(const std::string& html) = 0;
    virtual Error NotifyParentWindowPositionChanged() = 0;
    virtual void Resize() = 0;
};

// The WebView2 browser. Its handler objects hold it weakly: a completion
// that arrives after a failed or timed-out attempt finds nothing to call.
class Chromium final : public browser, public std::enable_shared_from_this<Chromium> {
public:
    HWND hwnd = nullptr;
    bool focusOnInit = false;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;
    std::atomic<bool> inited{false};
    std::atomic<bool> failed{false};
    std::string Err;
    ComPtr<ICoreWebView2Environment> environment;
    std::wstring DataPath;
    std::map<int32_t, int32_t> permissions;
    std::function<void(const std::string&)> MessageCallback;
    std::function<void(const std::string&)> openExternal;

    ~Chromium() override { Close(); }

    bool Embed(HWND parent) override {
        hwnd = parent;
        std::weak_ptr<Chromium> self = weak_from_this();
        envHandler_ = makeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [self](HRESULT hr, ICoreWebView2Environment* env) {
                if (auto c = self.lock()) c->environmentCompleted(hr, env);
                return S_OK;
            });
        LoaderCall call = CreateEnvironment(DataPath, envHandler_.get());
        if (call.err) {
            Err = "Webview2Loader: " + call.err.text();
            log::line("Error calling Webview2Loader:", call.err.text());
            return false;
        }
        if (call.hr != S_OK) {
            Err = "CreateCoreWebView2EnvironmentWithOptions HRESULT 0x" + hex08(call.hr, true);
            log::line("Result:", hex08(call.hr, false));
            return false;
        }

        int64_t limit = startupLimitMs.load();
        StartupTimer timer(std::chrono::milliseconds(limit), GetCurrentThreadId());
        MSG msg;
        while (!inited.load()) {
            if (timer.timedOut.load()) {
                Err = "WebView2 启动超时（" + durationText(limit) + " 内没有响应）";
                log::line(Err);
                timer.finish();
                return false;
            }
            if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;  // WM_QUIT
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        timer.finish();
        if (failed.load()) return false;
        if (inited.load() && webview) {
            Init("window.external={invoke:s=>window.chrome.webview.postMessage(s)}");
            return true;
        }
        if (Err.empty()) Err = "WebView2 初始化被中断（消息循环提前结束）";
        return false;
    }

    void Eval(const std::string& js) override {
        if (webview) webview->ExecuteScript(win::wide(js).c_str(), nullptr);
    }
    void Init(const std::string& js) override {
        if (webview) webview->AddScriptToExecuteOnDocumentCreated(win::wide(js).c_str(), nullptr);
    }
    void NavigateToString(const std::string& html) override {
        if (!webview) return;
        ++ownNavigations_;
        webview->NavigateToString(win::wide(html).c_str());
    }
    void Focus() override {
        if (controller) controller->MoveFocus(kMoveFocusProgrammatic);
        else focusOnInit = true;
    }
    void Resize() override {
        if (!controller) return;
        RECT r{};
        GetClientRect(hwnd, &r);
        controller->put_Bounds(r);
    }
    Error NotifyParentWindowPositionChanged() override {
        if (!controller) return {};
        if (HRESULT hr = controller->NotifyParentWindowPositionChanged(); FAILED(hr))
            return Error("NotifyParentWindowPositionChanged HRESULT 0x" + hex08(hr, true));
        return {};
    }
    void Close() {
        if (controller) controller->Close();
        webview.reset();
        controller.reset();
        environment.reset();
    }

private:
    void fail(const std::string& text) {
        Err = text;
        log::line(text);
        failed.store(true);
        inited.store(true);
    }

    void environmentCompleted(HRESULT hr, ICoreWebView2Environment* env) {
        if (inited.load()) return;
        if (FAILED(hr) || !env) {
            fail("Creating environment failed with HRESULT 0x" + hex08(hr, true));
            return;
        }
        environment = ComPtr<ICoreWebView2Environment>::ref(env);
        std::weak_ptr<Chromium> self = weak_from_this();
        ctrlHandler_ = makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [self](HRESULT hr, ICoreWebView2Controller* ctrl) {
                if (auto c = self.lock()) c->controllerCompleted(hr, ctrl);
                return S_OK;
            });
        // A refusal right away would otherwise leave the wait to the limit.
        if (HRESULT call = env->CreateCoreWebView2Controller(hwnd, ctrlHandler_.get()); FAILED(call))
            fail("Creating controller failed with HRESULT 0x" + hex08(call, true));
    }

    void controllerCompleted(HRESULT hr, ICoreWebView2Controller* ctrl) {
        if (inited.load()) return;
        if (FAILED(hr) || !ctrl) {
            fail("Creating controller failed with HRESULT 0x" + hex08(hr, true));
            return;
        }
        controller = ComPtr<ICoreWebView2Controller>::ref(ctrl);
        if (HRESULT got = ctrl->get_CoreWebView2(webview.put()); FAILED(got) || !webview) {
            fail("Creating controller failed with HRESULT 0x" + hex08(FAILED(got) ? got : E_POINTER, true));
            return;
        }
        EventRegistrationToken token{};
        webview->add_WebMessageReceived(forward<ICoreWebView2WebMessageReceivedEventHandler>(&Chromium::messageReceived).get(), &token);
        webview->add_PermissionRequested(forward<ICoreWebView2PermissionRequestedEventHandler>(&Chromium::permissionRequested).get(), &token);
        webview->add_NavigationStarting(forward<ICoreWebView2NavigationStartingEventHandler>(&Chromium::navigationStarting).get(), &token);
        webview->add_NewWindowRequested(forward<ICoreWebView2NewWindowRequestedEventHandler>(&Chromium::newWindowRequested).get(), &token);
        inited.store(true);
        if (focusOnInit) controller->MoveFocus(kMoveFocusProgrammatic);
    }

    // A handler object for an event of the core web view that calls the
    // member with the event's arguments while this browser lives.
    template <class H, class Args>
    ComPtr<H> forward(void (Chromium::*member)(Args*)) {
        return makeHandler<H>([self = weak_from_this(), member](ICoreWebView2*, Args* args) {
            if (auto c = self.lock()) (c.get()->*member)(args);
            return S_OK;
        });
    }

    // The bridge answers only our own page: a message from any other
    // document is dropped.
    void messageReceived(ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        args->get_Source(&source);
        if (!isOwnDocument(takeString(source))) {
            log::line("webview2: message from another document dropped");
            return;
        }
        LPWSTR text = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&text))) {
            takeString(text);
            return;
        }
        std::string s = takeString(text);
        if (MessageCallback) MessageCallback(s);
    }

    void permissionRequested(ICoreWebView2PermissionRequestedEventArgs* args) {
        int32_t kind = 0;
        args->get_PermissionKind(&kind);
        auto it = permissions.find(kind);
        args->put_State(it == permissions.end() ? kPermissionStateDefault : it->second);
    }

    // The document-creation scripts (and with them the call bridge) run in
    // every document the browser shows, so the browser shows only the page
    // that SetHtml gave it: every other navigation (a dropped link, a script
    // changing the address, a reload) is cancelled.
    void navigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        if (ownNavigations_ > 0 && isOwnDocument(takeString(uri))) {
            --ownNavigations_;
            return;
        }
        args->put_Cancel(TRUE);
        log::line("webview2: navigation cancelled");
    }

    // Never a second browser window: secure addresses go to the user's
    // browser, anything else is dropped.
    void newWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        std::string u = takeString(uri);
        if (u.rfind("https://", 0) == 0 && openExternal) openExternal(u);
    }

    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> envHandler_;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> ctrlHandler_;
    int ownNavigations_ = 0;  // SetHtml navigations not yet started; UI thread only
};

class Host;

std::shared_mutex tableMu;  // guards windows
std::map<HWND, Host*> windows;

LRESULT CALLBACK hostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

class Host final : public BridgeHost {
public:
    HWND hwnd = nullptr;
    DWORD mainthread = 0;
    std::shared_ptr<Chromium> browser = std::make_shared<Chromium>();
    bool autofocus = true;

    ~Host() override { discard(); }

    void* Window() override { return hwnd; }
    void SetHtml(const std::string& html) override { browser->NavigateToString(html); }
    void Init(const std::string& js) override { browser->Init(js); }
    void Eval(const std::string& js) override { browser->Eval(js); }

    void Dispatch(std::function<void()> fn) override {
        dispatchq_.push(std::move(fn));
        PostThreadMessageW(mainthread, WM_APP, 0, 0);
    }

    void Run() override {
        MSG msg;
        for (;;) {
            if (GetMessageW(&msg, nullptr, 0, 0) == -1) return;  // only with bad arguments: never
            if (msg.message == WM_APP && msg.hwnd == nullptr) {
                dispatchq_.drain();
                continue;
            }
            if (msg.message == WM_QUIT) return;
            HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            if (root && IsDialogMessageW(root, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    void Terminate() override { PostQuitMessage(0); }

    // The message text from the page, on the UI thread.
    void msgcb(const std::string& text) { pageMessage(text); }

    bool CreateWithOptions(const ViewOptions& o) {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        HICON icon = static_cast<HICON>(
            LoadImageW(inst, MAKEINTRESOURCEW(o.iconId), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = hostWndProc;
        wc.hInstance = inst;
        wc.hIcon = icon;
        wc.hIconSm = icon;
        wc.lpszClassName = L"webview";
        RegisterClassExW(&wc);  // a later attempt uses the class of the first

        int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
        if (o.centred) {
            x = (GetSystemMetrics(SM_CXSCREEN) - int(o.width)) >> 1;
            y = (GetSystemMetrics(SM_CYSCREEN) - int(o.height)) >> 1;
        }
        hwnd = CreateWindowExW(0, L"webview", win::wide(o.title).c_str(), WS_OVERLAPPEDWINDOW, x, y, int(o.width),
                               int(o.height), nullptr, nullptr, inst, nullptr);
        if (!hwnd) {
            // Leaves Err empty: the user sees the general text, the log the reason.
            log::line("webview2: CreateWindowExW:", win::errorText(GetLastError()));
            return false;
        }
        {
            std::unique_lock lock(tableMu);
            windows[hwnd] = this;
        }
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
        SetFocus(hwnd);
        if (!browser->Embed(hwnd)) return false;
        browser->Resize();
        return true;
    }

    // Closes the browser while its parent still exists, takes the window out
    // of the table, so its WM_DESTROY does not end the message loop, then
    // destroys it.
    void discard() {
        browser->Close();
        if (hwnd) {
            forget();
            DestroyWindow(hwnd);
            hwnd = nullptr;
        }
    }
    void forget() {
        std::unique_lock lock(tableMu);
        windows.erase(hwnd);
    }

    LRESULT wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case WM_DESTROY:
                browser->Close();
                PostQuitMessage(0);
                return 0;
            case WM_NCDESTROY:
                // Destroyed from outside (the end of the run): nothing of it stays behind.
                forget();
                hwnd = nullptr;
                return DefWindowProcW(h, msg, wp, lp);
            case WM_MOVE:
            case WM_MOVING:
                browser->NotifyParentWindowPositionChanged();
                return 0;
            case WM_SIZE:
                browser->Resize();
                return 0;
            case WM_ACTIVATE:
                if (wp != 0 && autofocus) browser->Focus();
                return 0;
            case WM_CLOSE:
                DestroyWindow(h);
                return 0;
            case WM_NCLBUTTONDOWN:
                SetFocus(h);
                return DefWindowProcW(h, msg, wp, lp);
            default:
                return DefWindowProcW(h, msg, wp, lp);
        }
    }

private:
    DispatchQueue dispatchq_;
};

LRESULT CALLBACK hostWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Host* host = nullptr;
    {
        std::shared_lock lock(tableMu);
        auto it = windows.find(hwnd);
        if (it != windows.end()) host = it->second;
    }
    if (!host) return DefWindowProcW(hwnd, msg, wp, lp);
    return host->wndProc(hwnd, msg, wp, lp);
}

}  // namespace

void initUiThread() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) std::fprintf(stderr, "Warning: CoInitializeEx call failed: E=%s\n", hex08(hr, false).c_str());
    loaderPath();  // fixed now, before anything can change the process's folder
}

Error lastCreateError() {
    std::lock_guard lock(lastErrMu);
    return lastErr;
}

std::unique_ptr<WebView> NewWithOptions(const ViewOptions& o) {
    auto w = std::make_unique<Host>();
    w->autofocus = o.autofocus;
    Chromium& c = *w->browser;
    c.permissions[kPermissionClipboardRead] = kPermissionStateAllow;
    c.MessageCallback = [host = w.get()](const std::string& text) { host->msgcb(text); };
    c.openExternal = o.openExternal;
    c.DataPath = win::wide(o.dataFolder);
    w->mainthread = GetCurrentThreadId();
    setLastErr(Error());

    if (!w->CreateWithOptions(o)) {
        setLastErr(Error(c.Err.empty() ? "WebView2 创建失败（原因未知）" : c.Err));
        w->discard();
        return nullptr;
    }
    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT hr = c.webview->get_Settings(settings.put()); FAILED(hr) || !settings) {
        setLastErr(Error("get_Settings HRESULT 0x" + hex08(FAILED(hr) ? hr : E_POINTER, true)));
        w->discard();
        return nullptr;
    }
    if (HRESULT hr = settings->put_AreDefaultContextMenusEnabled(o.debug); FAILED(hr))
        log::line(win::errorText(static_cast<unsigned long>(hr)));
    if (HRESULT hr = settings->put_AreDevToolsEnabled(o.debug); FAILED(hr))
        log::line(win::errorText(static_cast<unsigned long>(hr)));
    return w;
}

namespace webview_test {
void setStartupLimit(std::chrono::milliseconds limit) { startupLimitMs.store(limit.count()); }
void setLoaderPath(const std::string& path) { wv2::setLoaderPathForTest(path); }
}  // namespace webview_test

}  // namespace zk
