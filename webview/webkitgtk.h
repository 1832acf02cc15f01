// The Linux web view: a WebKitGTK view in a GTK window, frameless, fixed at
// 960 × 600 logical pixels. The page reaches the host through WebKit's
// script message handler behind the same window.external.invoke as on
// Windows; only our own page is ever shown, so no other document reaches
// the bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "webview/webview.h"

namespace zk {

struct GtkViewOptions {
    bool debug = false;  // context menu and the inspector
    std::string title = "KestravaVPN";
    int width = 960;
    int height = 600;
    std::string iconName;  // the window's icon, from the icon theme
    // Where an https address the page wants in a new window is opened
    // (the user's browser); other addresses are dropped.
    std::function<void(const std::string& url)> openExternal;
    // Developer tools only: the page's console messages on the standard
    // output.
    bool pageConsole = false;
};

// On the UI thread, after GTK is initialised. The window is made but not
// shown. None when WebKitGTK can't be used, after logging why.
std::unique_ptr<WebView> newGtkWebView(const GtkViewOptions& o);

// "win.drag" on a web view from newGtkWebView: a window move that follows
// the mouse button pressed last on the page, while it is still down. False
// when no button is down.
bool beginWindowDrag(WebView& w);

// The WebKitGTK version that runs, as "2.50.6".
std::string webkitVersion();

}  // namespace zk
