// The main window: the web view's frameless window, centred; closing it
// hides it to the tray. The page's title bar moves it through "win.drag".
#include <gtk/gtk.h>

#include "main_linux/shell.h"
#include "webview/webkitgtk.h"

namespace zk::shell {

namespace {

GtkWindow* mainWindow() { return GTK_WINDOW(theView->Window()); }

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);  // to the tray; the client keeps running
    // While quitting a close ends the loop, as it does on Windows.
    if (quitting) endLoop();
    return TRUE;
}

}  // namespace

void setupWindow(bool hidden) {
    GtkWindow* w = mainWindow();
    g_signal_connect(w, "delete-event", G_CALLBACK(onDelete), nullptr);
    if (!hidden) showMain();
}

void showMain() {
    GtkWindow* w = mainWindow();
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
}

bool windowCall(const std::string& method) {
    if (method == "win.min") {
        gtk_window_iconify(mainWindow());
    } else if (method == "win.drag") {
        // The window manager (or GTK, where it has none) follows the mouse
        // until the button is up; the call is answered at once.
        beginWindowDrag(*theView);
    } else if (method == "win.hide") {
        gtk_widget_hide(GTK_WIDGET(mainWindow()));
    } else {
        return false;
    }
    return true;
}

}  // namespace zk::shell
