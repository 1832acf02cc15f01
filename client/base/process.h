// Child processes: a description filled before the start (executable,
// arguments, working folder, an output file for both output streams, and
// the Windows start attributes), then the running process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace zk {

// A file that receives a child's output; opened before the start, closed
// when the last owner lets go.
class OutputFile {
public:
    // Creates or empties the file (0600).
    static std::shared_ptr<OutputFile> create(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    intptr_t native() const { return native_; }  // fd on POSIX, HANDLE on Windows

private:
    explicit OutputFile(intptr_t n) : native_(n) {}
    intptr_t native_;
};

class ChildProcess {
public:
    // The description.
    std::string exe;
    std::vector<std::string> args;
    std::string dir;                     // empty: the caller's
    std::shared_ptr<OutputFile> output;  // none: output discarded
    uint32_t creationFlags = 0;          // Windows only
    bool hideWindow = false;             // Windows only: SW_HIDE
    // POSIX only: a signal the child gets when this process ends, however
    // it ends (0: none). Such children are started from a thread that lives
    // as long as the process, since Linux sends the signal when the thread
    // that started the child ends.
    int parentDeathSignal = 0;
    // Linux only: capabilities the program runs with, raised as ambient
    // capabilities in the child; each must be in this process's permitted
    // set (one that is not is left out).
    std::vector<int> ambientCaps;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    Error start();
    int64_t pid() const { return pid_; }

    // Blocks until the process has exited and returns its exit status. Call
    // it from one task only: on POSIX it reaps the process.
    int wait();
    // True when the process has exited within d; usable from any task.
    bool waitExitFor(std::chrono::milliseconds d) const { return exited_->waitFor(d); }
    bool exited() const { return exited_->fired(); }

#ifdef _WIN32
    void* handle() const { return handle_; }
#else
    // Sends a signal unless the process has already been reaped.
    void sendSignal(int sig);
#endif

private:
    int64_t pid_ = 0;
    SignalPtr exited_ = std::make_shared<Signal>();
    mutable std::mutex mu_;  // guards reaped_
    bool reaped_ = false;
    int status_ = -1;
#ifdef _WIN32
    void* handle_ = nullptr;
#endif
};

// Builds a Windows command line from arguments with the quoting rules that
// CommandLineToArgvW undoes.
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace zk
