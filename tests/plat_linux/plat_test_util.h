// Helpers for the Linux platform's tests: steps run in child processes of
// this test program (plat_main.cpp), for crashes and for a GSettings backend
// or an environment of their own.
#pragma once

#include <string>
#include <vector>

#include "plat_linux/linux_platform.h"

namespace zk::test {

struct StepResult {
    int exit = -1;  // 128 + the signal when one ended it
    std::string output;
};

// Runs this program as "--step name args..." with extra environment
// entries ("NAME=value"), waiting for it to end.
StepResult runStep(const std::string& name, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});

// Options for a platform on a scratch data folder, secrets in its key file.
LinuxPlatform::Options optionsFor(const std::string& dataDir);

// Runs a shell command; its exit status.
int sh(const std::string& command);

}  // namespace zk::test
