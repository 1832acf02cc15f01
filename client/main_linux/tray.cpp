// The tray indicator (AppIndicator): the blue icon when connected, the grey
// one otherwise; its title names the state and the node; a failed
// connection is told as a notification; its menu opens the window, connects
// or disconnects, and quits. The rules are the portable ones; the
// indicator is touched only on the UI thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "base/files.h"
#include "main_linux/shell.h"

namespace zk::shell {

namespace {


// UI thread only.
AppIndicator* indicator = nullptr;
GtkWidget* toggleItem = nullptr;

TrayShown shown;
std::atomic<bool> connects{true};  // what the second menu item reads: "连接" (true) or "断开"

void setToggle(bool connect) { gtk_menu_item_set_label(GTK_MENU_ITEM(toggleItem), connect ? "连接" : "断开"); }

void setLook(const TrayPair& p) {
    const char* icon = p.connected ? kAppId : kIdleIcon;
    app_indicator_set_icon_full(indicator, icon, p.tip.c_str());
    app_indicator_set_title(indicator, p.tip.c_str());
}

void onOpen(GtkMenuItem*, gpointer) { showMain(); }

void onToggle(GtkMenuItem*, gpointer) {
    if (quitting) return;
    if (connects) theTasks->spawn([] { theApp->Connect(); });
    else theTasks->spawn([] { theApp->Disconnect(); });
}

void onQuit(GtkMenuItem*, gpointer) { quitClient(); }

GtkWidget* item(GtkWidget* menu, const char* label, GCallback cb) {
    GtkWidget* i = gtk_menu_item_new_with_label(label);
    g_signal_connect(i, "activate", cb, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), i);
    return i;
}

}  // namespace

std::string iconDir() {
    for (const char* rel : {"share/icons", "../share/icons"}) {
        std::string dir = files::join(files::selfDir(), rel);
        // Installed under a prefix whose share folder the desktop searches
        // anyway, the icons need no folder of their own.
        if (files::exists(files::join(dir, "hicolor/48x48/apps/" + std::string(kAppId) + ".png")))
            return rel[0] == '.' && dir.rfind("/usr/", 0) == 0 ? "" : dir;
    }
    return "";
}

void trayAdd() {
    if (!indicator) {
        indicator = app_indicator_new(kAppId, kIdleIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (std::string dir = iconDir(); !dir.empty()) app_indicator_set_icon_theme_path(indicator, dir.c_str());
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* open = item(menu, "打开KestravaVPN", G_CALLBACK(onOpen));
        toggleItem = item(menu, "连接", G_CALLBACK(onToggle));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        item(menu, "退出", G_CALLBACK(onQuit));
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // A middle click (where the host offers it) opens the window.
        app_indicator_set_secondary_activate_target(indicator, open);
    }
    setLook(TrayPair{false, kIdleTip});
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator is back in its start form: the updater's next pass shows
    // the current state again (as on its first pass: no notification).
    shown.added();
}

void trayRemove() {
    auto hide = [] {
        if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    };
    if (onUiThread()) hide();
    else if (WebView* wv = theView) wv->Dispatch(hide);
}

std::optional<TrayPair> trayShown() { return shown.get(); }

void trayPass() {
    StateView s = theApp->State();
    bool connect = !(s.State == "on" || s.State == "connecting");
    if (connects.exchange(connect) != connect) theView->Dispatch([connect] { setToggle(connect); });
    shown.pass(s, [](const TrayStep& step) {
        theView->Dispatch([pair = *step.set] { setLook(pair); });
        if (step.balloon) notify(*step.balloon);
    });
}

void trayUpdater(std::stop_token stop) { trayUpdates(stop, quitting, trayPass); }

}  // namespace zk::shell
