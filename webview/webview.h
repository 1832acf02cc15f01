// The web view as the rest of the client uses it: one top-level window with
// an embedded browser that shows the page, runs scripts in it, receives its
// messages and runs functions on the UI thread. One implementation per OS;
// what the page speaks to it (bridge.h) is shared.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "webview/bridge.h"

namespace zk {

class WebView {
public:
    virtual ~WebView() = default;

    // All but Dispatch must be called on the UI thread.
    virtual void* Window() = 0;
    // Shows the page from the text, without a URL.
    virtual void SetHtml(const std::string& html) = 0;
    // Runs the script at the start of every document created afterwards.
    virtual void Init(const std::string& js) = 0;
    // Runs the script in the current document; the result is not awaited.
    virtual void Eval(const std::string& js) = 0;
    // Runs fn later on the UI thread; callable from any task. Functions run
    // in the order of their Dispatch calls.
    virtual void Dispatch(std::function<void()> fn) = 0;
    // Makes fn callable from the page as window[name]; bind before SetHtml.
    virtual Error Bind(const std::string& name, bridge::Binding fn) = 0;
    // The message loop; returns when the loop receives WM_QUIT (Terminate).
    virtual void Run() = 0;
    virtual void Terminate() = 0;
};

}  // namespace zk
