// A one-shot signal: fired once, then every wait returns at once. Used for a
// core process's exit and for stop requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zk {

class Signal {
public:
    void fire() {
        {
            std::lock_guard lock(mu_);
            fired_ = true;
        }
        cv_.notify_all();
    }
    bool fired() const {
        std::lock_guard lock(mu_);
        return fired_;
    }
    void wait() const {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return fired_; });
    }
    // True when fired within d.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return fired_; });
    }
    // The same, ending early (false) when stop is requested. The stop is
    // delivered under mu_, so it can never slip past the wait.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d, std::stop_token stop) const {
        bool stopped = false;
        std::stop_callback onStop(stop, [&] {
            std::lock_guard lock(mu_);
            stopped = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, d, [&] { return fired_ || stopped; });
        return fired_;
    }

private:
    mutable std::mutex mu_;  // guards fired_
    mutable std::condition_variable cv_;
    bool fired_ = false;
};

using SignalPtr = std::shared_ptr<Signal>;

// Sleeps for d unless stop is requested first; false when it was. The stop
// is delivered under the sleep's own lock, so it can never slip past the
// wait (the stop-token wait of condition_variable_any has been seen to miss
// it under Wine).
template <class Rep, class Period>
bool sleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, d, [&] { return stopped; });
    return !stop.stop_requested();
}

}  // namespace zk
