// Start-up of the web view: the runtime check and the creation attempts with
// their fall-back data folders, and the messages that tell the user what to
// do when either fails.
#include <windows.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/win.h"
#include "net/settings.h"
#include "webview/loader.h"
#include "webview/webview2.h"

namespace zk {

namespace {

constexpr unsigned kYesNoWarning = 0x34;  // MB_YESNO | MB_ICONWARNING
// What msgBox returns for the Yes button; each caller below opens a page only on this answer, so
// No or a closed box counts as declining.
constexpr int kYes = 6;

std::mutex boxMu;  // guards boxHook
// When non-empty, msgBox passes its text and style to this function and returns that answer
// instead of showing a window.
std::function<int(const std::string&, unsigned)> boxHook;

std::string helpPage() { return net::settings().windowsHelpPage; }

std::string messageA() {
    return "KestravaVPN 的安装文件不完整：缺少 WebView2Loader.dll。\n\n这通常是杀毒软件把它删除或隔离了。"
           "请先在杀毒软件的隔离区里恢复它（并把KestravaVPN 安装目录加入信任），或者重新运行KestravaVPN安装程序覆盖安装。"
           "\n\n安装目录：" + files::selfDir() + "\n\n点「是」打开帮助页面。";
}

std::string messageB(const std::string& err) {
    return "KestravaVPN 的界面组件加载失败。\n\n这通常是杀毒软件拦截了 WebView2Loader.dll。"
           "请把KestravaVPN 安装目录加入杀毒软件（或 Windows 安全中心）的信任 / 允许名单，然后重新打开；"
           "不行就重新运行安装程序。\n\n安装目录：" + files::selfDir() + "\n错误：" + err + "\n\n点「是」打开帮助页面。";
}

std::string messageC() {
    return "没有找到 Microsoft Edge WebView2 运行库，KestravaVPN 需要它来显示界面。\n\n"
           "点「是」打开微软官方下载页面，安装后再打开KestravaVPN。\n\n如果在线安装装不上，可以到 " +
           net::settings().serviceHost + "/help/windows 下载自带运行库的「离线完整版」安装程序。";
}

std::string messageD(const std::string& err) {
    return "KestravaVPN 的界面组件（Microsoft Edge WebView2）没能启动。\n\n"
           "这通常是杀毒软件拦截了界面组件，或把KestravaVPN 的文件隔离了。请按下面做：\n\n"
           "1. 打开你的杀毒软件（或「Windows 安全中心」），把KestravaVPN 安装目录加入信任 / 允许名单：\n    " +
           files::selfDir() +
           "\n2. 如果杀毒软件的隔离区里有KestravaVPN 的文件，恢复并信任它。\n"
           "3. 重新运行KestravaVPN安装程序（直接覆盖安装即可，账号不受影响）。\n\n错误信息：" + err +
           "\n\n点「是」打开帮助页面。";
}

// Debug mode only when ZKR_DEBUG is exactly "1". The call returns the length without the
// terminator when the value fits, so "1" gives 1 and "10" gives 2. A value of eight or more
// characters returns the needed size instead, so it counts as off too.
bool debugSwitch() {
    wchar_t buf[8];
    DWORD n = GetEnvironmentVariableW(L"ZKR_DEBUG", buf, 8);
    return n == 1 && buf[0] == L'1';
}

// On failure the standard call returns an empty path; the error is dropped here.
std::string tempFolder() {
    std::error_code ec;
    return files::utf8(std::filesystem::temp_directory_path(ec));
}

// openExternal captures p by reference, so p must outlive the returned view. The result is null on
// failure, and the reason is already logged.
std::unique_ptr<WebView> attempt(Platform& p, const std::string& folder) {
    files::mkdirAll(folder);  // a failure shows in the creation's own error
    ViewOptions o;
    o.debug = debugSwitch();
    o.dataFolder = folder;
    o.openExternal = [&p](const std::string& url) { p.OpenURL(url); };
    std::unique_ptr<WebView> w = NewWithOptions(o);
    if (w) log::line("webview2: created (data=" + folder + ")");
    else log::line("webview2: create failed (data=" + folder + "): " + lastCreateError().text());
    return w;
}

}  // namespace

// The hook runs with boxMu held, so it must not call msgBox or setMsgBox on the same thread. The
// real box is shown after the lock is released, so an open box never blocks setMsgBox.
int msgBox(const std::string& text, unsigned style) {
    {
        std::lock_guard lock(boxMu);
        if (boxHook) return boxHook(text, style);
    }
    return MessageBoxW(nullptr, win::wide(text).c_str(), L"KestravaVPN", style | MB_SETFOREGROUND);
}

// The checks run in order: the loader file is readable, the version query answers, and the version
// is non-empty. Each failure shows its own message, and only the last one sends Yes to the runtime
// download page rather than the help page.
bool checkWebView2Runtime(Platform& p) {
    if (wv2::LoaderMissing()) {
        log::line("webview2: loader missing:", loaderPath());
        if (msgBox(messageA(), kYesNoWarning) == kYes) p.OpenURL(helpPage());
        return false;
    }
    Result<std::string> version = wv2::GetInstalledVersion();
    if (!version) {
        log::line("webview2: loader error:", version.error().text());
        if (msgBox(messageB(version.error().text()), kYesNoWarning) == kYes) p.OpenURL(helpPage());
        return false;
    }
    if (!version->empty()) {
        log::line("webview2: runtime", *version, "loader", loaderPath());
        return true;
    }
    log::line("webview2: runtime not installed");
    if (msgBox(messageC(), kYesNoWarning) == kYes) p.OpenURL(net::settings().webview2Page);
    return false;
}

// There are three attempts: the usual data folder, the same folder after the old one is moved
// aside, and a folder under the temp directory. The first view created is returned.
std::unique_ptr<WebView> createWebView(Platform& p) {
    std::string folder = files::join(p.DataDir(), "webview");
    if (auto w = attempt(p, folder)) return w;

    // A damaged data folder is a common reason: move it aside and start afresh.
    if (files::exists(folder)) {
        std::tm tm = localTm(std::time(nullptr));
        char stamp[32];
        // The stamp is ".bak-" plus yyyymmdd-hhmmss, which is 20 characters. tm_year counts from
        // 1900 and tm_mon from 0, hence the +1900 and +1. 32 bytes hold the stamp with its
        // terminator.
        std::snprintf(stamp, sizeof stamp, ".bak-%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::string moved = folder + stamp;
        // With no flags the move fails if the target already exists, for example after a second
        // failure within the same second; the next attempt then reuses the folder as it stands.
        if (MoveFileExW(win::wide(folder).c_str(), win::wide(moved).c_str(), 0))
            log::line("webview2: old data dir moved to", moved);
        else
            log::line("webview2: rename data dir:", win::errorText(GetLastError()));
    }
    if (auto w = attempt(p, folder)) return w;

    if (auto w = attempt(p, files::join(tempFolder(), "ZELKOR-webview"))) return w;

    // This is the error of the temp-folder attempt, the last one made; when it reports none, a
    // fixed placeholder is shown instead.
    Error err = lastCreateError();
    if (msgBox(messageD(err ? err.text() : "未知"), kYesNoWarning) == kYes) p.OpenURL(helpPage());
    return nullptr;
}

namespace webview_test {
// Passing an empty function switches msgBox back to real boxes, because the hook is tested for
// emptiness.
void setMsgBox(std::function<int(const std::string&, unsigned)> fn) {
    std::lock_guard lock(boxMu);
    boxHook = std::move(fn);
}
}  // namespace webview_test

}  // namespace zk
