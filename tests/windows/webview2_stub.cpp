// A stand-in for WebView2Loader.dll and the runtime behind it, built as
// WebView2Loader.dll for the Windows tests. It implements the few COM
// objects the host calls, delivers completions and events on the UI thread
// through a message window of its own, and is scripted by the test:
//   - in the test's own process through the zkStub* exports;
//   - in a zelkor.exe under test through environment variables:
//       ZK_STUB_SCRIPT  a JSON file with the script (keys as in Script)
//       ZK_STUB_LOG     a file that receives one JSON line per recorded call
//       ZK_STUB_INBOX   a folder polled for *.json files, each one event for
//                       the page: {"message": text, "source": uri},
//                       {"navigate": uri}, {"newWindow": uri}
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/win.h"
#include "webview/webview2_abi.h"

using namespace zk::wv2;
using Json = nlohmann::json;

namespace {

using zk::win::wide;
// A null pointer becomes an empty string, so optional wide arguments such as a missing user data
// folder are recorded as "" instead of reaching the conversion.
std::string narrow(const wchar_t* w) { return w ? zk::win::narrow(w) : std::string(); }
// The copy lives in CoTaskMemAlloc memory, the allocator COM string out-parameters use, so the
// host can free it with CoTaskMemFree. The buffer is one unit longer than the text and the
// terminator is written by hand.
LPWSTR coString(const std::string& s) {
    std::wstring w = wide(s);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = 0;
    return out;
}
// Gives "" when the variable is unset (n is 0) or when its value needs 4096 units or more, because
// then GetEnvironmentVariableW returns the size it needs instead of copying. Callers treat both
// cases as absent.
std::string envVar(const wchar_t* name) {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(name, buf, 4096);
    return n && n < 4096 ? narrow(buf) : std::string();
}

// What the test wants the runtime to do.
struct Script {
    std::string version = "120.0.2210.91";  // "" with versionHr 0x80070002: not installed
    // Returned as is by GetAvailableCoreWebView2BrowserVersionString, whatever version holds.
    HRESULT versionHr = S_OK;
    HRESULT envHr = S_OK;           // CreateCoreWebView2EnvironmentWithOptions' own answer
    // n counts calls across the process through envCalls. With 2, the first two environment
    // completions fail with envFailHr and the third succeeds.
    int envFailCount = 0;           // the first n environments complete with envFailHr
    HRESULT envFailHr = E_FAIL;
    bool envNever = false;          // the environment never completes
    HRESULT ctrlCallHr = S_OK;      // CreateCoreWebView2Controller's own answer
    HRESULT ctrlHr = S_OK;          // the controller completion
    // When set, CreateCoreWebView2Controller returns S_OK and never calls the handler, so the host
    // waits with no controller.
    bool ctrlNever = false;
    HRESULT settingsHr = S_OK;      // get_Settings
    std::string ownUri = "about:blank";  // the address of a NavigateToString navigation
};

std::mutex mu;  // guards everything below
Script script;
// Set on the first read so ZK_STUB_SCRIPT is parsed at most once. zkStubConfigure also sets it, so
// the file can never overwrite a script configured in the same process.
bool scriptLoaded = false;
// Every noted call in order, cleared only by zkStubConfigure and read back through zkStubRecord.
Json record = Json::array();
// Environment creations since the last configure, compared with envFailCount to choose which
// completions fail.
int envCalls = 0;
// Stub COM objects constructed and not yet destroyed, read by zkStubLive. It is atomic because
// Obj's constructor and destructor run without holding mu.
std::atomic<int> live{0};

// The caller must hold mu. A missing variable, an unreadable file or non-object JSON leaves the
// defaults in place. HRESULT keys are read as 64-bit, so 0x80070002 can be written as the positive
// 2147942402 and then narrowed to HRESULT. Absent HRESULT keys mean S_OK, except envFailHr, which
// defaults to E_FAIL.
void loadScriptLocked() {
    if (scriptLoaded) return;
    scriptLoaded = true;
    std::string file = envVar(L"ZK_STUB_SCRIPT");
    if (file.empty()) return;
    std::ifstream in(std::filesystem::path(wide(file)));
    // With exceptions off, bad input gives a discarded value, and is_object rejects it below.
    Json j = Json::parse(in, nullptr, false);
    if (!j.is_object()) return;
    Script s;
    s.version = j.value("version", s.version);
    s.versionHr = HRESULT(j.value("versionHr", int64_t(0)));
    s.envHr = HRESULT(j.value("envHr", int64_t(0)));
    s.envFailCount = j.value("envFailCount", 0);
    s.envFailHr = HRESULT(j.value("envFailHr", int64_t(E_FAIL)));
    s.envNever = j.value("envNever", false);
    s.ctrlCallHr = HRESULT(j.value("ctrlCallHr", int64_t(0)));
    s.ctrlHr = HRESULT(j.value("ctrlHr", int64_t(0)));
    s.ctrlNever = j.value("ctrlNever", false);
    s.settingsHr = HRESULT(j.value("settingsHr", int64_t(0)));
    s.ownUri = j.value("ownUri", s.ownUri);
    // Assigned only after every key is read, so the shared script changes in one step.
    script = s;
}

// Returns a copy, so callers can read fields after the lock is gone even if zkStubConfigure
// replaces the script in between.
Script currentScript() {
    std::lock_guard lock(mu);
    loadScriptLocked();
    return script;
}

// Appends the entry to the in-memory record and, when ZK_STUB_LOG is set, one line to that file.
// That way the test can read the calls of a separate zelkor.exe as well as its own.
void note(Json entry) {
    // Dumped before the lock is taken, with invalid UTF-8 replaced instead of throwing, since
    // entries carry text that comes from the host.
    std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mu);
    record.push_back(std::move(entry));
    std::string file = envVar(L"ZK_STUB_LOG");
    if (!file.empty()) {
        std::ofstream out(std::filesystem::path(wide(file)), std::ios::app | std::ios::binary);
        // The file is opened and closed for each entry, so each line is on disk as soon as its
        // call is noted.
        out << line << "\n";
    }
}

// ---- The UI thread's message window: completions and events arrive there.

constexpr UINT kRun = WM_APP + 0x100;
// Created on the first environment request. The thread that makes that call owns it, and every
// later() callback runs there.
HWND pump = nullptr;

// Takes back ownership of the function that later() allocated, runs it, and frees it when fn
// leaves scope.
LRESULT CALLBACK pumpProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRun) {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
        (*fn)();
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// Calling it again does nothing. It is called from CreateCoreWebView2EnvironmentWithOptions so the
// window belongs to the host's UI thread. HWND_MESSAGE makes it a message-only window: it is never
// shown and gets no broadcasts.
void ensurePump() {
    if (pump) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = pumpProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZkStubPump";
    RegisterClassW(&wc);
    pump = CreateWindowExW(0, L"ZkStubPump", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// Runs fn later on the UI thread, as the runtime delivers its callbacks.
void later(std::function<void()> fn) { PostMessageW(pump, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn)))); }

// ---- COM objects

template <class I>
class Obj : public I {
public:
    // Counted into live so the test can see objects the host still holds.
    Obj() { ++live; }
    virtual ~Obj() { --live; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid())) {
            this->AddRef();
            *out = static_cast<I*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The object deletes itself when the count reaches zero. The result comes from the local n
    // because the members are gone by then.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    // Starts at 1: the creator owns the first reference, which ComPtr::adopt takes over without
    // adding another.
    std::atomic<ULONG> refs_{1};
};

// Stands in for a method the host does not call here: the arguments are ignored and the answer is
// E_NOTIMPL.
#define NOTIMPL(...) override { return E_NOTIMPL; }

// A fresh one is handed out on every get_Settings. Only the two setters below are recorded, so the
// test sees what the host chose for dev tools and context menus.
class Settings final : public Obj<ICoreWebView2Settings> {
public:
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
        note({{"call", "put_AreDevToolsEnabled"}, {"value", bool(v)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
        note({{"call", "put_AreDefaultContextMenusEnabled"}, {"value", bool(v)}});
        return S_OK;
    }
};

// Carries one message from the page. get_WebMessageAsJson gives the text encoded as a JSON string
// (hi becomes "hi", quotes included), while TryGetWebMessageAsString gives it raw.
class MessageArgs final : public Obj<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
        *v = coString(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
        *v = coString(Json(text_).dump());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
        *v = coString(text_);
        return S_OK;
    }

private:
    std::string source_, text_;
};

// The host answers through put_State, and View::permission reads state back after the handler has
// run.
class PermissionArgs final : public Obj<ICoreWebView2PermissionRequestedEventArgs> {
public:
    explicit PermissionArgs(int32_t kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = coString("about:blank");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(int32_t* k) override {
        *k = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        *v = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(int32_t* s) override {
        *s = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(int32_t s) override {
        state = s;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) NOTIMPL()
    int32_t state = -1;  // -1: never answered

private:
    int32_t kind_;
};

// The host cancels through put_Cancel, and View::navigate reads cancel back once the handler
// returns.
class NavigationArgs final : public Obj<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit NavigationArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = coString(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        *v = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        *v = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
        *v = 1;
        return S_OK;
    }
    BOOL cancel = FALSE;

private:
    std::string uri_;
};

// The host marks the request dealt with through put_Handled, and View::newWindow reports that
// flag.
class NewWindowArgs final : public Obj<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = coString(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
        handled = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
        *v = handled;
        return S_OK;
    }
    BOOL handled = FALSE;

private:
    std::string uri_;
};

class View;
// Each new View sets it. A view's destructor clears it only while it is still current, so an older
// view dying leaves a newer one in place.
View* current = nullptr;  // the newest web view; UI thread only

class View final : public Obj<ICoreWebView2> {
public:
    View() { current = this; }
    ~View() override {
        if (current == this) current = nullptr;
    }

    // Drops the host's handlers so the view keeps no references into the host after Close. Later
    // events then find no handler and are only recorded.
    void closeHandlers() {
        onMessage.reset();
        onPermission.reset();
        onNavigation.reset();
        onNewWindow.reset();
    }

    // The post is recorded even when no handler is registered, so the test can tell a message that
    // reached nobody.
    void post(const std::string& source, const std::string& text) {
        note({{"call", "postMessage"}, {"source", source}, {"text", text}});
        if (!onMessage) return;
        // adopt takes the constructor's reference, so args lives until this scope ends even if the
        // handler releases its own.
        ComPtr<MessageArgs> args = ComPtr<MessageArgs>::adopt(new MessageArgs(source, text));
        onMessage->Invoke(this, args.get());
    }
    bool navigate(const std::string& uri) {
        ComPtr<NavigationArgs> args = ComPtr<NavigationArgs>::adopt(new NavigationArgs(uri));
        if (onNavigation) onNavigation->Invoke(this, args.get());
        // Noted after the handler so the entry shows the host's decision. The result is true when
        // the host cancelled.
        note({{"call", "navigation"}, {"uri", uri}, {"cancelled", bool(args->cancel)}});
        return args->cancel;
    }
    bool newWindow(const std::string& uri) {
        ComPtr<NewWindowArgs> args = ComPtr<NewWindowArgs>::adopt(new NewWindowArgs(uri));
        if (onNewWindow) onNewWindow->Invoke(this, args.get());
        note({{"call", "newWindow"}, {"uri", uri}, {"handled", bool(args->handled)}});
        return args->handled;
    }
    // The result is -1 when no handler ran or the handler never set a state.
    int32_t permission(int32_t kind) {
        ComPtr<PermissionArgs> args = ComPtr<PermissionArgs>::adopt(new PermissionArgs(kind));
        if (onPermission) onPermission->Invoke(this, args.get());
        note({{"call", "permission"}, {"kind", kind}, {"state", args->state}});
        return args->state;
    }

    // A failing settingsHr is returned without writing out. On success, the new object's first
    // reference passes to the caller.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        HRESULT hr = currentScript().settingsHr;
        if (FAILED(hr)) return hr;
        *out = new Settings();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = coString("about:blank");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) NOTIMPL()
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        note({{"call", "NavigateToString"}, {"text", narrow(html)}});
        // The runtime asks whether the navigation may start, a little later.
        std::string uri = currentScript().ownUri;
        // The extra reference keeps the view alive until the posted callback runs, even if the
        // host releases it first. The callback drops that reference after navigating.
        AddRef();
        later([this, uri] {
            navigate(uri);
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* t) override {
        // ref adds a reference, so the handler stays alive while registered. A second add replaces
        // the first, so only one handler per event is kept.
        onNavigation = ComPtr<ICoreWebView2NavigationStartingEventHandler>::ref(h);
        // Each event kind has a fixed token. Removal answers E_NOTIMPL, so the value is never
        // checked here.
        t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                      EventRegistrationToken* t) override {
        onPermission = ComPtr<ICoreWebView2PermissionRequestedEventHandler>::ref(h);
        t->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR js, IUnknown* h) override {
        note({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"text", narrow(js)}, {"handler", h != nullptr}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) NOTIMPL()
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, IUnknown* h) override {
        note({{"call", "ExecuteScript"}, {"text", narrow(js)}, {"handler", h != nullptr}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(int32_t, IUnknown*, IUnknown*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE Reload() NOTIMPL()
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) NOTIMPL()
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        onMessage = ComPtr<ICoreWebView2WebMessageReceivedEventHandler>::ref(h);
        t->value = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE GoBack() NOTIMPL()
    HRESULT STDMETHODCALLTYPE GoForward() NOTIMPL()
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) NOTIMPL()
    HRESULT STDMETHODCALLTYPE Stop() NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        onNewWindow = ComPtr<ICoreWebView2NewWindowRequestedEventHandler>::ref(h);
        t->value = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) NOTIMPL()

private:
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> onMessage;
    ComPtr<ICoreWebView2PermissionRequestedEventHandler> onPermission;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> onNavigation;
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> onNewWindow;
};

class Controller final : public Obj<ICoreWebView2Controller> {
public:
    // A view is made with each controller, so every controller brings a new current view.
    Controller() : view_(ComPtr<View>::adopt(new View())) {}
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        note({{"call", "put_Bounds"}, {"width", r.right - r.left}, {"height", r.bottom - r.top}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) NOTIMPL()
    HRESULT STDMETHODCALLTYPE MoveFocus(int32_t reason) override {
        note({{"call", "MoveFocus"}, {"reason", reason}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) NOTIMPL()
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) NOTIMPL()
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) NOTIMPL()
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        note({{"call", "NotifyParentWindowPositionChanged"}});
        return S_OK;
    }
    // Handlers are dropped, but the view stays referenced until the controller itself is released.
    HRESULT STDMETHODCALLTYPE Close() override {
        note({{"call", "Close"}});
        // The runtime lets go of the host's handlers when the controller closes.
        if (view_) view_->closeHandlers();
        return S_OK;
    }
    // Adds a reference for the caller, as COM out-parameters require, while the controller keeps
    // its own.
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        view_->AddRef();
        *out = view_.get();
        return S_OK;
    }

private:
    ComPtr<View> view_;
};

class Environment final : public Obj<ICoreWebView2Environment> {
public:
    // Checks in order: a failing ctrlCallHr fails the call itself, then ctrlNever swallows it,
    // then ctrlHr decides the completion posted to the UI thread.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        Script s = currentScript();
        note({{"call", "CreateCoreWebView2Controller"}, {"parent", parent != nullptr}});
        if (FAILED(s.ctrlCallHr)) return s.ctrlCallHr;
        if (s.ctrlNever) return S_OK;
        // ref keeps the host's handler alive until the posted lambda has run.
        auto h = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::ref(handler);
        later([h, hr = s.ctrlHr] {
            if (FAILED(hr)) {
                h->Invoke(hr, nullptr);
                return;
            }
            // The handler gets a borrowed pointer and must AddRef to keep it; otherwise the
            // controller and its view go when c leaves scope.
            ComPtr<Controller> c = ComPtr<Controller>::adopt(new Controller());
            h->Invoke(S_OK, c.get());
        });
        return S_OK;
    }
};

// ---- The inbox: events for the page from outside the process.

void inboxLoop(std::wstring dir) {
    // Runs on a detached thread for the life of the process, polling the folder every 50 ms.
    for (;;) {
        Sleep(50);
        std::vector<std::filesystem::path> files;
        // The error_code form turns a missing or unreadable folder into an empty listing instead
        // of an exception.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir), ec))
            if (e.path().extension() == L".json") files.push_back(e.path());
        // Sorted by path, so writers control the delivery order by naming, e.g. 001.json before
        // 002.json.
        std::sort(files.begin(), files.end());
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Closed before removal so the file is not held open while it is deleted.
            in.close();
            // Removed before parsing, so a malformed file is dropped once instead of being read
            // again on every pass.
            std::filesystem::remove(f, ec);
            Json j = Json::parse(text, nullptr, false);
            // Without the pump there is no UI thread to run the event on, so the event is dropped.
            if (!j.is_object() || !pump) continue;
            // Runs on the UI thread, where current may be read. Only the first key found, in the
            // order message, navigate, newWindow, is acted on. An object with none of the three
            // does nothing.
            later([j] {
                if (!current) return;
                if (j.contains("message")) current->post(j.value("source", "about:blank"), j["message"].get<std::string>());
                else if (j.contains("navigate")) current->navigate(j["navigate"].get<std::string>());
                else if (j.contains("newWindow")) current->newWindow(j["newWindow"].get<std::string>());
            });
        }
    }
}

void startInbox() {
    // Repeated environment creations start at most one inbox thread.
    static std::once_flag once;
    std::call_once(once, [] {
        std::string dir = envVar(L"ZK_STUB_INBOX");
        if (!dir.empty()) std::thread(inboxLoop, wide(dir)).detach();
    });
}

}  // namespace

// ---- The loader's exports.

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* versionInfo) {
    // A null pointer is written when version is "", like a runtime that reports none. The HRESULT
    // comes separately from versionHr.
    Script s = currentScript();
    note({{"call", "GetAvailableCoreWebView2BrowserVersionString"}, {"folder", folder != nullptr}});
    *versionInfo = s.version.empty() ? nullptr : coString(s.version);
    return s.versionHr;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The script copy is taken before this call is counted.
    Script s = currentScript();
    int n;
    {
        std::lock_guard lock(mu);
        // Counted under mu because zkStubConfigure resets it.
        n = ++envCalls;
    }
    note({{"call", "CreateCoreWebView2EnvironmentWithOptions"}, {"folder", folder != nullptr},
          {"userDataFolder", narrow(userDataFolder)}, {"options", options != nullptr}});
    // Both happen before anything is posted, so completions go to this call's thread, which is the
    // host's UI thread.
    ensurePump();
    startInbox();
    // Any envHr other than S_OK, even another success code, becomes the call's own result, and no
    // completion follows.
    if (s.envHr != S_OK) return s.envHr;
    if (s.envNever) return S_OK;
    auto h = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::ref(handler);
    // For example, with envFailCount 1 the first call (n 1) completes with envFailHr and the
    // second (n 2) completes with an environment.
    HRESULT hr = n <= s.envFailCount ? s.envFailHr : S_OK;
    later([h, hr] {
        if (FAILED(hr)) {
            h->Invoke(hr, nullptr);
            return;
        }
        ComPtr<Environment> env = ComPtr<Environment>::adopt(new Environment());
        h->Invoke(S_OK, env.get());
    });
    return S_OK;
}

// ---- Control for tests in the same process.

extern "C" __declspec(dllexport) void zkStubConfigure(const char* json) {
    // The reset happens even for invalid JSON, which leaves the defaults. Setting scriptLoaded
    // keeps ZK_STUB_SCRIPT from replacing this configuration later.
    Json j = Json::parse(json, nullptr, false);
    {
        std::lock_guard lock(mu);
        scriptLoaded = true;
        script = Script();
        envCalls = 0;
        record = Json::array();
    }
    if (!j.is_object()) return;
    // Keys and defaults are the same as in loadScriptLocked; absent HRESULT keys mean S_OK.
    std::lock_guard lock(mu);
    script.version = j.value("version", script.version);
    script.versionHr = HRESULT(j.value("versionHr", int64_t(0)));
    script.envHr = HRESULT(j.value("envHr", int64_t(0)));
    script.envFailCount = j.value("envFailCount", 0);
    script.envFailHr = HRESULT(j.value("envFailHr", int64_t(E_FAIL)));
    script.envNever = j.value("envNever", false);
    script.ctrlCallHr = HRESULT(j.value("ctrlCallHr", int64_t(0)));
    script.ctrlHr = HRESULT(j.value("ctrlHr", int64_t(0)));
    script.ctrlNever = j.value("ctrlNever", false);
    script.settingsHr = HRESULT(j.value("settingsHr", int64_t(0)));
    script.ownUri = j.value("ownUri", script.ownUri);
}

// The calls recorded since the last configure, as a JSON array. The text
// stays valid until the next call from the same thread.
extern "C" __declspec(dllexport) const char* zkStubRecord() {
    // The buffer is per thread, so the returned pointer stays valid after the lock is released.
    thread_local std::string out;
    std::lock_guard lock(mu);
    out = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    return out.c_str();
}

// Objects of the stand-in still alive (references the host has not released).
extern "C" __declspec(dllexport) int zkStubLive() { return live.load(); }

// Events of the newest web view, run at once; call them on the UI thread.
extern "C" __declspec(dllexport) int zkStubPost(const char* source, const char* text) {
    // Returns 0 when no view exists and 1 after delivery, whether or not a handler received it.
    if (!current) return 0;
    current->post(source, text);
    return 1;
}
// Returns 1 when the host cancelled, 0 when it let the navigation start, and -1 without a view.
extern "C" __declspec(dllexport) int zkStubNavigate(const char* uri) { return current ? current->navigate(uri) : -1; }
// Returns 1 when the host marked the request handled, 0 when it did not, and -1 without a view.
extern "C" __declspec(dllexport) int zkStubNewWindow(const char* uri) { return current ? current->newWindow(uri) : -1; }
// -2 marks a missing view, apart from -1, which the view returns for a request the host never
// answered.
extern "C" __declspec(dllexport) int zkStubPermission(int kind) { return current ? current->permission(kind) : -2; }
