/*
 * Computes the 32-byte SHA-256 digest of a byte string in one call. Windows uses BCrypt and other
 * systems use OpenSSL's EVP_Digest; any library failure aborts the process.
 */
#include "base/sha256.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include "base/unique_any.h"
#else
#include <openssl/evp.h>
#endif

namespace zk {

#ifdef _WIN32
static void closeAlg(BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }
#endif

std::string sha256(std::string_view data) {
    std::string out(32, '\0');
#ifdef _WIN32
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) std::abort();
    // owned closes the algorithm provider when the function returns normally.
    unique_any<BCRYPT_ALG_HANDLE, closeAlg> owned(alg);
    // An empty input still yields a full 32-byte digest. BCryptHash takes a non-const input
    // pointer, hence the const_cast.
    if (BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                   static_cast<ULONG>(data.size()), reinterpret_cast<PUCHAR>(out.data()), 32) != 0)
        std::abort();
#else
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    EVP_sha256(), nullptr))
        std::abort();
#endif
    return out;
}

}  // namespace zk
