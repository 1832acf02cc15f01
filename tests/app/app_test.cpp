/*
 * Tests App's start-up and settings handling on a fake platform in a scratch folder. It covers the
 * defaults when no settings file exists and how partial, mistyped or damaged files are read. It
 * also checks the exact text written back, the log's size limit at start, the login check, and the
 * state snapshot, including that the snapshot asks the platform without holding App's lock.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app_fixture.h"
#include "base/files.h"

namespace zk {
namespace {

using test::AppFixture;

// A first start creates the log but writes no settings file until a setting changes.
TEST(App, FirstStartUsesDefaultsAndWritesNoSettings) {
    AppFixture f;
    App& a = f.make();
    Settings s = a.settings();
    EXPECT_EQ(s.Mode, "global");
    EXPECT_TRUE(s.CNDirect);
    EXPECT_TRUE(s.KillSwitch);
    EXPECT_FALSE(s.SplitOnly);
    EXPECT_FALSE(s.Apps.has_value());
    EXPECT_EQ(s.Node, "");
    EXPECT_TRUE(s.AutoConnect);
    EXPECT_FALSE(a.LoggedIn());
    EXPECT_FALSE(files::exists(f.settingsFile()));
    EXPECT_TRUE(files::exists(f.dir.file("client.log")));
}

TEST(App, SettingsFileWithOnlyModeKeepsOtherDefaults) {
    AppFixture f;
    test::writeFile(f.settingsFile(), R"({"mode": "browser"})");
    Settings s = f.make().settings();
    Settings want = defaultSettings();
    want.Mode = "browser";
    EXPECT_EQ(s, want);
}

// A member of the wrong JSON type keeps its default: mode is a number and cnDirect a string.
// Correctly typed members and the apps list are taken, the unknown key x is ignored, and an app
// without a path gets an empty one.
TEST(App, MistypedMembersKeepTheirDefaults) {
    AppFixture f;
    test::writeFile(f.settingsFile(),
                    R"({"mode": 3, "killSwitch": false, "cnDirect": "no", "apps": [{"name": "a.exe", "checked": true}], "x": 1})");
    Settings s = f.make().settings();
    EXPECT_EQ(s.Mode, "global");
    EXPECT_FALSE(s.KillSwitch);
    EXPECT_TRUE(s.CNDirect);
    ASSERT_TRUE(s.Apps.has_value());
    EXPECT_EQ(*s.Apps, (std::vector<AppEntry>{{"a.exe", "", true}}));
}

// Reading state leaves the damaged file byte for byte; only a setting change writes a fresh file
// over it.
TEST(App, DamagedSettingsGiveDefaultsAndStayUntilASettingChanges) {
    AppFixture f;
    const std::string damaged = "{\"mode\": \"browser\", \"killSw";
    test::writeFile(f.settingsFile(), damaged);
    App& a = f.make();
    EXPECT_EQ(a.settings(), defaultSettings());
    ASSERT_TRUE(a.Handle("state", ""));
    EXPECT_EQ(test::readFile(f.settingsFile()), damaged);
    ASSERT_TRUE(a.Handle("setSetting", R"({"key":"killSwitch","value":false})"));
    EXPECT_NE(test::readFile(f.settingsFile()), damaged);
}

// Keys come out in Settings field order with two-space indents, and apps is null until a list is
// set. App entries are written as name, path, checked, whatever order the request gave them in.
TEST(App, SettingsFileIsIndentedInFieldOrderWithoutTrailingNewline) {
    AppFixture f;
    App& a = f.make();
    ASSERT_TRUE(a.Handle("setSetting", R"({"key":"splitOnly","value":true})"));
    EXPECT_EQ(test::readFile(f.settingsFile()),
              "{\n"
              "  \"mode\": \"global\",\n"
              "  \"cnDirect\": true,\n"
              "  \"killSwitch\": true,\n"
              "  \"splitOnly\": true,\n"
              "  \"apps\": null,\n"
              "  \"node\": \"\",\n"
              "  \"email\": \"\",\n"
              "  \"remindSnooze\": \"\",\n"
              "  \"autoConnect\": true\n"
              "}");
    ASSERT_TRUE(a.Handle("setApps", R"({"apps":[{"checked":true,"name":"Telegram.exe","path":"C:\\T\\Telegram.exe"}]})"));
    EXPECT_NE(test::readFile(f.settingsFile())
                  .find("  \"apps\": [\n    {\n      \"name\": \"Telegram.exe\",\n      \"path\": "
                        "\"C:\\\\T\\\\Telegram.exe\",\n      \"checked\": true\n    }\n  ],"),
              std::string::npos);
}

// Exactly 2097152 bytes (2 MiB) is kept, while 2097153 bytes empties the log at start.
TEST(App, LogIsEmptiedAtStartOnlyAboveTwoMebibytes) {
    for (int64_t size : {2097152, 2097153}) {
        AppFixture f;
        test::writeFile(f.dir.file("client.log"), std::string(static_cast<size_t>(size), 'x'));
        f.make();
        f.app.reset();  // closes the log
        EXPECT_EQ(files::size(f.dir.file("client.log")), size == 2097152 ? 2097152 : 0) << size;
    }
}

TEST(App, TokenSecretMeansLoggedIn) {
    AppFixture f;
    f.plat.secrets["token"] = "tok-123";
    EXPECT_TRUE(f.make().LoggedIn());
}

// Even with the platform reporting a TUN device up, TunActive is false while off and TunUp is
// never called. The kill switch and autostart answers come straight from the platform.
TEST(App, SnapshotWhileOffCarriesPlatformAnswersAndZeroFigures) {
    AppFixture f;
    f.plat.killSwitchActive = true;
    f.plat.autostart = true;
    f.plat.tunUp = true;
    App& a = f.make();
    StateView v = a.State();
    EXPECT_EQ(v.State, "off");
    EXPECT_EQ(v.Seconds, 0);
    EXPECT_EQ(v.Up, 0);
    EXPECT_EQ(v.Down, 0);
    EXPECT_EQ(v.CurDelay, 0);
    EXPECT_EQ(v.Current, "");
    EXPECT_FALSE(v.TunActive);
    EXPECT_TRUE(v.KSActive);
    EXPECT_TRUE(v.Autostart);
    EXPECT_EQ(v.Version, "3.0.2");
    EXPECT_EQ(f.plat.count("TunUp"), 0);

    auto j = a.Handle("state", "");
    ASSERT_TRUE(j);
    std::string text = json::dump(*j);
    // The first 60 characters pin the order of the leading keys in the state answer.
    EXPECT_EQ(text.substr(0, 60), R"({"loggedIn":false,"email":"","state":"off","error":"","notic)");
    EXPECT_NE(text.find(R"("curDelay":0,"nodes":null,"exitIp":"","exitGeo":"","settings":{"mode":"global")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("killSwitchActive":true,"tunActive":false,"version":"3.0.2","autostart":true})"),
              std::string::npos);
}

TEST(App, SnapshotDoesNotHoldTheLockWhileAskingThePlatform) {
    AppFixture f;
    App& a = f.make();
    int asked = 0;
    bool blocked = false;
    // onQuery runs inside each platform query. LoggedIn on another thread needs App's lock, so a
    // five-second wait that times out means State still held it. Two queries are expected per
    // snapshot.
    f.plat.onQuery = [&] {
        ++asked;
        // Another task must get App's lock while the platform is being asked.
        auto other = std::async(std::launch::async, [&] { return a.LoggedIn(); });
        if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready) blocked = true;
    };
    a.State();
    f.plat.onQuery = nullptr;
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(blocked);
}

}  // namespace
}  // namespace zk
