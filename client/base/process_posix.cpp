#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "base/process.h"

extern char** environ;

namespace zk {

namespace {

// Runs jobs, one at a time, on a thread that lives until the process ends.
// Never destroyed: its thread may still be waiting for work while static
// objects are torn down at exit.
class Launcher {
public:
    static Launcher& get() {
        static Launcher* l = new Launcher();
        return *l;
    }

    void run(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        std::future<void> done = task.get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(task));
        }
        cv_.notify_one();
        done.get();
    }

private:
    Launcher() {
        std::thread([this] {
            for (;;) {
                std::packaged_task<void()> job;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [&] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mu_;  // guards jobs_
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
};

std::string execError(const std::string& exe, int err) {
    return "exec " + exe + ": " + std::generic_category().message(err);
}

// An ambient capability must also be inheritable; only the system calls,
// since this runs between fork and exec. A capability we do not have is
// refused by the kernel and left out.
void raiseAmbient(const std::vector<int>& caps) {
    if (caps.empty()) return;
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0) return;
    for (int cap : caps) data[cap / 32].inheritable |= 1u << (cap % 32);
    if (::syscall(SYS_capset, &head, data) != 0) {
        // One of them is not permitted: each on its own.
        for (int cap : caps) {
            if (::syscall(SYS_capget, &head, data) != 0) return;
            data[cap / 32].inheritable |= 1u << (cap % 32);
            ::syscall(SYS_capset, &head, data);
        }
    }
    for (int cap : caps) ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
}

// fork and exec, for a child that asks for the parent-death signal before
// it runs the program (posix_spawn has no attribute for it). Between the
// two the child makes only async-signal-safe calls; an error there comes
// back through a close-on-exec pipe. The same streams as posix_spawn's
// file actions in ChildProcess::start.
Error forkExec(const std::string& exe, char* const* argv, const std::string& dir, int out, int deathSignal,
               const std::vector<int>& caps, pid_t& pid) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error(execError(exe, errno));
    const pid_t parent = ::getpid();
    const long maxFd = ::sysconf(_SC_OPEN_MAX);
    pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return Error(execError(exe, err));
    }
    if (pid == 0) {
        auto fail = [&](int err) {
            (void)!::write(errPipe[1], &err, sizeof err);
            ::_exit(127);
        };
        if (deathSignal != 0) {
            if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0) fail(errno);
            // The parent may have ended before the signal was asked for.
            if (::getppid() != parent) ::_exit(127);
        }
        raiseAmbient(caps);
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull < 0) fail(errno);
        int o = out >= 0 ? out : devNull;
        if (::dup2(devNull, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) fail(errno);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(errno);
        // Only the three standard streams reach the program; the error pipe
        // stays open until the exec, which closes it.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (long fd = 3; fd < maxFd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        ::execve(exe.c_str(), argv, environ);
        fail(errno);
    }
    ::close(errPipe[1]);
    int err = 0;
    ssize_t n;
    do {
        n = ::read(errPipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::waitpid(pid, nullptr, 0);
        pid = 0;
        return Error(execError(exe, err));
    }
    return {};
}

}  // namespace

std::shared_ptr<OutputFile> OutputFile::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::shared_ptr<OutputFile>(new OutputFile(fd));
}

OutputFile::~OutputFile() { ::close(static_cast<int>(native_)); }

ChildProcess::~ChildProcess() = default;

Error ChildProcess::start() {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    if (parentDeathSignal != 0 || !ambientCaps.empty()) {
        int out = output ? static_cast<int>(output->native()) : -1;
        pid_t pid = 0;
        Error err;
        Launcher::get().run([&] { err = forkExec(exe, argv.data(), dir, out, parentDeathSignal, ambientCaps, pid); });
        if (err) return err;
        pid_ = pid;
        return {};
    }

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
        return Error(execError(exe, rc));
    }

    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Error(execError(exe, rc));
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
