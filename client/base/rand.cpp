/*
 * Fills byte strings from the operating system's cryptographic source and turns bytes into
 * lower-case hex. Windows uses BCryptGenRandom and other systems use getrandom; randHex chains the
 * two helpers.
 */
#include "base/rand.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

namespace zk {

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
#ifdef _WIN32
    if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        std::abort();
#else
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop asks again for
    // the rest until all n are in. Any error other than EINTR aborts.
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        got += static_cast<size_t>(r);
    }
#endif
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string randHex(size_t n) { return hexEncode(randomBytes(n)); }

}  // namespace zk
