// Secrets in the desktop's keyring, against a real gnome-keyring-daemon on
// the test's own session bus (the test command starts both), and the
// key-file store where no keyring runs.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "plat_linux/linux_platform.h"
#include "plat_test_util.h"
#include "testutil.h"

namespace zk::test {

namespace {

// SECRET_SCHEMA_NONE makes libsecret match on the schema name as well as the "name" attribute, so
// the direct keyring checks find the platform's items only while this name and attribute match the
// ones LinuxPlatform stores under.
const SecretSchema kSchema = {"org.kestrava.Zelkor.Secret",
                              SECRET_SCHEMA_NONE,
                              {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// What the keyring itself holds under the name, asked without the platform.
std::optional<std::string> inKeyring(const std::string& name) {
    GError* err = nullptr;
    // The binary lookup is used because the test secret holds a NUL and a 0xff byte, which the
    // text lookup, returning a NUL-terminated string, could not carry back intact.
    SecretValue* v = secret_password_lookup_binary_sync(&kSchema, nullptr, &err, "name", name.c_str(), nullptr);
    // On a D-Bus or keyring error the lookup yields no value, so the test is failed here and the
    // caller then gets nullopt, the same answer as for a missing item.
    if (err) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
    }
    if (!v) return std::nullopt;
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    // Pointer and length keep the embedded NUL that a C-string constructor would cut at.
    std::string out(bytes, len);
    secret_value_unref(v);
    return out;
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The earlier value is copied into old_ before setenv or unsetenv runs, because the pointer
    // getenv returned may not survive a change to the environment; a null value unsets the
    // variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Restores the exact earlier state, so a variable that was unset before is unset again rather
    // than left empty.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the caller's name must outlive the object; every use here
    // passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

class Secrets : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared first so it is constructed before this path into it is taken.
    std::string data = dir.file("data");
    // Auto lets the platform choose the keyring when one answers and the key file otherwise, as
    // the tests below show; File forces the key file.
    LinuxPlatform::Options opts(LinuxPlatform::SecretStore store) {
        LinuxPlatform::Options o = optionsFor(data);
        o.secrets = store;
        return o;
    }
    // Bytes a text store would mangle.
    const std::string secret{"tok\0en\xff\n", 8};
};

TEST_F(Secrets, TheKeyringIsUsedWhereOneRuns) {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run with a session bus and a keyring (tests/CMakeLists.txt)";
    {
        // Closing this block destroys the first platform before the second one is built, which is
        // how a restart is simulated.
        LinuxPlatform p(opts(LinuxPlatform::SecretStore::Auto));
        EXPECT_EQ(p.secretStoreInUse(), "keyring");
        ASSERT_FALSE(p.SaveSecret("token", secret));
        // In keyring mode nothing may be written to the data directory.
        EXPECT_FALSE(files::exists(files::join(data, "token.secret")));
        EXPECT_EQ(inKeyring("token"), secret);
        auto lines = p.ReportLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "密钥存储：系统钥匙环（Secret Service）");
    }
    // After a restart, and replaced by a second save.
    LinuxPlatform again(opts(LinuxPlatform::SecretStore::Auto));
    auto loaded = again.LoadSecret("token");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, secret);
    ASSERT_FALSE(again.SaveSecret("token", "second"));
    EXPECT_EQ(again.LoadSecret("token").valueOr(""), "second");

    // The direct lookup afterwards shows the item is gone from the keyring itself, not only from
    // the platform's view.
    again.DeleteSecret("token");
    EXPECT_FALSE(again.LoadSecret("token"));
    EXPECT_EQ(inKeyring("token"), std::nullopt);
}

TEST_F(Secrets, ASecretOfTheKeyFileStoreMovesIntoTheKeyring) {
    LinuxPlatform before(opts(LinuxPlatform::SecretStore::File));
    ASSERT_FALSE(before.SaveSecret("sub-cache", secret));
    ASSERT_TRUE(files::exists(files::join(data, "sub-cache.secret")));

    // Loading through Auto finds the key-file secret, copies it into the keyring and removes the
    // file, as the three checks after it require.
    LinuxPlatform p(opts(LinuxPlatform::SecretStore::Auto));
    auto loaded = p.LoadSecret("sub-cache");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, secret);
    EXPECT_EQ(inKeyring("sub-cache"), secret);
    EXPECT_FALSE(files::exists(files::join(data, "sub-cache.secret")));
    // The keyring daemon outlives the platform object, so the item is deleted to leave none for
    // later tests.
    p.DeleteSecret("sub-cache");
}

TEST_F(Secrets, WithoutAKeyringTheKeyFileStoreIsUsed) {
    // Both variables are changed because the session bus can also be found at the bus socket under
    // XDG_RUNTIME_DIR; these objects are declared before p, so p is destroyed before they restore
    // the environment.
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());  // holds no bus socket
    LinuxPlatform p(opts(LinuxPlatform::SecretStore::Auto));
    EXPECT_EQ(p.secretStoreInUse(), "file");
    ASSERT_FALSE(p.SaveSecret("token", secret));
    std::string raw = readFile(files::join(data, "token.secret"));
    // The plaintext prefix must not appear in the file, so the bytes are not stored as given.
    EXPECT_EQ(raw.find("tok"), std::string::npos) << "stored in the clear";
    EXPECT_EQ(p.LoadSecret("token").valueOr(""), secret);
    auto lines = p.ReportLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "密钥存储：本机密钥文件（未找到系统钥匙环）");
    p.DeleteSecret("token");
    EXPECT_FALSE(p.LoadSecret("token"));
}

}  // namespace

}  // namespace zk::test
