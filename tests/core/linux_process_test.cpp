// Child processes and stray cores on Linux: what a child inherits, which
// processes count as stray cores and how they are stopped. Runs with the
// lifecycle tests in namespaces of their own, since KillStrayCores stops
// every core it finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "core/core_fixture.h"

namespace zk {
namespace {

using test::CoreWorld;
using test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string procText(int pid, const char* name) {
    return trimSpace(test::readFile("/proc/" + std::to_string(pid) + "/" + name));
}

int parentOf(int pid) {
    std::string status = procText(pid, "status");
    auto at = status.find("\nPPid:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 6);
}

bool listed(int pid) {
    auto pids = LinuxPlatform::findPids("zelkor-core");
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A copy of sleep named zelkor-core that any user may run.
std::string sleepingCore(const TempDir& dir) {
    std::string bin = dir.file("bin");
    fs::create_directories(bin);
    fs::copy_file("/bin/sleep", bin + "/zelkor-core");
    for (const std::string& p : {dir.path(), bin, bin + "/zelkor-core"})
        ::chmod(p.c_str(), 0755);
    return bin + "/zelkor-core";
}

TEST(LinuxProcess, ChildSeesOnlyTheStandardStreams) {
    TempDir dir;
    // Held open without close-on-exec, as libcurl holds its sockets.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    ChildProcess p;
    p.exe = "/bin/sleep";
    p.args = {"30"};
    p.output = OutputFile::create(dir.file("out"));
    ASSERT_FALSE(p.start());
    // sleep opens locale files for a moment after it starts; what the child
    // inherited stays.
    std::set<std::string> fds;
    CoreWorld::eventually([&] {
        fds.clear();
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd"))
            fds.insert(e.path().filename().string());
        return fds.size() == 3;
    }, 2);
    std::string out = fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/fd/1").string();
    p.sendSignal(SIGKILL);
    p.wait();
    ::close(leaky);

    std::string got;
    for (const auto& fd : fds) got += fd + " ";
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << "the child holds descriptors " << got;
    EXPECT_EQ(out, dir.file("out"));
}

// The core gets SIGTERM when the client ends however it ends (the host's
// end is seen in tests/tools/devhost_test.cpp). Linux sends a parent-death
// signal when the thread that started the child ends, so a core started from
// a task that finishes must not get it then. The core here reports the
// signal it was given (prctl PR_GET_PDEATHSIG) and stays.
TEST(LinuxProcess, PreparedCoreGetsSigtermAtTheClientsEndNotItsThreads) {
    TempDir dir;
    LinuxPlatform::Options o;
    o.dataDir = dir.file("data");
    o.keyFile = dir.file("key");
    LinuxPlatform plat(o);
    ChildProcess p;
    p.exe = "/usr/bin/python3";
    p.args = {"-c",
              "import ctypes, sys, time\n"
              "s = ctypes.c_int()\n"
              "ctypes.CDLL(None).prctl(2, ctypes.byref(s))\n"
              "print(s.value, flush=True)\n"
              "time.sleep(30)\n"};
    p.output = OutputFile::create(dir.file("out"));
    plat.PrepareCore(p);
    Error err;
    std::thread([&] { err = p.start(); }).join();
    ASSERT_FALSE(err) << err.text();
    std::jthread reaper([&] { p.wait(); });
    std::string said;
    CoreWorld::eventually([&] { return !(said = trimSpace(test::readFile(dir.file("out")))).empty(); }, 10);
    bool early = p.waitExitFor(300ms);
    p.sendSignal(SIGKILL);
    EXPECT_EQ(said, std::to_string(SIGTERM)) << "the parent-death signal the core was given";
    EXPECT_FALSE(early) << "the core ended with the thread that started it";
}

TEST(LinuxProcess, FindPidsListsOnlyOurUserAndNamespaces) {
    if (geteuid() != 0) GTEST_SKIP() << "starting processes as another user or in other namespaces needs root";
    TempDir dir;
    std::string core = sleepingCore(dir);
    struct Case {
        const char* name;
        std::vector<std::string> argv;  // runs core itself, or forks it (pid namespace)
        bool forks;
        bool want;
    } cases[] = {
        {"ours", {core, "30"}, false, true},
        {"another user", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", core, "30"},
         false, false},
        {"another pid namespace", {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", core, "30"}, true, false},
        {"another mount namespace", {"/usr/bin/unshare", "--mount", core, "30"}, false, false},
    };
    for (const Case& c : cases) {
        ChildProcess p;
        p.exe = c.argv[0];
        p.args.assign(c.argv.begin() + 1, c.argv.end());
        ASSERT_FALSE(p.start()) << c.name;
        int started = static_cast<int>(p.pid());
        // The core is the started process once it has executed the copy, or
        // the child that unshare forked.
        auto findCore = [&] {
            if (!c.forks) return procText(started, "comm") == "zelkor-core" ? started : 0;
            for (const auto& e : fs::directory_iterator("/proc")) {
                int pid = std::atoi(e.path().filename().c_str());
                if (pid > 0 && parentOf(pid) == started && procText(pid, "comm") == "zelkor-core")
                    return pid;
            }
            return 0;
        };
        int target = 0;
        CoreWorld::eventually([&] { return (target = findCore()) != 0; }, 5);
        EXPECT_NE(target, 0) << c.name << ": the core did not start";
        if (target != 0) {
            EXPECT_EQ(listed(target), c.want) << c.name;
            ::kill(target, SIGKILL);
        }
        p.sendSignal(SIGKILL);
        p.wait();
    }
}

// The stray found first, on SIGINT, tells the second to execute another
// program; by the time its turn comes the second is no core any more and
// must not be signalled, though its id and start are the same.
TEST(LinuxProcess, StrayStopLeavesAProcessThatIsNoLongerACore) {
    TempDir dir;
    std::string flag = dir.file("flag");
    auto script = [&](const std::string& name, const std::string& body) {
        std::string bin = dir.file(name);
        fs::create_directories(bin);
        test::writeFile(bin + "/zelkor-core", "#!/usr/bin/python3\nimport os, pathlib, signal, sys, time\n" + body);
        ::chmod((bin + "/zelkor-core").c_str(), 0700);
        return bin + "/zelkor-core";
    };
    std::string first = script("first",
                               "signal.signal(signal.SIGINT, lambda *_: pathlib.Path(sys.argv[1]).touch())\n"
                               "pathlib.Path(sys.argv[2]).touch()\n"
                               "while True: time.sleep(1)\n");
    std::string second = script("second",
                                "pathlib.Path(sys.argv[2]).touch()\n"
                                "while not os.path.exists(sys.argv[1]): time.sleep(0.02)\n"
                                "os.execv('/bin/sleep', ['sleep', '30'])\n");
    ChildProcess a, b;
    a.exe = first;
    a.args = {flag, dir.file("a-ready")};
    b.exe = second;
    b.args = {flag, dir.file("b-ready")};
    ASSERT_FALSE(a.start());
    ASSERT_FALSE(b.start());
    int aStatus = -1;
    std::jthread reapA([&] { aStatus = a.wait(); });
    std::jthread reapB([&] { b.wait(); });
    // Ends both, whatever happens below, so that the reapers return.
    struct Kill {
        ChildProcess &a, &b;
        ~Kill() {
            a.sendSignal(SIGKILL);
            b.sendSignal(SIGKILL);
        }
    } cleanup{a, b};
    ASSERT_TRUE(CoreWorld::eventually(
        [&] { return files::exists(dir.file("a-ready")) && files::exists(dir.file("b-ready")); }, 10));
    ASSERT_TRUE(listed(static_cast<int>(a.pid())) && listed(static_cast<int>(b.pid())));
    ASSERT_LT(a.pid(), b.pid()) << "the first stray must be stopped first";

    LinuxPlatform::Options o;
    o.dataDir = dir.file("data");
    o.exeDir = dir.file("bin");
    o.keyFile = dir.file("key");
    o.strayGraceMs = 1000;
    LinuxPlatform plat(o);
    plat.KillStrayCores();

    ASSERT_TRUE(a.waitExitFor(1s));
    reapA.join();
    EXPECT_EQ(aStatus, 128 + SIGKILL) << "the first stray ignores SIGINT and is killed after the grace";
    EXPECT_FALSE(b.waitExitFor(300ms)) << "a process that is no longer a core was signalled";
    EXPECT_EQ(procText(static_cast<int>(b.pid()), "comm"), "sleep");
}

}  // namespace
}  // namespace zk
