// The process entry: chooses the mode from the command line, and for the
// client proper keeps one instance through the session bus, clears what a
// crashed run left, builds the window and the web view, starts the
// background tasks and runs the GTK main loop until shutdown.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "main_linux/shell.h"
#include "webview/webkitgtk.h"

namespace zk::shell {

App* theApp = nullptr;
WebView* theView = nullptr;
std::atomic<bool> quitting{false};
TaskGroup* theTasks = nullptr;

namespace {

std::once_flag shutdownOnce;
std::atomic<bool> quitAsked{false};
std::thread::id uiThread;
GApplication* theGApp = nullptr;  // UI thread only
std::function<void()> detachDesktop;  // UI thread only

constexpr const char* kNoDisplay =
    "KestravaVPN 没能打开窗口：没有找到图形桌面（DISPLAY 或 WAYLAND_DISPLAY 都没有设置）。请在桌面环境里启动 KestravaVPN。";
constexpr const char* kNoWebView =
    "KestravaVPN 的界面组件（WebKitGTK）没能启动。请用系统的软件包管理器重新安装 libwebkit2gtk-4.1-0，然后重新打开 KestravaVPN。";

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

int uiUnavailable(Platform& p) {
    if (p.KillSwitchActive()) p.KillSwitchRelease();
    log::line("exit: ui unavailable");
    return 0;
}

void onActivate(GApplication*, gpointer) {
    // A second start (not an automatic one) asks for the window.
    if (theView) showMain();
}

void onQuitAction(GSimpleAction*, GVariant*, gpointer) { quitClient(); }

gboolean onEndSignal(gpointer) {
    quitClient();
    return G_SOURCE_CONTINUE;
}

// The application on the session bus. A GtkApplication needs a display
// (its start-up opens it); without one a plain GApplication keeps the one
// instance and sends the notification.
GApplication* newApplication(bool display) {
    auto flags = static_cast<GApplicationFlags>(0);
    GApplication* app = display ? G_APPLICATION(gtk_application_new(kAppId, flags)) : g_application_new(kAppId, flags);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(onQuitAction), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    g_object_unref(quit);
    return app;
}

// The activation call is sent asynchronously: it must leave before we do.
void flushSessionBus() {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

int clientProper(LinuxPlatform& p, bool autostart, const Seams& seams) {
    uiThread = std::this_thread::get_id();
    bool display = gtk_init_check(nullptr, nullptr);
    std::unique_ptr<GApplication, GObjectUnref> gapp(newApplication(display));
    GError* err = nullptr;
    if (!g_application_register(gapp.get(), nullptr, &err)) {
        // No session bus: the client still runs, only without the one-instance check.
        log::line("session bus:", err ? err->message : "unknown error");
        g_clear_error(&err);
    } else if (g_application_get_is_remote(gapp.get())) {
        // A second start brings the first one's window forward and leaves.
        if (!autostart) g_application_activate(gapp.get());
        flushSessionBus();
        return 0;
    }
    theGApp = gapp.get();

    std::unique_ptr<App> app = NewApp(p);
    theApp = app.get();
    log::line("start", clientVersion, p.OSLabel(), "autostart:", autostart);
    // The kill switch stays only when the automatic connect below will lift it.
    p.StartupCleanup(app->LoggedIn() && app->settings().AutoConnect);

    if (!display) {
        notify(kNoDisplay);
        return uiUnavailable(p);
    }
    if (std::string dir = iconDir(); !dir.empty())
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    GtkViewOptions o;
    const char* debug = std::getenv("ZKR_DEBUG");
    o.debug = debug && std::string(debug) == "1";
    o.iconName = kAppId;
    o.openExternal = [&p](const std::string& url) { p.OpenURL(url); };
    o.pageConsole = seams.pageConsole;
    std::unique_ptr<WebView> wv = newGtkWebView(o);
    if (!wv) {
        notify(kNoWebView);
        return uiUnavailable(p);
    }
    theView = wv.get();
    if (GTK_IS_APPLICATION(gapp.get()))
        gtk_window_set_application(GTK_WINDOW(wv->Window()), GTK_APPLICATION(gapp.get()));

    PageCalls calls(*wv, *app, quitting, [&seams](const std::string& method) {
        if (seams.windowCall && seams.windowCall(method)) return true;
        return windowCall(method);
    });
    TaskGroup tasks;  // declared after what the tasks use: stopped and joined before it goes
    theTasks = &tasks;
    tasks.spawn([&app](std::stop_token st) { app->Watchdog(st); });

    setupWindow(autostart);
    // The picker, links and the clipboard run on this loop from now on; they
    // are let go before it ends (endLoop).
    p.attachDesktop(wv->Window());
    detachDesktop = [&p] { p.detachDesktop(); };
    for (const std::string& s : seams.pageScripts) wv->Init(s);
    calls.load();
    trayAdd();
    tasks.spawn([](std::stop_token st) { trayUpdater(st); });
    if (app->LoggedIn() && app->settings().AutoConnect) tasks.spawn([&app] { app->Connect(); });

    // The end of the session reaches us as a signal: the same clean-up as
    // the quit item.
    guint sigs[] = {g_unix_signal_add(SIGTERM, onEndSignal, nullptr), g_unix_signal_add(SIGHUP, onEndSignal, nullptr),
                    g_unix_signal_add(SIGINT, onEndSignal, nullptr)};

    wv->Run();
    detachDesktop = nullptr;
    shutdown();
    for (guint s : sigs) g_source_remove(s);
    // Calls still running (a request waiting for its deadline) are joined
    // below; the window goes first, so nothing looks alive meanwhile.
    gtk_widget_hide(GTK_WIDGET(wv->Window()));
    tasks.stopAndJoin();
    calls.finish();
    // A connect that was already past its start when the shutdown's
    // disconnect ran has ended meanwhile: "off" means off.
    if (app->State().State != "off") app->Disconnect();
    theView = nullptr;
    theTasks = nullptr;
    theGApp = nullptr;
    return 0;
}

}  // namespace

bool onUiThread() { return std::this_thread::get_id() == uiThread; }

void notify(const std::string& text) {
    log::line("notification:", text);
    auto send = [text] {
        if (!theGApp) return;
        GNotification* n = g_notification_new("KestravaVPN");
        g_notification_set_body(n, text.c_str());
        g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_HIGH);
        g_application_send_notification(theGApp, "failure", n);
        g_object_unref(n);
    };
    if (onUiThread()) send();
    else if (WebView* wv = theView) wv->Dispatch(send);
}

void shutdown() {
    std::call_once(shutdownOnce, [] {
        quitting = true;
        if (theApp) log::guarded("shutdown", [] { theApp->Disconnect(); });
        trayRemove();
        log::line("exit");
    });
}

void quitClient() {
    if (!theTasks || quitAsked.exchange(true)) return;
    quitting = true;
    theTasks->spawn([] {
        shutdown();
        theView->Dispatch(endLoop);
    });
}

void endLoop() {
    if (detachDesktop) detachDesktop();
    theView->Terminate();
}

int clientMain(const std::vector<std::string>& args, const Seams& seams) {
    signal(SIGPIPE, SIG_IGN);
    LinuxPlatform p(seams.plat);  // creates the data folder, in every mode
    ModeChoice c = chooseMode(args);
    switch (c.mode) {
        case Mode::Cleanup: return cleanupCommand(p);
        case Mode::RegisterTasks: return registerTasksCommand(p);
        case Mode::UnregisterTasks: return unregisterTasksCommand(p);
        case Mode::Selftest: selftest(p, c.report); return 0;
        case Mode::Client: break;
    }
    return clientProper(p, c.autostart, seams);
}

}  // namespace zk::shell
