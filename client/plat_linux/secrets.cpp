// The secret store: the desktop's keyring through the Secret Service where
// one answers on the session bus, else a key-file store of our own. A
// secret the key-file store holds moves into the keyring when it is first
// read there.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/rand.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

namespace {

constexpr size_t kNonce = 12, kTag = 16;

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.kestrava.Zelkor.Secret",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string takeError(GError* err) {
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// Whether a Secret Service runs, or can be started, on the session bus. No
// bus is started for the question: without one there is no keyring.
bool secretServiceAnswers() {
    bool haveBus = !envOr("DBUS_SESSION_BUS_ADDRESS", "").empty();
    std::string runtime = envOr("XDG_RUNTIME_DIR", "");
    struct stat st{};
    if (!haveBus && !runtime.empty()) haveBus = ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!haveBus) return false;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        log::line("secrets: no session bus:", takeError(err));
        return false;
    }
    // The connection is shared with libsecret; a bus that goes away must
    // not end the client.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    auto ask = [&](const char* method, GVariant* args, const char* type) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                           nullptr);
    };
    bool found = false;
    if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        found = owned;
        g_variant_unref(r);
    }
    if (!found) {
        if (GVariant* r = ask("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            g_variant_get(r, "(as)", &it);
            while (g_variant_iter_loop(it, "&s", &name))
                if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
            g_variant_iter_free(it);
            g_variant_unref(r);
        }
    }
    g_object_unref(bus);
    return found;
}

Error keyringSave(const std::string& name, const std::string& data) {
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    std::string label = "KestravaVPN " + name;
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                    &err, "name", name.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return Error("keyring: " + takeError(err));
    return {};
}

// Nothing, with no error, when the keyring holds no such secret.
Result<std::optional<std::string>> keyringLoad(const std::string& name) {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "name", name.c_str(), nullptr);
    if (err) return Error("keyring: " + takeError(err));
    if (!value) return std::optional<std::string>();
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes, len);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
}

void keyringDelete(const std::string& name) {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "name", name.c_str(), nullptr);
    if (err) log::line("secrets: keyring delete failed:", takeError(err));
}

}  // namespace

bool LinuxPlatform::useKeyring() {
    if (opts_.secrets != SecretStore::Auto) return opts_.secrets == SecretStore::Keyring;
    std::lock_guard lock(storeMu_);
    // Asked once: the answer decides where this run's secrets are.
    if (keyring_ < 0) {
        keyring_ = secretServiceAnswers() ? 1 : 0;
        log::line("secrets:", keyring_ ? "desktop keyring" : "key file");
    }
    return keyring_ == 1;
}

std::string LinuxPlatform::secretStoreInUse() { return useKeyring() ? "keyring" : "file"; }

Error LinuxPlatform::SaveSecret(const std::string& name, const std::string& data) {
    if (!useKeyring()) return saveFileSecret(name, data);
    Error err = keyringSave(name, data);
    if (!err) {
        files::remove(secretPath(name));  // an older copy must not come back
        return {};
    }
    // A keyring that is locked and stays so, for one: the secret still
    // survives a restart.
    log::line("secrets: keyring save failed, using the key file:", err);
    if (opts_.secrets == SecretStore::Keyring) return err;
    return saveFileSecret(name, data);
}

Result<std::string> LinuxPlatform::LoadSecret(const std::string& name) {
    if (!useKeyring()) return loadFileSecret(name);
    auto found = keyringLoad(name);
    if (found && *found) return std::move(**found);
    if (!found) log::line("secrets: keyring lookup failed:", found.error());
    // Stored before there was a keyring, or when saving there failed.
    auto fromFile = loadFileSecret(name);
    if (fromFile && found && !keyringSave(name, *fromFile)) files::remove(secretPath(name));
    if (!fromFile && opts_.secrets == SecretStore::Keyring) return found ? Error("none") : found.error();
    return fromFile;
}

void LinuxPlatform::DeleteSecret(const std::string& name) {
    if (useKeyring()) keyringDelete(name);
    files::remove(secretPath(name));
}

// Secrets: AES-256-GCM with a key kept in the user's configuration folder
// (0600), apart from the data folder. It keeps a copied data folder or
// backup from revealing the token; it cannot stop a program that runs as
// the same user, which is the same limit the Windows store has.
Result<std::string> LinuxPlatform::key() {
    std::lock_guard lock(keyMu_);
    auto k = files::readAll(opts_.keyFile, 64);
    if (k && k->size() == 32) return *k;
    files::mkdirAll(files::utf8(files::path(opts_.keyFile).parent_path()));
    std::string fresh = randomBytes(32);
    if (Error err = files::writeAtomic(opts_.keyFile, fresh)) return err;
    return fresh;
}

std::string LinuxPlatform::secretPath(const std::string& name) const {
    std::string safe;
    for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return files::join(opts_.dataDir, safe + ".secret");
}

Error LinuxPlatform::saveFileSecret(const std::string& name, const std::string& data) {
    auto k = key();
    if (!k) return k.error();
    std::string nonce = randomBytes(kNonce);
    std::string out = nonce + std::string(data.size() + kTag, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k->data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + kNonce), &len,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + kNonce + len), &len) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + data.size());
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error("secret: encryption failed");
    return files::writeAtomic(secretPath(name), out);
}

Result<std::string> LinuxPlatform::loadFileSecret(const std::string& name) {
    auto raw = files::readAll(secretPath(name), 64 << 20);
    if (!raw) return raw.error();
    if (raw->size() < kNonce + kTag) return Error("secret: damaged");
    auto k = key();
    if (!k) return k.error();
    size_t n = raw->size() - kNonce - kTag;
    std::string out(n, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k->data()),
                                 reinterpret_cast<const unsigned char*>(raw->data())) &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(raw->data() + kNonce), static_cast<int>(n)) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, raw->data() + kNonce + n) &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + len), &len) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error("secret: cannot be read");
    return out;
}

}  // namespace zk
