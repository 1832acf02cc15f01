// The Windows web view: a WebView2 browser embedded in a top-level window of
// the class "webview", with the runtime check and the start-up that tell the
// user in Chinese what to do when the runtime can't be used.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "plat/platform.h"
#include "webview/webview.h"

namespace zk {

// The options of one creation attempt.
struct ViewOptions {
    bool debug = false;      // context menus and developer tools
    std::string dataFolder;  // the runtime's user data folder
    bool autofocus = true;
    std::string title = "KestravaVPN";
    unsigned width = 960;
    unsigned height = 600;
    unsigned iconId = 1;
    bool centred = true;
    // Where an https address the page wants in a new window is opened
    // (the user's browser); other addresses are dropped.
    std::function<void(const std::string& url)> openExternal;
};

// On the UI thread, first of all: COM as a single-threaded apartment.
void initUiThread();

// True when the runtime and its loader can be used; false after telling the
// user why not.
bool checkWebView2Runtime(Platform& p);

// Up to three attempts with fall-back data folders; none after telling the user.
std::unique_ptr<WebView> createWebView(Platform& p);

// One attempt; none on failure, with lastCreateError() saying why.
std::unique_ptr<WebView> NewWithOptions(const ViewOptions& o);
Error lastCreateError();

// A Yes/No box without owner, caption "KestravaVPN"; the button pressed (6: Yes).
int msgBox(const std::string& text, unsigned style);

// The loader's full path: WebView2Loader.dll in the exe folder.
std::string loaderPath();

// Seams for tests: answer message boxes, point at another loader file, and
// shorten the start-up limit. The client never calls them.
namespace webview_test {
void setMsgBox(std::function<int(const std::string& text, unsigned style)> fn);
void setLoaderPath(const std::string& path);
void setStartupLimit(std::chrono::milliseconds limit);
}  // namespace webview_test

}  // namespace zk
