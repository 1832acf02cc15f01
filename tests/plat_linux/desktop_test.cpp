// The desktop's pieces that need no display: calls handed to a main loop
// and waited for, what the platform does without one, and the autostart
// entry.
#include <glib.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "plat_linux/desktop.h"
#include "plat_linux/linux_platform.h"
#include "plat_test_util.h"
#include "testutil.h"

namespace zk::test {

namespace {

// A GLib main loop on the default main context, on a thread of its own, as
// GTK's runs in the client.
class Loop {
public:
    Loop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] {
        g_main_context_acquire(g_main_context_default());
        g_main_loop_run(loop_);
        g_main_context_release(g_main_context_default());
    }) {
        while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
    }
    ~Loop() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    GMainLoop* loop_;
    std::thread thread_;
};

TEST(Desktop, CallsRunOnTheLoopAndEveryWaitEndsAtDetach) {
    DesktopLoop desktop;
    auto never = std::make_shared<UiCall>();
    never->start = [](const std::shared_ptr<UiCall>&) {};
    EXPECT_FALSE(desktop.post(never)) << "no loop attached: nothing runs";

    Loop loop;
    int owner = 0;
    desktop.attach(&owner);
    auto call = std::make_shared<UiCall>();
    std::thread::id ranOn;
    call->start = [&](const std::shared_ptr<UiCall>& c) {
        ranOn = std::this_thread::get_id();
        c->finish(c->owner == &owner ? "owner" : "no owner");
    };
    ASSERT_TRUE(desktop.post(call));
    std::string value;
    EXPECT_TRUE(call->wait(&value));
    EXPECT_EQ(value, "owner");
    EXPECT_EQ(ranOn, loop.id());

    // A call that answers later (a dialog) and one the loop has not reached:
    // a detach ends both waits, and cancels what was started.
    bool cancelled = false;
    auto later = std::make_shared<UiCall>();
    later->start = [&](const std::shared_ptr<UiCall>& c) { c->cancel = [&] { cancelled = true; }; };
    ASSERT_TRUE(desktop.post(later));
    std::thread waiter([&] { EXPECT_FALSE(later->wait(nullptr)); });
    // The loop runs the start before the detach below, which it runs too.
    auto detach = std::make_shared<UiCall>();
    detach->start = [&](const std::shared_ptr<UiCall>& c) {
        desktop.detach();
        c->finish();
    };
    desktop.attach(&owner);
    ASSERT_TRUE(desktop.post(detach));
    waiter.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(desktop.post(never));
}

TEST(Desktop, WithoutALoopThereIsNoPickerNoClipboardAndLinksAreLogged) {
    TempDir dir;
    LinuxPlatform p(optionsFor(dir.file("data")));
    EXPECT_EQ(p.BrowseExe(), "");
    EXPECT_TRUE(p.CopyText("x").is(ErrKind::NotSupported));
    p.OpenURL("https://example.com/");  // returns at once
}

TEST(Desktop, TheOpenFileLimitAllowsASocketForEveryNodeOfALongList) {
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    if (was.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = was;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TempDir dir;
    LinuxPlatform p(optionsFor(dir.file("data")));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(was.rlim_max, 65536));
    ::setrlimit(RLIMIT_NOFILE, &was);
}

TEST(Desktop, AutostartIsAnXdgAutostartEntry) {
    TempDir dir;
    LinuxPlatform::Options o = optionsFor(dir.file("data"));
    o.autostartDir = dir.file("autostart");
    LinuxPlatform p(o);
    std::string entry = files::join(o.autostartDir, "com.kestravavpn.Zelkor.desktop");
    EXPECT_FALSE(p.Autostart());
    ASSERT_FALSE(p.SetAutostart(true));
    EXPECT_TRUE(p.Autostart());
    std::string text = readFile(entry);
    EXPECT_NE(text.find("Exec=\"" + files::selfExe() + "\" --autostart\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
    // What the desktop's own checker says of it (desktop-file-utils).
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0) << text;
    ASSERT_FALSE(p.SetAutostart(false));
    EXPECT_FALSE(p.Autostart());
    EXPECT_FALSE(files::exists(entry));
    EXPECT_FALSE(p.SetAutostart(false)) << "off twice";

    // The developer host never registers itself.
    o.systemChanges = false;
    LinuxPlatform dev(o);
    EXPECT_TRUE(dev.SetAutostart(true).is(ErrKind::NotSupported));
    EXPECT_FALSE(files::exists(entry));
    EXPECT_FALSE(dev.Autostart());
}

}  // namespace

}  // namespace zk::test
