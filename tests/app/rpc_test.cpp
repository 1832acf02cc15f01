/*
 * Drives App::Handle with a method name and JSON parameter text and checks three things for each
 * call. It checks the answer flattened to text, the App's settings or state afterwards, and the
 * side effects recorded by the fixture's fake platform (f.plat) or written to the settings file.
 * The table-driven tests build a fresh AppFixture per case, so stored files and recorded platform
 * calls cannot carry over between cases. A restart is modelled by resetting f.app and calling
 * make() again, which must load what the previous App stored.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.h"
#include "base/files.h"

namespace zk {
namespace {

using test::AppFixture;

// Flattens a Result into one comparable string so each EXPECT_EQ covers both outcomes with one
// literal. A success becomes the compact JSON dump, so true reads "true" and no value reads
// "null". A failure becomes "error: " followed by the error text.
std::string call(App& a, std::string_view method, std::string_view params = "") {
    auto r = a.Handle(method, params);
    return r ? json::dump(*r) : "error: " + r.error().text();
}

TEST(Rpc, SetSettingStoresEachKeyAndRefusesBadValues) {
    struct Case {
        const char* params;
        const char* want;  // answer
        bool stored;       // settings.json written
        // Predicate over the settings after the call; for refused cases it asserts nothing moved,
        // e.g. mode stays "global" or the whole struct still equals defaultSettings().
        std::function<bool(const Settings&)> check;
    } cases[] = {
        {R"({"key":"mode","value":"browser"})", "true", true, [](auto& s) { return s.Mode == "browser"; }},
        {R"({"key":"mode","value":"Global"})", "error: bad mode", false, [](auto& s) { return s.Mode == "global"; }},
        {R"({"key":"mode","value":1})", "error: bad mode", false, [](auto& s) { return s.Mode == "global"; }},
        {R"({"key":"cnDirect","value":false})", "true", true, [](auto& s) { return !s.CNDirect; }},
        {R"({"key":"splitOnly","value":true})", "true", true, [](auto& s) { return s.SplitOnly; }},
        {R"({"key":"killSwitch","value":1})", "true", true, [](auto& s) { return !s.KillSwitch; }},
        {R"({"key":"killSwitch","value":"true"})", "true", true, [](auto& s) { return !s.KillSwitch; }},
        {R"({"key":"autoConnect","value":false})", "true", true, [](auto& s) { return !s.AutoConnect; }},
        {R"({"key":"autoConnect"})", "true", true, [](auto& s) { return !s.AutoConnect; }},
        {R"({"key":"theme","value":"dark"})", "error: unknown setting", false, [](auto& s) { return s == defaultSettings(); }},
        {R"(not json)", "error: unknown setting", false, [](auto& s) { return s == defaultSettings(); }},
    };
    // Per case: a fresh fixture, one setSetting call, then the answer, the in-memory value and the
    // file's presence are checked. The table shows booleans come only from JSON true/false: value
    // 1 or "true" for killSwitch still answers true and stores, yet leaves KillSwitch false, and a
    // missing value stores false. Mode is case-sensitive, so "Global" is refused.
    for (const auto& c : cases) {
        AppFixture f;
        App& a = f.make();
        EXPECT_EQ(call(a, "setSetting", c.params), c.want) << c.params;
        EXPECT_TRUE(c.check(a.settings())) << c.params;
        // A refused value, an unknown key or unparsable text must not create settings.json; each
        // accepted case must.
        EXPECT_EQ(files::exists(f.settingsFile()), c.stored) << c.params;
        if (c.stored) {
            // What was stored is what the next start reads.
            Settings now = a.settings();
            // Destroying the App before make() runs again models a restart; the new instance must
            // read back exactly the settings captured above.
            f.app.reset();
            EXPECT_EQ(f.make().settings(), now) << c.params;
        }
    }
}

TEST(Rpc, AutostartGoesToThePlatformNotTheSettingsFile) {
    AppFixture f;
    App& a = f.make();
    EXPECT_EQ(call(a, "setSetting", R"({"key":"autostart","value":true})"), "true");
    // The fake platform logs each call as a line of text; count checks the request reached it
    // exactly once.
    EXPECT_EQ(f.plat.count("SetAutostart true"), 1);
    // Autostart is kept by the platform, so the settings file is still not created.
    EXPECT_FALSE(files::exists(f.settingsFile()));
    EXPECT_TRUE(a.State().Autostart);

    // From here the fake platform fails, to check that its error text reaches the page unchanged.
    f.plat.autostartErr = Error("计划任务创建失败：denied");
    EXPECT_EQ(call(a, "setSetting", R"({"key":"autostart","value":false})"),
              "error: 计划任务创建失败：denied");
    // A failed change leaves the reported state at the last successful value, true.
    EXPECT_TRUE(a.State().Autostart);
}

// The cases show cleanApps matching names case-insensitively and keeping the first of duplicates.
// It reduces a path with either slash to its trimmed last component. It drops entries that do not
// end in .exe or that hold a comma, CR or LF, including the bare "exe".
TEST(Rpc, CleanAppsNormalisesTheProgramList) {
    struct Case {
        const char* name;
        std::vector<AppEntry> in;
        std::vector<AppEntry> want;
    } cases[] = {
        {"case duplicates keep the first",
         {{"Telegram.exe", "a", true}, {"telegram.EXE", "b", false}},
         {{"Telegram.exe", "a", true}}},
        {"full path with blanks keeps the trimmed file name",
         {{"C:\\Program Files\\App\\  chrome.exe  ", "p", true}},
         {{"chrome.exe", "p", true}}},
        {"slash paths too", {{"/opt/x/Foo.EXE", "", false}}, {{"Foo.EXE", "", false}}},
        {"non-exe, empty, comma, line breaks dropped",
         {{"notes.txt", "", true}, {"", "", true}, {"a,b.exe", "", true}, {"a\nb.exe", "", true},
          {"c\r.exe", "", true}, {"exe", "", true}, {"ok.exe", "", true}},
         {{"ok.exe", "", true}}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanApps(c.in), c.want) << c.name;
}

// The list is capped: 250 entries go in and the first 200, p0 through p199, are kept in their
// order.
TEST(Rpc, SetAppsKeepsTheFirst200) {
    AppFixture f;
    App& a = f.make();
    json::OJson apps = json::OJson::array();
    for (int i = 0; i < 250; ++i) apps.push_back({{"name", "p" + std::to_string(i) + ".exe"}, {"checked", true}});
    json::OJson params;
    params["apps"] = apps;
    EXPECT_EQ(call(a, "setApps", json::dump(params)), "true");
    Settings s = a.settings();
    ASSERT_TRUE(s.Apps.has_value());
    ASSERT_EQ(s.Apps->size(), 200u);
    EXPECT_EQ(s.Apps->back().Name, "p199.exe");

    // Parameters without apps store an empty list rather than leaving Apps unset. The
    // pretty-printed file shows it as "apps": [] followed by a comma, i.e. with further members
    // after it.
    EXPECT_EQ(call(a, "setApps", "{}"), "true");
    ASSERT_TRUE(a.settings().Apps.has_value());
    EXPECT_TRUE(a.settings().Apps->empty());
    EXPECT_NE(test::readFile(f.settingsFile()).find("\"apps\": [],"), std::string::npos);
}

TEST(Rpc, OpenPassesOnlyHttpsAddresses) {
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://", true},       {"https:/", false},   {"https://x", true},           {"http://example.com", false},
        {"HTTPS://example", false}, {"file:///etc/passwd", false}, {"", false},
        {"https://example.com/help", true},
    };
    for (const auto& c : cases) {
        AppFixture f;
        App& a = f.make();
        json::OJson p;
        p["url"] = c.url;
        EXPECT_EQ(call(a, "open", json::dump(p)), c.opened ? "true" : "error: bad url") << c.url;
        EXPECT_EQ(f.plat.count(std::string("OpenURL ") + c.url), c.opened ? 1 : 0) << c.url;
    }
}

// Platform-backed methods answer what the fake platform returns, and they follow changes made to
// it after the App was built.
TEST(Rpc, PlatformCalls) {
    AppFixture f;
    f.plat.processes = {{"Telegram.exe", "C:\\T\\Telegram.exe"}, {"x.exe", ""}};
    App& a = f.make();

    // The expected answer is a shortened id ending in an ellipsis character, not a full
    // identifier.
    EXPECT_EQ(call(a, "deviceId"), "\"01234567…\"");
    // Processes come back as name/path objects in the platform's order; an empty path stays an
    // empty string.
    EXPECT_EQ(call(a, "listProcesses"),
              R"([{"name":"Telegram.exe","path":"C:\\T\\Telegram.exe"},{"name":"x.exe","path":""}])");
    f.plat.processes.clear();
    EXPECT_EQ(call(a, "listProcesses"), "[]");

    // With no path from the fake file dialog, browseExe answers null; with one, the name is the
    // path's last component.
    EXPECT_EQ(call(a, "browseExe"), "null");
    f.plat.browsePath = "C:\\Program Files\\App\\app.exe";
    EXPECT_EQ(call(a, "browseExe"), R"({"name":"app.exe","path":"C:\\Program Files\\App\\app.exe"})");

    EXPECT_EQ(call(a, "copy", R"({"text":"报告"})"), "true");
    EXPECT_EQ(f.plat.count("CopyText 报告"), 1);
    // A copy failure reaches the page as its own error text.
    f.plat.copyErr = Error("复制失败");
    EXPECT_EQ(call(a, "copy", R"({"text":"x"})"), "error: 复制失败");
}

// The repair answer is a list of step results, and the recorded calls must show the system proxy
// turned off before RepairNetwork.
TEST(Rpc, RepairDisconnectsFirstAndAnswersTheSteps) {
    AppFixture f;
    App& a = f.make();
    EXPECT_EQ(call(a, "repair"), R"(["ok"])");
    auto calls = f.plat.calls();
    auto proxyOff = std::find(calls.begin(), calls.end(), "SetSystemProxy false");
    auto repair = std::find(calls.begin(), calls.end(), "RepairNetwork");
    ASSERT_NE(proxyOff, calls.end());
    // Iterators into one vector compare by position, so this asserts the order of the two recorded
    // calls.
    EXPECT_LT(proxyOff, repair);
}

// The snooze is a YYYY-MM-DD string, both in memory and in the settings file. Only its shape is
// checked, so the test does not depend on the current date.
TEST(Rpc, SnoozeExpiryStoresTodaysDate) {
    AppFixture f;
    App& a = f.make();
    EXPECT_EQ(call(a, "snoozeExpiry"), "true");
    EXPECT_TRUE(std::regex_match(a.settings().RemindSnooze, std::regex(R"(\d{4}-\d{2}-\d{2})")))
        << a.settings().RemindSnooze;
    EXPECT_NE(test::readFile(f.settingsFile()).find(a.settings().RemindSnooze), std::string::npos);
}

// Method names must match exactly. A capitalised name, a window-style name and the empty name are
// all refused with the name echoed, and a refusal writes no settings file.
TEST(Rpc, UnknownMethodsAreRefusedExactly) {
    AppFixture f;
    App& a = f.make();
    EXPECT_EQ(call(a, "State"), "error: unknown method State");
    EXPECT_EQ(call(a, "win.min"), "error: unknown method win.min");
    EXPECT_EQ(call(a, ""), "error: unknown method ");
    EXPECT_FALSE(files::exists(f.settingsFile()));
}

// Secrets named token and sub-cache make the fixture start logged in. Logout must remove every
// stored secret and report the off state.
TEST(Rpc, LogoutForgetsTheSession) {
    AppFixture f;
    f.plat.secrets = {{"token", "t"}, {"sub-cache", "c"}};
    App& a = f.make();
    ASSERT_TRUE(a.LoggedIn());
    EXPECT_EQ(call(a, "logout"), "true");
    EXPECT_FALSE(a.LoggedIn());
    EXPECT_TRUE(f.plat.secrets.empty());
    EXPECT_EQ(a.State().State, "off");
}

}  // namespace
}  // namespace zk
