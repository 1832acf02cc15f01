// The Linux platform's tests, and the steps they run in child processes:
// "--step NAME ARGS..." runs one step and exits with its result.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "plat_linux/linux_platform.h"
#include "plat_test_util.h"
#include "testutil.h"

namespace zk::test {

// Each platform built on the same data folder shares its state files and key file, which is how a
// child step and the test that ran it see the same kill switch and proxy backup.
LinuxPlatform::Options optionsFor(const std::string& dataDir) {
    LinuxPlatform::Options o;
    o.dataDir = dataDir;
    o.keyFile = dataDir + "/secret.key";
    o.secrets = LinuxPlatform::SecretStore::File;
    return o;
}

namespace {

// Version 3 of the capability header holds two 32-bit words, so the word and bit come from cap /
// 32 and cap % 32: CAP_NET_ADMIN (12) clears mask 0x1000 in word 0. Clearing it from the permitted
// set too means the process cannot raise it again; false if either call fails.
bool dropCap(int cap) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &head, caps) != 0) return false;
    caps[cap / 32].effective &= ~(1u << (cap % 32));
    caps[cap / 32].permitted &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &head, caps) == 0;
}

// Each step gets the data folder first.
const std::map<std::string, std::function<int(LinuxPlatform&, const std::vector<std::string>&)>> kSteps{
    // The client crashes with its proxy set: nothing after the switch runs.
    {"proxy-on-crash",
     [](LinuxPlatform& p, const std::vector<std::string>&) {
         // A failure exits with 1 and prints the error, so the test tells it apart from the 128 +
         // SIGKILL that a real crash gives.
         if (Error err = p.SetSystemProxy(true)) {
             std::printf("%s", err.text().c_str());
             return 1;
         }
         ::raise(SIGKILL);
         return 1;
     }},
    {"proxy-on",
     [](LinuxPlatform& p, const std::vector<std::string>&) {
         Error err = p.SetSystemProxy(true);
         std::printf("%s", err.text().c_str());
         return err ? 1 : 0;
     }},
    {"startup",
     [](LinuxPlatform& p, const std::vector<std::string>& a) {
         // An empty string passed by the test counts as no "keep".
         p.StartupCleanup(!a.empty() && a[0] == "keep");
         return 0;
     }},
    // Without CAP_NET_ADMIN: what a connect is told, one answer a line.
    {"connect-allowed",
     [](LinuxPlatform& p, const std::vector<std::string>&) {
         // Exit 3 marks a failed drop, apart from the 0 the test expects; the first line is
         // hasNetAdmin as 0 or 1, then one line each for browser, global, kill switch and both.
         if (!dropCap(CAP_NET_ADMIN)) return 3;
         std::printf("%d\n", LinuxPlatform::hasNetAdmin());
         for (auto [global, ks] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}})
             std::printf("%s\n", p.ConnectAllowed(global, ks).text().c_str());
         return 0;
     }},
    // As a user other than root whose only capability is CAP_NET_ADMIN (as
    // the file capability gives it): the capabilities the core starts with.
    {"core-caps",
     [](LinuxPlatform& p, const std::vector<std::string>& a) {
         auto out = OutputFile::create(a.at(0));
         // PR_SET_KEEPCAPS keeps the permitted set across the change to uid 65534; the group is
         // changed first because once the uid is not root it can no longer be. Exits 3, 4 and 5
         // tell which setup step failed.
         if (!out || ::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0)
             return 3;
         __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
         __user_cap_data_struct caps[2]{};
         caps[0].permitted = caps[0].effective = 1u << CAP_NET_ADMIN;
         if (::syscall(SYS_capset, &head, caps) != 0) return 4;
         ChildProcess core;
         core.exe = "/bin/grep";
         core.args = {"^Cap", "/proc/self/status"};
         core.output = out;
         // PrepareCore must run before start for the core to inherit the capability; grep then
         // writes its own Cap lines to the output file.
         p.PrepareCore(core);
         if (core.start()) return 5;
         return core.wait();
     }},
    // The client crashes with the kill switch engaged.
    {"engage-crash",
     [](LinuxPlatform& p, const std::vector<std::string>& a) {
         if (Error err = p.KillSwitchEngage({}, a)) {
             std::printf("%s", err.text().c_str());
             return 1;
         }
         ::raise(SIGKILL);
         return 1;
     }},
};

}  // namespace

// env runs the entries before the program name as the child's environment, then this program with
// --step. If the start fails, exit stays -1 and output is empty.
StepResult runStep(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempDir out;
    ChildProcess c;
    c.exe = "/usr/bin/env";
    c.args = env;
    c.args.push_back(files::selfExe());
    c.args.push_back("--step");
    c.args.push_back(name);
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.output = OutputFile::create(out.file("out"));
    StepResult r;
    if (c.start()) return r;
    r.exit = c.wait();
    r.output = readFile(out.file("out"));
    return r;
}

int sh(const std::string& command) {
    ChildProcess c;
    c.exe = "/bin/sh";
    c.args = {"-c", command};
    if (c.start()) return -1;
    return c.wait();
}

}  // namespace zk::test

int main(int argc, char** argv) {
    using namespace zk;
    // The step name and the data folder are both needed; an unknown step exits with 2.
    if (argc >= 4 && std::strcmp(argv[1], "--step") == 0) {
        auto step = test::kSteps.find(argv[2]);
        if (step == test::kSteps.end()) return 2;
        std::vector<std::string> rest(argv + 4, argv + argc);
        LinuxPlatform p(test::optionsFor(argv[3]));
        int rc = step->second(p, rest);
        std::fflush(stdout);
        return rc;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
