// Random bytes, SHA-256, the process log, signals, tasks, command lines and
// trimming.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/rand.h"
#include "base/sha256.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "testutil.h"

namespace zk {
namespace {

TEST(Rand, HexHasTheRightShapeAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // 16 random bytes give 32 lowercase hex digits, and all 50 draws must differ.
        std::string h = randHex(16);
        EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{32}"))) << h;
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 50u);
    // The string is built with an explicit length of 3, so the embedded NUL is encoded too.
    EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hexEncode(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexEncode(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Log, LinesCarryLocalStampAndFormattedValues) {
    test::TempDir d;
    std::string f = d.file("client.log");
    ASSERT_TRUE(log::openFile(f, 2 * 1024 * 1024));
    // Values are joined by single spaces, so the empty string leaves two spaces in a row. true and
    // 42 print as text, an empty Error prints <nil> and a set one prints its text. The line starts
    // with the local date and time.
    log::line("state", "on", std::string(""), true, 42, Error(), Error("boom"));
    log::close();
    std::string text = test::readFile(f);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} state on  true 42 <nil> boom\n)")))
        << text;
}

TEST(Log, TruncatesOnlyAboveTheLimit) {
    test::TempDir d;
    // A file exactly at the limit (100 bytes) is kept when opened; one byte more and it is
    // emptied.
    for (int64_t extra : {0, 1}) {
        std::string f = d.file("client" + std::to_string(extra) + ".log");
        test::writeFile(f, std::string(static_cast<size_t>(100 + extra), 'x'));
        ASSERT_TRUE(log::openFile(f, 100));
        log::close();
        EXPECT_EQ(files::size(f), extra ? 0 : 100) << extra;
    }
}

TEST(Signal, FiresOnceForEveryWaiter) {
    Signal s;
    // Before fire, a timed wait returns false.
    EXPECT_FALSE(s.waitFor(std::chrono::milliseconds(1)));
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    // Each thread blocks in wait; one fire must wake all three, and fired() stays true afterwards.
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { s.wait(), ++woke; });
    s.fire();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_TRUE(s.fired());
}

TEST(Tasks, StopAndJoinEndsSleepingTasksPromptly) {
    TaskGroup g;
    std::atomic<int> stopped{0};
    for (int i = 0; i < 4; ++i)
        g.spawn([&](std::stop_token st) {
            if (!sleepFor(st, std::chrono::hours(1))) ++stopped;
        });
    g.stopAndJoin();
    EXPECT_EQ(stopped.load(), 4);
    g.spawn([&] { ++stopped; });  // closed: not started
    EXPECT_EQ(stopped.load(), 4);
}

// An argument is quoted only when it holds a space or is empty, and inner quotes get a backslash.
// Backslashes before a closing quote are doubled, while backslashes in an unquoted path stay
// single.
TEST(Process, WindowsCommandLineQuoting) {
    struct Case {
        std::vector<std::string> argv;
        const char* want;
    } cases[] = {
        {{"netsh", "advfirewall", "show"}, "netsh advfirewall show"},
        {{"a b", ""}, "\"a b\" \"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
        {{"C:\\plain\\path"}, "C:\\plain\\path"},
        {{"name=ZELKOR-KS", "program=C:\\Program Files\\x.exe"},
         "name=ZELKOR-KS \"program=C:\\Program Files\\x.exe\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.want);
}

TEST(Strings, TrimSpaceTakesUnicodeWhiteSpaceFromBothEndsOnly) {
    // Each goes at both ends and stays between two words.
    const char* spaces[] = {" ",      "\t",     "\n",     "\v",     "\f",     "\r",
                            "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A",
                            "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF"};
    for (std::string sp : spaces) {
        // Two copies at the end check that a run of white space is removed, not just one
        // character.
        EXPECT_EQ(trimSpace(sp + "user@example.com" + sp + sp), "user@example.com")
            << hexEncode(sp);
        EXPECT_EQ(trimSpace(sp + "张三" + sp + "李四" + sp), "张三" + sp + "李四") << hexEncode(sp);
    }

    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"\u3000 \u00A0\t微信.exe\u2003\r\n", "微信.exe"},
        {" \u3000\t", ""},
        {"张三", "张三"},
        {"日本 02", "日本 02"},
        {"\u200Ba", "\u200Ba"},      // U+200B is not white space
        {"a\xE3\x80", "a\xE3\x80"},  // a cut character is not one
    };
    // hexEncode in the message shows the bytes, since white space is invisible in failure output.
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << hexEncode(c.in);
}

}  // namespace
}  // namespace zk
