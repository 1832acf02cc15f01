/*
 * Windows side of child processes and output files. ChildProcess::start joins exe and args into
 * one command line, converts it to UTF-16 and passes it to win::startProcess. That call creates
 * the process and lets it inherit at most one handle: the OutputFile's native handle, used as both
 * standard output and standard error. The process handle is kept for wait, which blocks until the
 * child exits, stores the exit code under mu_ and then fires exited_. OutputFile keeps a created
 * file handle as an integer and closes it when destroyed.
 */
#ifdef _WIN32
#include "base/process.h"

#include <vector>

#include "base/files.h"
#include "base/win.h"

namespace zk {

namespace win {

bool startProcess(const std::wstring& exe, std::wstring& cmd, const std::wstring& dir, DWORD flags, bool hide,
                  HANDLE output, PROCESS_INFORMATION& pi, DWORD& err) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    if (hide) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    }
    // Our handles are never inheritable. The child gets an inheritable copy
    // of its one handle, named in its handle list, so no other child that
    // starts meanwhile can take it along; the copy is closed right after.
    UniqueHandle copy;
    // Backing storage for the attribute list. The first InitializeProcThreadAttributeList call
    // passes a null list only to learn the needed size, so its failure there is expected.
    std::vector<char> attrs;
    BOOL inherit = FALSE;
    if (output) {
        HANDLE h = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), output, GetCurrentProcess(), &h, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            err = GetLastError();
            return false;
        }
        // From here copy owns the duplicate, so every return path closes it in this process.
        copy.reset(h);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attrs.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
            !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &h, sizeof h, nullptr, nullptr)) {
            err = GetLastError();
            return false;
        }
        si.lpAttributeList = list;
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        // Output and error share the one copy. Standard input is null, so the child gets no input
        // handle.
        si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = h;
        si.StartupInfo.hStdInput = nullptr;
        inherit = TRUE;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // inherit is TRUE only when a handle list is attached. With no output, nothing is inherited at
    // all.
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, inherit, flags, nullptr,
                             dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    err = ok ? 0 : GetLastError();
    // The list is deleted whether creation succeeded or not.
    if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
    return ok;
}

}  // namespace win

std::shared_ptr<OutputFile> OutputFile::create(const std::string& path) {
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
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

    PROCESS_INFORMATION pi{};
    DWORD err = 0;
    if (!win::startProcess(win::wide(exe), cmd, win::wide(dir), creationFlags, hideWindow,
                           output ? reinterpret_cast<HANDLE>(output->native()) : nullptr, pi, err))
        return Error("exec " + exe + ": error " + std::to_string(err));
    // The thread handle is never used, so only the process handle is kept for wait.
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
    // Fired only after status_ and reaped_ are stored under mu_, so anyone woken by exited_ sees
    // both already set.
    exited_->fire();
    return status_;
}

}  // namespace zk
#endif
