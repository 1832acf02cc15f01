// Network privileges: a client without CAP_NET_ADMIN says so before a
// connect that needs it, and a client that has it hands it on to the core.
#include <gtest/gtest.h>

#include <sstream>

#include "plat_test_util.h"
#include "testutil.h"

namespace zk::test {

namespace {

TEST(Privileges, WithoutNetAdminAConnectThatNeedsItIsToldWhatIsMissing) {
    TempDir dir;
    StepResult r = runStep("connect-allowed", {dir.file("data")});
    ASSERT_EQ(r.exit, 0) << r.output;
    std::istringstream in(r.output);
    std::string has, browser, global, ks, both;
    std::getline(in, has);
    std::getline(in, browser);
    std::getline(in, global);
    std::getline(in, ks);
    std::getline(in, both);
    EXPECT_EQ(has, "0");
    EXPECT_EQ(browser, "") << "browser mode without the kill switch needs nothing";
    EXPECT_TRUE(global.starts_with("全局模式需要网络管理权限（CAP_NET_ADMIN）")) << global;
    EXPECT_NE(global.find("grant-caps.sh"), std::string::npos) << global;
    EXPECT_TRUE(ks.starts_with("断线保护需要网络管理权限（CAP_NET_ADMIN）")) << ks;
    EXPECT_NE(ks.find("关闭断线保护"), std::string::npos) << ks;
    EXPECT_TRUE(both.starts_with("全局模式和断线保护需要网络管理权限")) << both;
}

TEST(Privileges, TheCoreGetsNetAdminAsAnAmbientCapability) {
    TempDir dir;
    std::string out = dir.file("caps");
    StepResult r = runStep("core-caps", {dir.file("data"), out});
    ASSERT_EQ(r.exit, 0) << r.output;
    std::string caps = readFile(out);
    // CAP_NET_ADMIN is bit 12: 0x1000, and nothing else.
    EXPECT_NE(caps.find("CapEff:\t0000000000001000"), std::string::npos) << caps;
    EXPECT_NE(caps.find("CapAmb:\t0000000000001000"), std::string::npos) << caps;
}

}  // namespace

}  // namespace zk::test
