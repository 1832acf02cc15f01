// Windows helpers shared by the portable modules' Windows sources: UTF-8 and
// UTF-16 conversion and the owning handle types.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

#include "base/unique_any.h"

namespace zk::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for an error code, without the final line break.
std::string errorText(unsigned long code);

inline void closeHandle(HANDLE h) { ::CloseHandle(h); }
// File and process handles use INVALID_HANDLE_VALUE or null for "none";
// UniqueHandle treats null as none, UniqueFile the invalid value.
using UniqueHandle = unique_any<HANDLE, closeHandle>;
struct FileInvalid {
    static HANDLE value() { return INVALID_HANDLE_VALUE; }
};
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    HANDLE get() const { return h_.get(); }
    explicit operator bool() const { return bool(h_); }
    void reset() { h_.reset(); }

private:
    UniqueHandle h_;
};

// Starts a process with exactly one handle of ours: output (when given) as
// its standard output and error; nothing else of this process reaches it,
// whatever other task starts a child at the same moment. cmd is the whole
// command line (CreateProcessW may write to it). On failure returns false
// with the error code in err.
bool startProcess(const std::wstring& exe, std::wstring& cmd, const std::wstring& dir, DWORD flags, bool hide,
                  HANDLE output, PROCESS_INFORMATION& pi, DWORD& err);

}  // namespace zk::win

#endif
