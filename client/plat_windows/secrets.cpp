// The secret store: one DPAPI blob per name in the data folder, readable
// only by the same Windows user on the same machine.
#include <windows.h>
#include <wincrypt.h>

#include "base/files.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {

// CryptProtectData and CryptUnprotectData return their output in LocalAlloc memory, which must be
// released with LocalFree.
void freeLocal(BYTE* p) { LocalFree(p); }
using LocalBytes = unique_any<BYTE*, freeLocal>;

Error systemError(const char* what) {
    // The code is read before FormatMessageW, which could change it.
    DWORD code = GetLastError();
    wchar_t* msg = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    // Falls back to "error N" when the system has no message text; trailing CR, LF and spaces are
    // stripped below.
    std::string text = msg ? win::narrow(msg) : "error " + std::to_string(code);
    if (msg) LocalFree(msg);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return Error(std::string(what) + ": " + text);
}

}  // namespace

std::string winPlat::secretPath(const std::string& name) const {
    // The name is used unchanged as the file name, with ".dpapi" added, inside the data folder.
    return files::join(dataDir_, name + ".dpapi");
}

Error winPlat::SaveSecret(const std::string& name, const std::string& data) {
    // Empty data is refused; LoadSecret likewise treats an empty file as no secret.
    if (data.empty()) return Error("empty");
    // The cast only fits the API's type; the input is read, not written.
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return systemError("CryptProtectData");
    // owned frees the encrypted blob on every return, after writeAtomic has taken its copy.
    LocalBytes owned(out.pbData);
    // Replaced atomically: a crash keeps the old secret or the new one.
    return files::writeAtomic(secretPath(name),
                              std::string(reinterpret_cast<const char*>(out.pbData), out.cbData));
}

Result<std::string> winPlat::LoadSecret(const std::string& name) {
    // The read is capped at 64 MiB; a missing or empty file gives "none".
    auto raw = files::readAll(secretPath(name), 64 << 20);
    if (!raw || raw->empty()) return Error("none");
    DATA_BLOB in{static_cast<DWORD>(raw->size()), reinterpret_cast<BYTE*>(raw->data())};
    DATA_BLOB out{};
    // Fails for a blob written by another user or machine, or a damaged one, with the system's
    // message text.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return systemError("CryptUnprotectData");
    LocalBytes owned(out.pbData);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

// Removal failures are not reported.
void winPlat::DeleteSecret(const std::string& name) { files::remove(secretPath(name)); }

}  // namespace zk
