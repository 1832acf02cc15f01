// Scheduled tasks: "ZELKOR" starts the client at logon, "ZELKOR-Open" runs
// it on demand, both with the highest privileges, registered with schtasks
// from a Task Scheduler XML document.
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include "base/files.h"
#include "base/strings.h"
#include "plat_windows/win_platform.h"
#include "plat_windows/win_util.h"

namespace zk {

namespace {

Result<std::string> currentUser() {
    wchar_t buf[512];
    ULONG n = 512;
    if (!GetUserNameExW(NameSamCompatible, buf, &n))
        return Error("user: error " + std::to_string(GetLastError()));
    return win::narrow(std::wstring_view(buf, n));
}

}  // namespace

// Escapes &, <, > and "; "a&b" becomes "a&amp;b". Apostrophes stay, which is enough inside
// elements and double-quoted attributes.
std::string xmlEsc(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// arguments go into the document as given, so callers pass text with no XML special characters.
// The user is escaped.
std::string taskXML(const std::string& user, const std::string& exe, bool logonTrigger,
                    const std::string& arguments) {
    std::string u = xmlEsc(user);
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
    x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
    x += "  <RegistrationInfo><Description>KestravaVPN 开机自启</Description></RegistrationInfo>\n";
    // With a logon trigger, the task starts 5 s after that user logs on; with none, it runs only
    // on demand.
    if (logonTrigger)
        x += "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + u +
             "</UserId><Delay>PT5S</Delay></LogonTrigger></Triggers>\n";
    else
        x += "  <Triggers></Triggers>\n";
    x += "  <Principals><Principal id=\"Author\"><UserId>" + u +
         "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n";
    x += "  <Settings>\n";
    // IgnoreNew drops a start while the task is running, and PT0S removes the run-time limit.
    for (const char* line : {"<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                             "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                             "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                             "<AllowHardTerminate>true</AllowHardTerminate>",
                             "<StartWhenAvailable>false</StartWhenAvailable>",
                             "<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>",
                             "<AllowStartOnDemand>true</AllowStartOnDemand>", "<Enabled>true</Enabled>",
                             "<Hidden>false</Hidden>", "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                             "<Priority>5</Priority>"})
        x += std::string("    ") + line + "\n";
    x += "  </Settings>\n";
    // The &quot; pair makes the path one command even when it contains spaces.
    x += "  <Actions Context=\"Author\"><Exec><Command>&quot;" + xmlEsc(exe) + "&quot;</Command><Arguments>" +
         arguments + "</Arguments></Exec></Actions>\n";
    x += "</Task>\n";
    // The header declares UTF-16, so the text is written as UTF-16LE after the FF FE mark. Each
    // unit goes low byte first: '<' (0x003C) becomes 3C 00.
    std::wstring w = win::wide(x);
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : w) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

// /f replaces a task of the same name. task.xml is removed whether or not registration worked. The
// error carries the start error, or else the tool's output.
Error winPlat::createTask(const std::string& folder, const std::string& name, bool logonTrigger,
                          const std::string& arguments) {
    auto user = currentUser();
    if (!user) return user.error();
    std::string file = files::join(folder, "task.xml");
    if (Error err = files::writeAtomic(file, taskXML(*user, files::selfExe(), logonTrigger, arguments)))
        return err;
    ToolRun r = runTool("schtasks", {"/create", "/tn", name, "/xml", file, "/f"});
    files::remove(file);
    if (!r.ok()) return Error("计划任务创建失败：" + trimSpace(r.startErr ? r.startErr.text() : r.output));
    return {};
}

Error winPlat::SetAutostart(bool on) {
    // The lock keeps autostart_ consistent with Autostart.
    std::lock_guard lock(mu_);
    if (on) {
        if (Error err = createTask(dataDir_, "ZELKOR", true, "--autostart")) return err;
        autostart_ = 1;
        return {};
    }
    // The delete's result is ignored, so a missing task is no error; the cache becomes 0
    // regardless.
    runTool("schtasks", {"/delete", "/tn", "ZELKOR", "/f"});
    autostart_ = 0;
    return {};
}

bool winPlat::Autostart() {
    std::lock_guard lock(mu_);
    // schtasks is asked only on the first call; after that the answer comes from the cache that
    // SetAutostart keeps.
    if (autostart_ == -1) {
        autostart_ = 0;
        if (runTool("schtasks", {"/query", "/tn", "ZELKOR"}).ok()) autostart_ = 1;
    }
    return autostart_ == 1;
}

// The on-demand task has no trigger and no arguments.
Error winPlat::RegisterOpenTask() { return createTask(dataDir_, "ZELKOR-Open", false, ""); }

void winPlat::UnregisterTasks() {
    // Results are ignored, so a task that does not exist is no error.
    for (const char* name : {"ZELKOR", "ZELKOR-Open"}) runTool("schtasks", {"/delete", "/tn", name, "/f"});
}

}  // namespace zk
