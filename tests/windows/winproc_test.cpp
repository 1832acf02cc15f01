// Children of the Windows client: each gets only the handle meant for it,
// tools have a time limit, and their output in the console's code page
// reaches the user as text. Under Wine with the stand-in tools first on the
// search path; winplat_tests runs with a Chinese locale (console code page
// 936, GBK), as on a Chinese Windows.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "plat_windows/win_platform.h"
#include "testutil.h"
#include "win_testutil.h"

namespace zk {
namespace {

using namespace std::chrono_literals;
using test::setEnv;

const bool kToolsFirst = [] {
    test::fakeToolsFirst();
    return true;
}();

struct ToolEnv {
    test::TempDir dir;
    ToolEnv() {
        setEnv("ZK_FAKE_LOG", dir.file("tools.log"));
        for (const char* t : {"NETSH", "SCHTASKS", "IPCONFIG"}) {
            for (const char* k : {"ZK_FAKE_EXIT_", "ZK_FAKE_OUT_", "ZK_FAKE_FAIL_ARG_", "ZK_FAKE_SLEEP_MS_"})
                setEnv((std::string(k) + t).c_str(), "");
        }
    }
};

TEST(WinChildren, AToolGetsNoHandleOfOurs) {
    ToolEnv env;
    // The core's log, open for the core's whole run.
    auto coreLog = OutputFile::create(env.dir.file("core.log"));
    ASSERT_TRUE(coreLog);
    setEnv("ZK_FAKE_HANDLE", std::to_string(static_cast<uintptr_t>(coreLog->native())));
    ToolRun r = runTool("ipconfig", {"/all"});
    setEnv("ZK_FAKE_HANDLE", "");
    EXPECT_EQ(r.output, "not inherited");
}

TEST(WinChildren, AToolIsNotHeldUpByAChildStartedWhileItRuns) {
    ToolEnv env;
    setEnv("ZK_FAKE_SLEEP_MS_SCHTASKS", "1500");
    auto run = std::async(std::launch::async, [] { return runTool("schtasks", {"/query", "/tn", "ZELKOR"}); });
    std::this_thread::sleep_for(400ms);
    // A long-lived child with an output file, as the core is started.
    ChildProcess other;
    other.exe = files::join(test::exeDir(), "winplat_child.exe");
    other.args = {"exit"};
    other.output = OutputFile::create(env.dir.file("child.log"));
    other.creationFlags = CREATE_NO_WINDOW;
    ASSERT_FALSE(other.start());
    // Had the child taken the tool's pipe along, the run would wait for the
    // child's minute.
    bool ended = run.wait_for(20s) == std::future_status::ready;
    TerminateProcess(static_cast<HANDLE>(other.handle()), 0);
    other.wait();
    ASSERT_TRUE(ended) << "the tool's output pipe reached another child";
    EXPECT_TRUE(run.get().ok());
}

TEST(WinChildren, AToolThatHangsIsStoppedAtItsLimit) {
    ToolEnv env;
    setEnv("ZK_FAKE_SLEEP_MS_IPCONFIG", "120000");
    auto run = std::async(std::launch::async, [] { return runTool("ipconfig", {"/flushdns"}, 1s); });
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    ToolRun r = run.get();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.startErr.text(), "ipconfig: no answer within 1 s");
}

TEST(WinChildren, ToolOutputInTheConsoleCodePageBecomesText) {
    // GBK, and text that is UTF-8 already (code page 65001).
    EXPECT_EQ(fromCodePage("\xD6\xD0\xCE\xC4 ok", 936), "中文 ok");
    EXPECT_EQ(fromCodePage("中文", CP_UTF8), "中文");
    EXPECT_EQ(fromCodePage("", 936), "");

    if (GetOEMCP() != 936) GTEST_SKIP() << "needs the Chinese console code page (the test's locale)";
    ToolEnv env;
    // What a Chinese Windows prints when access is refused.
    setEnv("ZK_FAKE_OUT_SCHTASKS", "错误: 拒绝访问。");
    setEnv("ZK_FAKE_EXIT_SCHTASKS", "1");
    ToolRun r = runTool("schtasks", {"/query"});
    EXPECT_EQ(r.output, "错误: 拒绝访问。");
    EXPECT_EQ(r.exit, 1u);
}

}  // namespace
}  // namespace zk
