// The shell's portable rules: the mode the command line chooses, and what
// the tray icon shows and tells for each state.
#include <gtest/gtest.h>

#include "shell/shell.h"
#include "testutil.h"

namespace zk::shell {
namespace {

// The cases expect options to be found as substrings of the arguments joined with single blanks,
// so "--autostartx" and "y--autostart" still count but "--clean" "up" does not. Cleanup wins over
// register, which wins over unregister and selftest. Selftest needs "--selftest" as the first
// argument followed by a report path, and autostart is reported only in client mode.
TEST(Modes, ChosenBySubstringsInOrder) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::string report;
        bool autostart;
    };
    const std::vector<Case> cases = {
        {{}, Mode::Client, "", false},
        {{"--autostart"}, Mode::Client, "", true},
        {{"--autostartx"}, Mode::Client, "", true},
        {{"x", "y--autostart"}, Mode::Client, "", true},
        {{"--selftest"}, Mode::Client, "", false},
        {{"--selftest", "C:\\r.json"}, Mode::Selftest, "C:\\r.json", false},
        {{"--selftest", "r.json", "more", "--autostart"}, Mode::Selftest, "r.json", false},
        {{"x", "--selftest", "r.json"}, Mode::Client, "", false},
        {{"--selftest", "r.json", "--cleanup"}, Mode::Cleanup, "", false},
        {{"--selftest", "--register-tasks"}, Mode::RegisterTasks, "", false},
        {{"--unregister-tasks", "--register-tasks"}, Mode::RegisterTasks, "", false},
        {{"--unregister-tasks", "--cleanup"}, Mode::Cleanup, "", false},
        {{"a--unregister-tasksb"}, Mode::UnregisterTasks, "", false},
        {{"--clean", "up"}, Mode::Client, "", false},
        {{"--", "cleanup"}, Mode::Client, "", false},
        {{"-", "-cleanup"}, Mode::Client, "", false},  // joined with a blank: "- -cleanup"
    };
    for (const Case& c : cases) {
        std::string joined;
        // The joined line only labels failures.
        for (auto& a : c.args) joined += a + " ";
        ModeChoice m = chooseMode(c.args);
        // Modes are compared as ints so failures print readable numbers.
        EXPECT_EQ(int(m.mode), int(c.mode)) << joined;
        EXPECT_EQ(m.report, c.report) << joined;
        EXPECT_EQ(m.autostart, c.autostart) << joined;
    }
}

// shown is the pair already on the tray, or nullopt on the first pass. set is expected only when
// the pair changes, and a balloon with the error text only when an error state changes a pair that
// is already shown.
TEST(Tray, IconTooltipAndBalloonForEachState) {
    // The first member is false for every state but on, which keeps it true even under the kill
    // switch, where the text switches to the blocked wording.
    const TrayPair off{false, "KestravaVPN · 未连接"};
    const TrayPair failed{false, "KestravaVPN · 连接失败"};
    const TrayPair blocked{false, "KestravaVPN · 断线保护中"};
    struct Case {
        const char* name;
        StateView s;
        std::optional<TrayPair> shown;
        std::optional<TrayPair> set;
        std::optional<std::string> balloon;
    };
    const std::vector<Case> cases = {
        {"first pass, off", test::stateView("off"), std::nullopt, off, std::nullopt},
        {"first pass, already failed: no balloon", test::stateView("error", false, "", "核心启动失败"), std::nullopt, failed,
         std::nullopt},
        {"unchanged", test::stateView("off"), off, std::nullopt, std::nullopt},
        {"connecting", test::stateView("connecting"), off, TrayPair{false, "KestravaVPN · 正在连接…"}, std::nullopt},
        {"connected", test::stateView("on", false, "香港 01"), off, TrayPair{true, "KestravaVPN · 已连接 香港 01"}, std::nullopt},
        {"connected, no node", test::stateView("on"), off, TrayPair{true, "KestravaVPN · 已连接 "}, std::nullopt},
        {"into error: one balloon", test::stateView("error", false, "", "连不上服务器"), off, failed, "连不上服务器"},
        {"still in error, new text: nothing", test::stateView("error", false, "", "另一个错误"), failed, std::nullopt,
         std::nullopt},
        {"kill switch while in error: balloon again", test::stateView("error", true, "", "核心意外退出"), failed, blocked,
         "核心意外退出"},
        {"kill switch wins over on", test::stateView("on", true, "香港 01"), off, TrayPair{true, "KestravaVPN · 断线保护中"},
         std::nullopt},
        {"kill switch while connecting", test::stateView("connecting", true), failed, blocked, std::nullopt},
        {"unknown state", test::stateView("stopping"), failed, off, std::nullopt},
    };
    // Each case calls trayStep on its own, with no state carried over from the previous case.
    for (const Case& c : cases) {
        TrayStep step = trayStep(c.s, c.shown);
        EXPECT_EQ(step.set, c.set) << c.name;
        EXPECT_EQ(step.balloon, c.balloon) << c.name;
    }
}

}  // namespace
}  // namespace zk::shell
