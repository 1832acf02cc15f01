// The nftables kill switch, for real, in the network namespace the test runs
// in (see tests/CMakeLists.txt): a veth pair stands for the way out, and a
// TUN device named as the core names its own for the tunnel; a datagram that
// our table drops fails to send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "plat_linux/linux_platform.h"
#include "plat_test_util.h"
#include "testutil.h"

namespace zk::test {

namespace {

// Whether a datagram to addr:port leaves: our output chain answers a drop
// with EPERM to the sender.
bool sends(const std::string& addr, int port = 9) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (addr.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t n = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
    int err = errno;
    ::close(fd);
    if (n < 0 && err != EPERM) ADD_FAILURE() << "send to " << addr << ": " << std::strerror(err);
    return n == 1;
}

bool tableThere() { return sh("nft list table inet zelkor_ks >/dev/null 2>&1") == 0; }

class KillSwitch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The way out, and the core's TUN device.
        ASSERT_EQ(sh("ip link add zkout type veth peer name zkpeer && ip link set zkpeer up && "
                     "ip addr add 10.99.0.1/24 dev zkout && ip -6 addr add 2001:db8::1/64 dev zkout nodad && "
                     "ip link set zkout up && ip tuntap add dev ZELKOR mode tun && "
                     "ip addr add 10.98.0.1/24 dev ZELKOR && ip link set ZELKOR up"),
                  0)
            << "needs root in a network namespace of its own";
    }
    static void TearDownTestSuite() {
        sh("ip link del zkout; ip tuntap del dev ZELKOR mode tun; nft delete table inet zelkor_ks 2>/dev/null");
    }

    TempDir dir;
    std::string data = dir.file("data");
    std::string state = files::join(data, "killswitch.json");
    const std::vector<std::string> servers{"10.99.0.3", "2001:db8::3", "not an address; flush ruleset"};

    void expectOpen(const char* when) {
        for (const char* a : {"10.99.0.2", "10.99.0.3", "2001:db8::2", "10.98.0.2", "127.0.0.1"})
            EXPECT_TRUE(sends(a)) << when << ": " << a;
    }
};

TEST_F(KillSwitch, BlocksAllButTheListedAddressesTheTunnelAndLoopbackUntilReleased) {
    LinuxPlatform p(optionsFor(data));
    expectOpen("before");
    EXPECT_FALSE(p.KillSwitchActive());

    ASSERT_FALSE(p.KillSwitchEngage({"/opt/zelkor/zelkor-core"}, servers));
    EXPECT_TRUE(p.KillSwitchActive());
    EXPECT_TRUE(files::exists(state));
    struct Case {
        const char* addr;
        int port;
        bool leaves;
    };
    for (const Case& c : {Case{"10.99.0.2", 9, false}, Case{"2001:db8::2", 9, false}, Case{"10.99.0.3", 443, true},
                          Case{"2001:db8::3", 443, true}, Case{"10.98.0.2", 9, true}, Case{"127.0.0.1", 9, true},
                          Case{"10.99.0.2", 53, true}})
        EXPECT_EQ(sends(c.addr, c.port), c.leaves) << "engaged: " << c.addr << ":" << c.port;

    // A second engage keeps the first state and table.
    std::string first = readFile(state);
    EXPECT_FALSE(p.KillSwitchEngage({}, {"10.99.0.2"}));
    EXPECT_EQ(readFile(state), first);
    EXPECT_FALSE(sends("10.99.0.2"));

    ASSERT_FALSE(p.KillSwitchRelease());
    EXPECT_FALSE(p.KillSwitchActive());
    EXPECT_FALSE(tableThere());
    expectOpen("released");
    EXPECT_FALSE(p.KillSwitchRelease()) << "a release with nothing engaged succeeds";
}

// What a crashed client leaves, and what the next start does with it: a
// real engage in a child that is killed, then the piece a crash at another
// moment would not have left is taken away.
TEST_F(KillSwitch, StartUpRepairsWhatACrashLeft) {
    struct Case {
        const char* name;
        bool removeState;   // the state file lost
        bool removeTable;   // the crash came before the table was made
        bool keep;          // logged in with automatic connect: the connect lifts it
        bool blockedAfter;  // still blocked after the start-up clean-up
    };
    for (const Case& c : {Case{"engaged", false, false, false, false}, Case{"state file lost", true, false, false, false},
                          Case{"before the table", false, true, false, false},
                          Case{"kept for the automatic connect", false, false, true, true}}) {
        StepResult crash = runStep("engage-crash", {data, "10.99.0.3"});
        ASSERT_EQ(crash.exit, 128 + SIGKILL) << c.name << ": " << crash.output;
        ASSERT_TRUE(tableThere()) << c.name;
        ASSERT_FALSE(sends("10.99.0.2")) << c.name;
        if (c.removeState) files::remove(state);
        if (c.removeTable) {
            ASSERT_EQ(sh("nft delete table inet zelkor_ks"), 0);
        }
        writeFile(state + ".tmp-abcdef", "half");

        StepResult start = runStep("startup", {data, c.keep ? "keep" : ""});
        ASSERT_EQ(start.exit, 0) << c.name << ": " << start.output;
        EXPECT_EQ(!sends("10.99.0.2"), c.blockedAfter) << c.name;
        EXPECT_EQ(tableThere(), c.blockedAfter) << c.name;
        EXPECT_EQ(files::exists(state), c.blockedAfter) << c.name;
        EXPECT_FALSE(files::exists(state + ".tmp-abcdef")) << c.name;
        LinuxPlatform p(optionsFor(data));
        EXPECT_FALSE(p.KillSwitchRelease()) << c.name;
        expectOpen(c.name);
    }
}

TEST_F(KillSwitch, RepairRemovesOurTableWithOrWithoutItsStateFile) {
    for (bool lost : {false, true}) {
        LinuxPlatform p(optionsFor(data));
        ASSERT_FALSE(p.KillSwitchEngage({}, servers));
        if (lost) files::remove(state);
        std::vector<std::string> lines = p.RepairNetwork();
        ASSERT_GE(lines.size(), 3u) << lost;
        EXPECT_EQ(lines[0], "已停止残留的核心程序");
        EXPECT_EQ(lines[1], "已解除断线保护（恢复防火墙设置）") << lost;
        EXPECT_EQ(lines[2], "已恢复系统代理设置");
        EXPECT_FALSE(tableThere()) << lost;
        EXPECT_FALSE(p.KillSwitchActive()) << lost;
        expectOpen(lost ? "repaired, state lost" : "repaired");
    }
    LinuxPlatform p(optionsFor(data));
    std::vector<std::string> lines = p.RepairNetwork();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "已恢复系统代理设置") << "nothing engaged: no kill switch line";
}

}  // namespace

}  // namespace zk::test
