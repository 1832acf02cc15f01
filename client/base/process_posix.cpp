#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/process.h"

extern char** environ;

namespace zk {

std::shared_ptr<OutputFile> OutputFile::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::shared_ptr<OutputFile>(new OutputFile(fd));
}

OutputFile::~OutputFile() { ::close(static_cast<int>(native_)); }

ChildProcess::~ChildProcess() = default;

Error ChildProcess::start() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out = output ? static_cast<int>(output->native()) : -1;
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out, 1);
        posix_spawn_file_actions_adddup2(&fa, out, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // Only the three standard streams reach the child. Descriptors that
    // libraries open without close-on-exec (libcurl's sockets and its wake-up
    // pair, for one) would otherwise keep the client's connections alive in
    // the core. Runs after the dup2s above, so the output file is closed too.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3); rc != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return Error("exec " + exe + ": " + std::generic_category().message(rc));
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Error("exec " + exe + ": " + std::generic_category().message(rc));
    pid_ = pid;
    return {};
}

int ChildProcess::wait() {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (r < 0 && errno == EINTR);
    {
        std::lock_guard lock(mu_);
        reaped_ = true;
        if (r < 0) status_ = -1;
        else if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
        else status_ = 128 + WTERMSIG(status);
    }
    exited_->fire();
    return status_;
}

void ChildProcess::sendSignal(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_ && pid_ > 0) ::kill(static_cast<pid_t>(pid_), sig);
}


}  // namespace zk
#endif
