/*
 * Thin wrappers over the Win32 registry calls. open gives a key that closes itself, str and num
 * read typed values and turn any failure into an empty or fallback result, and setStr, setDword
 * and del write or remove values by name. Callers pass and get UTF-8, while the registry sees
 * UTF-16.
 */
#include "plat_windows/win_util.h"

namespace zk::winreg {

UniqueKey open(HKEY root, const wchar_t* path, REGSAM access, LONG* err) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(root, path, 0, access, &k);
    if (err) *err = rc;
    // A failed open gives an empty UniqueKey, so callers test the key itself.
    return UniqueKey(rc == ERROR_SUCCESS ? k : nullptr);
}

std::string str(HKEY key, const wchar_t* name, bool* ok) {
    if (ok) *ok = false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
    if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
    // The first query only learned the byte size; the spare wchar_t leaves room when the stored
    // data has no terminator.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
        return "";
    // got is the byte count actually written; every trailing NUL, the terminator included, is
    // stripped before narrowing.
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    if (ok) *ok = true;
    return win::narrow(buf);
}

uint64_t num(HKEY key, const wchar_t* name) { return num(key, name, 0); }

uint64_t num(HKEY key, const wchar_t* name, uint64_t missing) {
    DWORD type = 0;
    uint64_t v = 0;
    DWORD size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
        return missing;
    // v starts at zero and a REG_DWORD fills four bytes, so the cast keeps just those 32 bits.
    if (type == REG_DWORD) return static_cast<uint32_t>(v);
    if (type == REG_QWORD) return v;
    return missing;
}

bool setStr(HKEY key, const wchar_t* name, const std::string& value) {
    std::wstring w = win::wide(value);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool setDword(HKEY key, const wchar_t* name, uint32_t value) {
    DWORD v = value;
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
}

void del(HKEY key, const wchar_t* name) { RegDeleteValueW(key, name); }

}  // namespace zk::winreg
