// Shared pieces of the Windows platform: owned registry keys, registry
// reads and writes in UTF-8, and the WinINet refresh.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/unique_any.h"
#include "base/win.h"

namespace zk::winreg {

inline void closeKey(HKEY k) { RegCloseKey(k); }
using UniqueKey = unique_any<HKEY, closeKey>;

inline constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Opens a key; an empty key on failure, with the error code in err.
UniqueKey open(HKEY root, const wchar_t* path, REGSAM access, LONG* err = nullptr);

// REG_SZ or REG_EXPAND_SZ (no expansion); ok false when missing or another type.
std::string str(HKEY key, const wchar_t* name, bool* ok = nullptr);
// REG_DWORD or REG_QWORD; 0 (or missing) when missing or unreadable.
uint64_t num(HKEY key, const wchar_t* name);
uint64_t num(HKEY key, const wchar_t* name, uint64_t missing);
// False when the value could not be written.
bool setStr(HKEY key, const wchar_t* name, const std::string& value);
bool setDword(HKEY key, const wchar_t* name, uint32_t value);
void del(HKEY key, const wchar_t* name);

}  // namespace zk::winreg
