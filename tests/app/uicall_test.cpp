// The page's call path: hkcall -> a task -> the handler -> reply -> Dispatch
// -> Eval, against a web view whose UI thread is a loop thread of the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "rpc/uicall.h"
#include "testutil.h"

namespace zk {
namespace {

using namespace std::chrono_literals;

// Runs dispatched functions in order on a thread of its own and records
// every script it is asked to run.
class LoopView final : public WebView {
public:
    // The jthread starts in the initialiser and runs loop on its own thread; ui_ is declared last,
    // so the mutex, condition variable and queues exist before the loop touches them.
    LoopView() : ui_([this](std::stop_token st) { loop(st); }) {}
    // Requesting stop and notifying wakes the loop's wait. The ui_ member, destroyed first as the
    // last declared, then joins before mu_ and cv_ go away.
    ~LoopView() override {
        ui_.request_stop();
        cv_.notify_all();
    }
    void* Window() override { return nullptr; }
    void SetHtml(const std::string&) override {}
    void Init(const std::string&) override {}
    // Records each script under the lock and wakes waiters; the thread check makes any Eval from
    // outside the loop thread fail the test.
    void Eval(const std::string& js) override {
        EXPECT_EQ(std::this_thread::get_id(), ui_.get_id()) << "Eval off the UI thread";
        std::lock_guard lock(mu_);
        evals_.push_back(js);
        cv_.notify_all();
    }
    // Callable from any thread; functions run on the loop thread in the order they were queued.
    void Dispatch(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        q_.push_back(std::move(fn));
        cv_.notify_all();
    }
    Error Bind(const std::string&, bridge::Binding) override { return {}; }
    void Run() override {}
    void Terminate() override {}

    // Waits until n scripts ran; the scripts so far.
    std::vector<std::string> waitEvals(size_t n) {
        std::unique_lock lock(mu_);
        // Gives up after 20 seconds and returns whatever arrived, so a lost answer shows up as a
        // short list instead of a hung test.
        cv_.wait_for(lock, 20s, [&] { return evals_.size() >= n; });
        return evals_;
    }
    // Waits until the script ran.
    bool waitScript(const std::string& s) {
        std::unique_lock lock(mu_);
        // Returns false if the script has not run within 20 seconds.
        return cv_.wait_for(lock, 20s, [&] { return std::find(evals_.begin(), evals_.end(), s) != evals_.end(); });
    }

private:
    // Drains the queue in FIFO order and releases the lock while each function runs. The function
    // can then call Eval or Dispatch, which both take mu_, without deadlocking.
    void loop(std::stop_token st) {
        std::unique_lock lock(mu_);
        while (!st.stop_requested()) {
            // The stop_token overload returns once stop is requested even with an empty queue,
            // which lets the outer loop end.
            cv_.wait(lock, st, [&] { return !q_.empty(); });
            while (!q_.empty()) {
                auto fn = std::move(q_.front());
                q_.pop_front();
                lock.unlock();
                fn();
                lock.lock();
            }
        }
    }
    std::mutex mu_;  // guards q_ and evals_
    // The _any variant is what offers the wait overload taking a stop_token.
    std::condition_variable_any cv_;
    std::deque<std::function<void()>> q_;
    std::vector<std::string> evals_;
    std::jthread ui_;
};

// Every answer is a window.__hkres(id, ok, value) call. A success carries the JSON value. A
// failure carries the error text as a JSON string with quotes, backslashes and newlines escaped.
// Invalid UTF-8 in a value becomes the replacement character EF BF BD.
TEST(UiCalls, AnswerScripts) {
    EXPECT_EQ(UiCalls::replyScript(7, json::OJson{{"state", "on"}, {"n", 2}}),
              R"(window.__hkres(7,true,{"state":"on","n":2}))");
    EXPECT_EQ(UiCalls::replyScript(8, json::OJson(nullptr)), "window.__hkres(8,true,null)");
    EXPECT_EQ(UiCalls::replyScript(9, Error("他说 \"不\" \\ 再见\n下一行")),
              R"(window.__hkres(9,false,"他说 \"不\" \\ 再见\n下一行"))");
    EXPECT_EQ(UiCalls::replyScript(10, json::OJson("\xFF")), "window.__hkres(10,true,\"\xEF\xBF\xBD\")");
}

// The third constructor argument sees each method on the thread that called hkcall. Returning true
// claims the method, so the handler must not run, and the page still gets a null answer through
// Dispatch and Eval.
TEST(UiCalls, WindowMethodsAreDoneOnTheCallingThreadAndAnsweredLater) {
    LoopView view;
    std::vector<std::string> windowCalls;
    std::thread::id caller = std::this_thread::get_id();
    UiCalls calls(
        view, [](std::string_view, std::string_view) -> Result<json::OJson> { ADD_FAILURE() << "handler ran"; return json::OJson(); },
        [&](const std::string& m) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // rfind at position 0 is a prefix test: only names starting with "win." are claimed.
            if (m.rfind("win.", 0) != 0) return false;
            windowCalls.push_back(m);
            return true;
        });
    calls.hkcall(1, "win.min", "{}");
    calls.hkcall(2, "win.hide", "{}");
    // Both claimed calls are answered in call order with null.
    EXPECT_EQ(view.waitEvals(2), (std::vector<std::string>{"window.__hkres(1,true,null)", "window.__hkres(2,true,null)"}));
    EXPECT_EQ(windowCalls, (std::vector<std::string>{"win.min", "win.hide"}));
}

// An exception of any type from the handler is caught. The page gets a fixed internal-error text,
// the log gets a panic line naming the method, and later calls are still served.
TEST(UiCalls, AHandlerThatThrowsAnswersTheInternalErrorAndTheNextCallWorks) {
    test::TempDir dir;
    // 1 << 20 is the size limit passed to openFile, one MiB.
    ASSERT_TRUE(log::openFile(dir.file("client.log"), 1 << 20));
    LoopView view;
    UiCalls calls(
        view,
        [](std::string_view m, std::string_view params) -> Result<json::OJson> {
            if (m == "boom") throw std::runtime_error("index out of range");
            if (m == "odd") throw 42;
            return json::OJson{{"echo", std::string(params)}};
        },
        nullptr);
    calls.hkcall(1, "boom", "{}");
    // Waiting for each answer before the next call fixes the order of the three scripts.
    view.waitEvals(1);
    calls.hkcall(2, "odd", "{}");
    view.waitEvals(2);
    calls.hkcall(3, "state", "{}");
    auto got = view.waitEvals(3);
    log::close();
    EXPECT_EQ(got, (std::vector<std::string>{R"(window.__hkres(1,false,"内部错误，请重试"))",
                                              R"(window.__hkres(2,false,"内部错误，请重试"))",
                                              R"(window.__hkres(3,true,{"echo":"{}"}))"}));
    std::string logText = test::readFile(dir.file("client.log"));
    EXPECT_NE(logText.find(" panic in boom index out of range\n"), std::string::npos) << logText;
    // A thrown int has no message, so only the method name after "panic in" is matched.
    EXPECT_NE(logText.find(" panic in odd "), std::string::npos) << logText;
}

// The first handler blocks until the second call's answer has been evaluated. The test can only
// pass if hkcall returns without waiting for its handler and the two calls run at the same time;
// otherwise the wait times out.
TEST(UiCalls, SlowCallsMayBeAnsweredInTheOppositeOrder) {
    LoopView view;
    UiCalls calls(
        view,
        [&](std::string_view m, std::string_view) -> Result<json::OJson> {
            // The first call finishes only after the second one's answer ran.
            if (m == "delayTest") {
                EXPECT_TRUE(view.waitScript(R"(window.__hkres(2,true,"account"))"));
            }
            return json::OJson(std::string(m == "delayTest" ? "delays" : "account"));
        },
        nullptr);
    calls.hkcall(1, "delayTest", "{}");
    calls.hkcall(2, "account", "{\"force\":true}");
    EXPECT_EQ(view.waitEvals(2), (std::vector<std::string>{R"(window.__hkres(2,true,"account"))",
                                                            R"(window.__hkres(1,true,"delays"))"}));
}

// For each seed, 4 threads send 25 calls each with ids 0 to 99, and seeded random yields vary the
// interleaving. After sorting, each id must have exactly one answer with its own outcome.
TEST(UiCalls, ManyCallsFromManyThreadsEachGetTheirOwnAnswerOnce) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        LoopView view;
        UiCalls calls(
            view,
            [seed](std::string_view m, std::string_view) -> Result<json::OJson> {
                // The handler's delay is derived from the seed and the method name, so no
                // generator is shared between threads.
                std::mt19937 rng(seed * 7919u + unsigned(m.size()) + unsigned(m.back()));
                for (unsigned i = rng() % 20; i > 0; --i) std::this_thread::yield();
                // Methods whose last character code is a multiple of 3 fail. '0' is 48, so ids
                // ending in 0, 3, 6 or 9 (m0, m3, m10 ...) answer false.
                if (m.back() % 3 == 0) return Error("no " + std::string(m));
                return json::OJson(std::string(m));
            },
            nullptr);
        constexpr int kThreads = 4, kPer = 25;
        std::vector<std::jthread> callers;
        for (int t = 0; t < kThreads; ++t)
            callers.emplace_back([&, t] {
                std::mt19937 rng(seed * 31u + unsigned(t));
                for (int i = 0; i < kPer; ++i) {
                    for (unsigned y = rng() % 10; y > 0; --y) std::this_thread::yield();
                    int id = t * kPer + i;
                    calls.hkcall(id, "m" + std::to_string(id), "{}");
                }
            });
        // Clearing the vector joins every caller thread, so all 100 hkcalls have been made before
        // the wait starts.
        callers.clear();
        std::vector<std::string> got = view.waitEvals(kThreads * kPer);
        ASSERT_EQ(got.size(), size_t(kThreads * kPer)) << "seed " << seed;
        // Sorting both sides removes arrival order, so equality means no answer is missing,
        // duplicated or given to another id.
        std::sort(got.begin(), got.end());
        std::vector<std::string> want;
        for (int id = 0; id < kThreads * kPer; ++id) {
            std::string m = "m" + std::to_string(id);
            want.push_back(m.back() % 3 == 0 ? "window.__hkres(" + std::to_string(id) + ",false,\"no " + m + "\")"
                                             : "window.__hkres(" + std::to_string(id) + ",true,\"" + m + "\")");
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "seed " << seed;
    }
}

}  // namespace
}  // namespace zk
