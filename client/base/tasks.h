// Background tasks that are owned: a TaskGroup joins every task it started
// when it is destroyed (after asking them to stop), so nothing outlives the
// object whose members it uses.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"

namespace zk {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { stopAndJoin(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a new thread; fn may watch the stop token.
    void spawn(std::function<void(std::stop_token)> fn) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mu_);
        reapLocked();
        if (closed_) return;
        tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                                  // One failing task must not end the process.
                                  log::guarded("task", [&] { fn(st); });
                                  done->store(true);
                              }),
                              done});
    }
    void spawn(std::function<void()> fn) {
        spawn([fn = std::move(fn)](std::stop_token) { fn(); });
    }

    // Asks every task to stop and waits for all of them. Tasks spawned
    // afterwards are not started.
    void stopAndJoin() {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t.thread.request_stop();
        for (auto& t : tasks)
            if (t.thread.joinable()) t.thread.join();
    }

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reapLocked() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;  // guards tasks_ and closed_
    std::list<Task> tasks_;
    bool closed_ = false;
};

}  // namespace zk
