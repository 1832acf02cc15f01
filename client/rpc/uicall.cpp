#include "rpc/uicall.h"

#include "base/log.h"
#include "webview/bridge.h"

namespace zk {

namespace {
constexpr const char* kInternalError = "内部错误，请重试";
}

UiCalls::UiCalls(WebView& wv, Handler handler, WindowCall windowCall)
    : wv_(wv), handler_(std::move(handler)), windowCall_(std::move(windowCall)) {}

std::string UiCalls::replyScript(int64_t id, const Result<json::OJson>& result) {
    if (!result) return "window.__hkres(" + std::to_string(id) + ",false," + bridge::jsString(result.error().text()) + ")";
    return "window.__hkres(" + std::to_string(id) + ",true," + json::dump(*result) + ")";
}

void UiCalls::reply(int64_t id, const Result<json::OJson>& result) {
    // Always through the queue, also on the UI thread: the answer runs in a
    // later pass of the message loop, never inside the event of the call.
    wv_.Dispatch([&wv = wv_, script = replyScript(id, result)] { wv.Eval(script); });
}

void UiCalls::hkcall(int64_t id, const std::string& method, const std::string& params) {
    if (windowCall_ && windowCall_(method)) {
        reply(id, json::OJson(nullptr));
        return;
    }
    // Each call has an OS thread of its own for its whole run, which is what
    // the program picker's system dialog needs ("browseExe").
    tasks_.spawn([this, id, method, params] { run(id, method, params); });
}

void UiCalls::run(int64_t id, const std::string& method, const std::string& params) {
    if (!log::guarded(method, [&] { reply(id, handler_(method, params)); })) reply(id, Error(kInternalError));
}

}  // namespace zk
