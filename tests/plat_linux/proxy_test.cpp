// The system proxy in GSettings, against GLib's memory backend in this
// process (the test command sets GSETTINGS_BACKEND=memory) and its key-file
// backend across processes, with the desktop's real proxy schemas.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>

#include "base/files.h"
#include "plat_linux/linux_platform.h"
#include "plat_test_util.h"
#include "testutil.h"

namespace zk::test {

namespace {

// What the user sees in the four schemas: "key" for the base one,
// "http.key" and so on for the children; a key the user never set is
// missing from the map.
using Values = std::map<std::string, std::string>;

const char* kSchemas[][2] = {{"", "org.gnome.system.proxy"},
                             {"http.", "org.gnome.system.proxy.http"},
                             {"https.", "org.gnome.system.proxy.https"},
                             {"socks.", "org.gnome.system.proxy.socks"}};

// Calls fn(settings, "prefix.key", key) for every key of the proxy schemas.
void forEachKey(const std::function<void(GSettings*, const std::string&, const char*)>& fn) {
    for (auto& [prefix, id] : kSchemas) {
        GSettings* s = g_settings_new(id);
        GSettingsSchema* schema = nullptr;
        g_object_get(s, "settings-schema", &schema, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** k = keys; *k; ++k) fn(s, std::string(prefix) + *k, *k);
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        g_object_unref(s);
    }
}

Values userValues() {
    Values out;
    forEachKey([&](GSettings* s, const std::string& name, const char* key) {
        if (GVariant* v = g_settings_get_user_value(s, key)) {
            gchar* text = g_variant_print(v, TRUE);
            out[name] = text;
            g_free(text);
            g_variant_unref(v);
        }
    });
    return out;
}

// Sets the user's own values (GVariant text); resets every other key.
void setUserValues(const Values& want) {
    forEachKey([&](GSettings* s, const std::string& name, const char* key) {
        auto it = want.find(name);
        if (it == want.end()) {
            g_settings_reset(s, key);
            return;
        }
        GVariant* v = g_variant_parse(nullptr, it->second.c_str(), nullptr, nullptr, nullptr);
        ASSERT_TRUE(v) << it->first;
        g_settings_set_value(s, key, v);
        g_variant_unref(v);
    });
    g_settings_sync();
}

bool oursNow(const Values& v) {
    auto at = [&](const char* k) { return v.count(k) ? v.at(k) : ""; };
    return at("mode") == "'manual'" && at("http.host") == "'127.0.0.1'" && at("http.port") == "17890" &&
           at("https.host") == "'127.0.0.1'" && at("socks.port") == "17890";
}

struct Case {
    const char* name;
    Values user;
};

const Case kCases[] = {
    {"nothing set", {}},
    {"own proxy with a bypass list",
     {{"mode", "'manual'"}, {"http.host", "'10.0.0.5'"}, {"http.port", "3128"}, {"https.host", "'10.0.0.5'"},
      {"https.port", "3128"}, {"ignore-hosts", "['corp.example', 'localhost']"}}},
    {"own proxy switched off", {{"mode", "'none'"}, {"socks.host", "'10.0.0.7'"}, {"socks.port", "1080"}}},
    {"automatic configuration", {{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad.example/wpad.dat'"}}},
};

class Proxy : public ::testing::Test {
protected:
    TempDir dir;
    std::string data = dir.file("data");
    std::string backup = files::join(data, "proxy-backup.json");
};

TEST_F(Proxy, OnThenOffGivesTheUserTheirOwnSettingsBack) {
    for (const Case& c : kCases) {
        setUserValues(c.user);
        LinuxPlatform p(optionsFor(data));
        EXPECT_FALSE(p.SystemProxyOurs()) << c.name;
        ASSERT_FALSE(p.SetSystemProxy(true)) << c.name;
        EXPECT_TRUE(p.SystemProxyOurs()) << c.name;
        EXPECT_TRUE(oursNow(userValues())) << c.name;
        EXPECT_TRUE(files::exists(backup)) << c.name;
        // Switched on again while ours: the first backup stays.
        std::string first = readFile(backup);
        ASSERT_FALSE(p.SetSystemProxy(true)) << c.name;
        EXPECT_EQ(readFile(backup), first) << c.name;

        ASSERT_FALSE(p.SetSystemProxy(false)) << c.name;
        EXPECT_EQ(userValues(), c.user) << c.name;
        EXPECT_FALSE(p.SystemProxyOurs()) << c.name;
        EXPECT_FALSE(files::exists(backup)) << c.name;
    }
}

TEST_F(Proxy, RestoreLeavesAProxyThatAnotherProgramSetMeanwhile) {
    setUserValues({});
    LinuxPlatform p(optionsFor(data));
    ASSERT_FALSE(p.SetSystemProxy(true));
    Values other{{"mode", "'manual'"}, {"http.host", "'10.1.1.1'"}, {"http.port", "8080"}};
    setUserValues(other);
    p.restoreProxy();
    EXPECT_EQ(userValues(), other);
    EXPECT_FALSE(files::exists(backup));
}

TEST_F(Proxy, WithoutABackupOursIsSwitchedOffAndCleared) {
    setUserValues({{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", "17890"},
                   {"ignore-hosts", "['x']"}});
    LinuxPlatform p(optionsFor(data));
    EXPECT_TRUE(p.SystemProxyOurs());
    p.StartupCleanup(false);
    EXPECT_EQ(userValues(), Values{});
}

// A damaged backup puts back nothing of the wrong type: those keys go to
// the desktop's defaults instead.
TEST_F(Proxy, ADamagedBackupWritesNothingOfTheWrongType) {
    setUserValues({});
    LinuxPlatform p(optionsFor(data));
    ASSERT_FALSE(p.SetSystemProxy(true));
    writeFile(backup, R"({"saved":true,"mode":"'sometimes'","http.port":"'x'","http.host":"'10.2.2.2'"})");
    p.restoreProxy();
    EXPECT_EQ(userValues(), (Values{{"http.host", "'10.2.2.2'"}}));
}

// The client is killed with the proxy set; the next start puts the user's
// settings back. Each step is a process of its own on the key-file backend.
TEST_F(Proxy, ACrashedClientsProxyIsRestoredAtTheNextStart) {
    std::string config = dir.file("config");
    std::vector<std::string> env{"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config};
    std::string keyfile = config + "/glib-2.0/settings/keyfile";
    files::mkdirAll(config + "/glib-2.0/settings");
    writeFile(keyfile, "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='10.0.0.5'\nport=3128\n");

    StepResult crash = runStep("proxy-on-crash", {data}, env);
    ASSERT_EQ(crash.exit, 128 + SIGKILL) << crash.output;
    std::string during = readFile(keyfile);
    EXPECT_NE(during.find("host='127.0.0.1'"), std::string::npos) << during;
    ASSERT_TRUE(files::exists(backup));

    StepResult start = runStep("startup", {data}, env);
    ASSERT_EQ(start.exit, 0) << start.output;
    std::string after = readFile(keyfile);
    EXPECT_NE(after.find("mode='manual'"), std::string::npos) << after;
    EXPECT_NE(after.find("host='10.0.0.5'"), std::string::npos) << after;
    EXPECT_NE(after.find("port=3128"), std::string::npos) << after;
    EXPECT_EQ(after.find("127.0.0.1"), std::string::npos) << after;
    EXPECT_FALSE(files::exists(backup));
}

TEST_F(Proxy, ADesktopWithoutTheSchemaGetsAClearError) {
    std::string empty = dir.file("schemas");
    files::mkdirAll(empty);
    StepResult r = runStep("proxy-on", {data}, {"GSETTINGS_SCHEMA_DIR=" + empty, "XDG_DATA_DIRS=" + empty});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.output.find("org.gnome.system.proxy"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("无法自动设置系统代理"), std::string::npos) << r.output;
    EXPECT_FALSE(files::exists(backup));
}

}  // namespace

}  // namespace zk::test
