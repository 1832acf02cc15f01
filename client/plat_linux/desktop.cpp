/*
 * Carries a UiCall from any thread onto the default GLib main context. post records the call as
 * pending and schedules dispatch, dispatch starts it only while a loop is attached, and finish
 * wakes wait; detach fails every pending call so no waiter stays blocked.
 */
#include "plat_linux/desktop.h"

#include <glib.h>

#include <algorithm>

namespace zk {

void UiCall::finish(std::string value, bool ok) {
    std::lock_guard lock(mu_);
    // Only the first finish counts, so a later cancel or signal cannot overwrite the result.
    if (done_) return;
    done_ = true;
    ok_ = ok;
    value_ = std::move(value);
    cv_.notify_all();
}

bool UiCall::wait(std::string* value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (value) *value = value_;
    return ok_;
}

namespace {

struct Posted {
    std::shared_ptr<DesktopLoop::State> state;
    std::shared_ptr<UiCall> call;
};

int dispatch(void* data) {
    auto* p = static_cast<Posted*>(data);
    bool attached;
    {
        std::lock_guard lock(p->state->mu);
        attached = p->state->attached;
    }
    // A call that reaches a detached loop fails instead of starting.
    if (!attached) p->call->finish({}, false);
    else p->call->start(p->call);
    return G_SOURCE_REMOVE;
}

}  // namespace

void DesktopLoop::attach(void* owner) {
    std::lock_guard lock(s_->mu);
    s_->attached = true;
    s_->owner = owner;
}

void DesktopLoop::detach() {
    std::vector<std::weak_ptr<UiCall>> pending;
    {
        std::lock_guard lock(s_->mu);
        s_->attached = false;
        s_->owner = nullptr;
        pending.swap(s_->pending);
    }
    // Every waiter is answered: the loop that would have run its call is
    // about to end.
    for (auto& w : pending) {
        if (auto call = w.lock()) {
            if (call->cancel) call->cancel();
            call->finish({}, false);
        }
    }
}

bool DesktopLoop::onLoopThread() { return g_main_context_is_owner(g_main_context_default()); }

bool DesktopLoop::post(const std::shared_ptr<UiCall>& call) {
    {
        std::lock_guard lock(s_->mu);
        if (!s_->attached) return false;
        call->owner = s_->owner;
        // Finished calls are dropped as new ones come.
        std::erase_if(s_->pending, [](const std::weak_ptr<UiCall>& w) { return w.expired(); });
        s_->pending.push_back(call);
    }
    // On the owning thread this runs dispatch at once; the Posted copy keeps the State alive until
    // its destroy function deletes it.
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT, dispatch, new Posted{s_, call},
        [](void* p) { delete static_cast<Posted*>(p); });
    return true;
}

}  // namespace zk
