// What every web view host does alike, whatever its browser: the bound
// functions with the bridge behind them, the page's messages handed to the
// bridge with each answer run later through Dispatch, and the queue that
// Dispatch fills for the UI thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "webview/bridge.h"
#include "webview/webview.h"

namespace zk {

// Functions waiting to run on the UI thread, in the order they came.
class DispatchQueue {
public:
    // True when the queue was empty before: a host that wakes its loop once
    // per batch wakes it now.
    bool push(std::function<void()> fn);
    // Runs what is queued (on the UI thread). One bad function must not end
    // the process: it is logged and the rest still run.
    void drain();

private:
    std::mutex mu_;  // guards q_
    std::deque<std::function<void()>> q_;
};

class BridgeHost : public WebView {
public:
    Error Bind(const std::string& name, bridge::Binding fn) override;

protected:
    // One message text from our own page, on the UI thread inside the
    // browser's event: nothing may unwind into the browser, and the answer
    // runs in a later pass of the loop.
    void pageMessage(const std::string& text);

private:
    bridge::Bridge bridge_;
};

}  // namespace zk
