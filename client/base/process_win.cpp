#ifdef _WIN32
#include "base/process.h"

#include "base/files.h"
#include "base/win.h"

namespace zk {

std::shared_ptr<OutputFile> OutputFile::create(const std::string& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};  // inherited by the child
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::shared_ptr<OutputFile>(new OutputFile(reinterpret_cast<intptr_t>(h)));
}

OutputFile::~OutputFile() { CloseHandle(reinterpret_cast<HANDLE>(native_)); }

ChildProcess::~ChildProcess() {
    if (handle_) CloseHandle(handle_);
}

Error ChildProcess::start() {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmd = win::wide(windowsCommandLine(argv));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (hideWindow) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    BOOL inherit = FALSE;
    if (output) {
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = reinterpret_cast<HANDLE>(output->native());
        si.hStdInput = nullptr;
        inherit = TRUE;
    }
    PROCESS_INFORMATION pi{};
    std::wstring wdir = win::wide(dir);
    if (!CreateProcessW(win::wide(exe).c_str(), cmd.data(), nullptr, nullptr, inherit,
                        creationFlags, nullptr, dir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
        DWORD err = GetLastError();
        return Error("exec " + exe + ": error " + std::to_string(err));
    }
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return {};
}

int ChildProcess::wait() {
    WaitForSingleObject(handle_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    {
        std::lock_guard lock(mu_);
        reaped_ = true;
        status_ = static_cast<int>(code);
    }
    exited_->fire();
    return status_;
}

}  // namespace zk
#endif
