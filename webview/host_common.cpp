/*
 * Page messages go to the bridge, and each answer script it produces is queued through Dispatch so
 * Eval runs in a later pass of the loop.
 */
#include "webview/host_common.h"

#include "base/log.h"

namespace zk {

bool DispatchQueue::push(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    bool wasEmpty = q_.empty();
    q_.push_back(std::move(fn));
    return wasEmpty;
}

void DispatchQueue::drain() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(mu_);
        // Swapping the queue out lets the functions run unlocked, so one that calls Dispatch again
        // queues for the next drain instead of deadlocking on mu_.
        work.swap(q_);
    }
    for (auto& fn : work) log::guarded("dispatched function", fn);
}

Error BridgeHost::Bind(const std::string& name, bridge::Binding fn) {
    bridge_.bind(name, std::move(fn));
    Init(bridge::bindScript(name));
    return {};
}

void BridgeHost::pageMessage(const std::string& text) {
    log::guarded("web message", [&] {
        bridge_.onMessage(text, [this](std::string script) {
            Dispatch([this, script = std::move(script)] { Eval(script); });
        });
    });
}

}  // namespace zk
