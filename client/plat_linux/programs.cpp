// The program list and picker, and the desktop's two services: opening a
// web address and copying text. The picker, links and the clipboard are
// GTK's, done on its main loop; without one (the developer host, tests)
// there is no picker and no clipboard, and links are only logged.
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "plat_linux/desktop.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

// Walks /proc and keeps each process of this real user whose executable link can be read; entries
// are folded by lower-cased executable name, so the first process of a name in directory order
// supplies the path.
std::vector<ProcInfo> LinuxPlatform::ListProcesses() {
    std::vector<ProcInfo> out;
    UniqueDir d(opendir("/proc"));
    if (!d) return out;
    uid_t me = getuid();
    std::vector<std::string> seen;
    // The client itself, its core and the web view's processes.
    const std::set<std::string> hidden{lowerAscii(opts_.coreName), "zelkor", "webkitwebprocess", "webkitnetworkprocess",
                                       lowerAscii(files::path(files::selfExe()).filename().string())};
    while (dirent* e = readdir(d.get())) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) continue;  // kernel threads and other users' processes
        std::string status = files::readAll("/proc/" + std::to_string(pid) + "/status", 65536).valueOr("");
        auto uidAt = status.find("\nUid:\t");
        // Reads the first number after "Uid:\t", the real uid: a line
        // "Uid:\t1000\t1000\t1000\t1000" gives 1000, which must equal getuid().
        if (uidAt == std::string::npos || std::strtoul(status.c_str() + uidAt + 6, nullptr, 10) != me) continue;
        std::string name = exe.filename().string();
        std::string key = lowerAscii(name);
        // A name is dropped when it is hidden or when an earlier process already gave the same
        // lower-cased name; the linear search in seen does the folding.
        if (hidden.count(key) || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(ProcInfo{name, exe.string()});
    }
    // Compares the names byte by byte, so it is case-sensitive: "Zoom" sorts before "firefox".
    std::sort(out.begin(), out.end(), [](const ProcInfo& a, const ProcInfo& b) { return a.Name < b.Name; });
    return out;
}

// Blocks the calling thread until the dialog answers; an empty path means no choice, whether it
// was cancelled, refused by the loop or called on the loop's thread.
std::string LinuxPlatform::BrowseExe() {
    // The dialog answers through the loop: waiting for it there would never end.
    if (DesktopLoop::onLoopThread()) {
        log::line("browse: called on the desktop loop; no dialog");
        return "";
    }
    auto call = std::make_shared<UiCall>();
    // Runs on the desktop loop; the dialog is shown there, and the result arrives later through
    // the response handler, not on return.
    call->start = [](const std::shared_ptr<UiCall>& c) {
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            "选择要走 VPN 的程序", c->owner ? GTK_WINDOW(c->owner) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "选择", "取消");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        GtkFileFilter* programs = gtk_file_filter_new();
        gtk_file_filter_set_name(programs, "程序");
        for (const char* type : {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
                                 "application/x-shellscript", "application/vnd.appimage"})
            gtk_file_filter_add_mime_type(programs, type);
        gtk_file_chooser_add_filter(chooser, programs);
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "所有文件");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(chooser, all);
        // Opens in /usr/bin, and local_only limits the choice to files with a local path that
        // gtk_file_chooser_get_filename can return.
        gtk_file_chooser_set_current_folder(chooser, "/usr/bin");
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
        // The response handler owns a reference to the call until it runs.
        auto* held = new std::shared_ptr<UiCall>(c);
        g_signal_connect_data(
            dlg, "response",
            G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto& call = *static_cast<std::shared_ptr<UiCall>*>(data);
                std::string path;
                // Any response other than accept, closing included, finishes with an empty path.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        path = f;
                        g_free(f);
                    }
                }
                // Cleared before the dialog is released, so cancel can no longer reach the dialog
                // that g_object_unref frees below.
                call->cancel = nullptr;
                call->finish(path);
                g_object_unref(d);
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<UiCall>*>(data); },
            GConnectFlags(0));
        // Captures the raw dialog pointer; valid only until the response handler clears it.
        c->cancel = [dlg] { gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dlg)); };
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    };
    std::string path;
    // post failing means no loop takes the call, as with no desktop attached; both that and a
    // failed wait yield "".
    if (!desktop_->post(call) || !call->wait(&path)) return "";
    return path;
}

void LinuxPlatform::OpenURL(const std::string& url) {
    auto call = std::make_shared<UiCall>();
    // Launches the default handler for the address with the display's launch context; a failure is
    // only logged, and finish is reached either way.
    call->start = [url](const std::shared_ptr<UiCall>& c) {
        GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(ctx), &err)) {
            log::line("open failed:", url, err && err->message ? err->message : "");
            if (err) g_error_free(err);
        }
        if (ctx) g_object_unref(ctx);
        c->finish();
    };
    // Without a loop to run on, the address is only logged, as the file's own fallback.
    if (!desktop_->post(call)) {
        log::line("open", url);
        return;
    }
    // Waits for the launch attempt to be made; its outcome is not passed back.
    call->wait(nullptr);
}

Error LinuxPlatform::CopyText(const std::string& text) {
    auto call = std::make_shared<UiCall>();
    call->start = [text](const std::shared_ptr<UiCall>& c) {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // No clipboard: finish with false, which makes wait fail and CopyText return an error.
        if (!board) return c->finish({}, false);
        // Passes the byte count, so the text is copied in full without relying on a terminator.
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        c->finish();
    };
    if (!desktop_->post(call)) return notSupported("clipboard");
    if (!call->wait(nullptr)) return Error("无法复制到剪贴板");
    return {};
}

// Both forward to the desktop loop; detach must come before the loop ends, per the header.
void LinuxPlatform::attachDesktop(void* owner) { desktop_->attach(owner); }

void LinuxPlatform::detachDesktop() { desktop_->detach(); }

}  // namespace zk
