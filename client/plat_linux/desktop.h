// Work that must run on the desktop's main loop (GTK's, on the default main
// context) when the platform is called from another thread: the call is
// handed to the loop and waited for. Without a loop attached, nothing runs
// and the caller degrades.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zk {

// One call on the loop. start runs on the loop's thread and must end in
// finish, at once or later (from a signal handler); it may leave cancel
// behind for a detach that comes first.
struct UiCall {
    std::function<void(const std::shared_ptr<UiCall>&)> start;
    std::function<void()> cancel;  // loop thread only
    void* owner = nullptr;         // the main window, set before start

    void finish(std::string value = {}, bool ok = true);
    // Waits for finish; the value, or nothing when it failed or was cancelled.
    bool wait(std::string* value);

private:
    std::mutex mu_;  // guards done_, ok_, value_
    std::condition_variable cv_;
    bool done_ = false;
    bool ok_ = false;
    std::string value_;
};

class DesktopLoop {
public:
    void attach(void* owner);
    void detach();
    // Hands the call to the loop; false when no loop is attached (the call
    // never runs then). On the loop's own thread the call starts at once.
    bool post(const std::shared_ptr<UiCall>& call);
    // Whether the caller is the loop's thread.
    static bool onLoopThread();

    // Shared with the calls handed to the loop, which may run after this
    // object has gone.
    struct State {
        std::mutex mu;  // guards attached, owner, pending
        bool attached = false;
        void* owner = nullptr;
        std::vector<std::weak_ptr<UiCall>> pending;
    };

private:
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace zk
