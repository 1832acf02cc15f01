// Autostart: an XDG autostart entry in the user's configuration folder that
// starts the client with "--autostart" at logon.
#include "base/files.h"
#include "plat_linux/linux_platform.h"
#include "plat_linux/linux_util.h"

namespace zk {

using namespace linux_util;

namespace {

// One argument of an Exec line: quoted, with the characters the desktop
// entry format reserves inside quotes escaped, then escaped again as a
// string value.
std::string execArg(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$') out += std::string("\\") + c;
        else if (c == '\\') out += "\\\\\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out + "\"";
}

}  // namespace

std::string LinuxPlatform::autostartPath() const {
    std::string dir = opts_.autostartDir.empty()
                          ? files::join(envOr("XDG_CONFIG_HOME", home() + "/.config"), "autostart")
                          : opts_.autostartDir;
    return files::join(dir, opts_.appId + ".desktop");
}

bool LinuxPlatform::Autostart() { return opts_.systemChanges && files::exists(autostartPath()); }

Error LinuxPlatform::SetAutostart(bool on) {
    // The developer host must not register itself to start at logon.
    if (!opts_.systemChanges) return notSupported("start at logon");
    std::string path = autostartPath();
    if (!on) {
        files::remove(path);
        return {};
    }
    files::mkdirAll(files::utf8(files::path(path).parent_path()));
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=KestravaVPN\n"
                        "Comment=KestravaVPN 开机自启\n"
                        "Exec=" + execArg(files::selfExe()) + " --autostart\n"
                        "Icon=" + opts_.appId + "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    if (Error err = files::writeAtomic(path, entry)) return Error("无法设置开机自启：" + err.text());
    return {};
}

}  // namespace zk
