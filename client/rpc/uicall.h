// The page's calls into the client. The page calls the bound function
// hkcall(id, method, params); window methods are done at once on the UI
// thread, every other method runs the handler (App's Handle) on a task of
// its own, and the answer reaches the page as window.__hkres(id, ok, data),
// run on the UI thread through the web view's Dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "webview/webview.h"

namespace zk {

class UiCalls {
public:
    using Handler = std::function<Result<json::OJson>(std::string_view method, std::string_view params)>;
    // Does a window method ("win.min", "win.drag", "win.hide") on the UI
    // thread; false when the method is not one.
    using WindowCall = std::function<bool(const std::string& method)>;

    UiCalls(WebView& wv, Handler handler, WindowCall windowCall);
    // Waits for the calls still running.
    ~UiCalls() = default;
    void finish() { tasks_.stopAndJoin(); }

    // Bound under the name "hkcall"; runs on the UI thread and returns at once.
    void hkcall(int64_t id, const std::string& method, const std::string& params);

    // Hands the answer to the UI thread.
    void reply(int64_t id, const Result<json::OJson>& result);

    // The answer script: window.__hkres(id,true,<json>) or
    // window.__hkres(id,false,"<error>").
    static std::string replyScript(int64_t id, const Result<json::OJson>& result);

private:
    void run(int64_t id, const std::string& method, const std::string& params);

    WebView& wv_;
    Handler handler_;
    WindowCall windowCall_;
    TaskGroup tasks_;  // last member: joined before the rest goes
};

}  // namespace zk
