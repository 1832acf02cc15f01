// The maintenance commands: one job each, without window, App or log file.
#include "base/log.h"
#include "main_windows/shell.h"

namespace zk::shell {

int cleanupCommand(winPlat& p) {
    p.Cleanup();
    return 0;
}

int registerTasksCommand(winPlat& p) {
    Error open = p.RegisterOpenTask();
    Error logon = p.SetAutostart(true);  // tried whatever the first one gave
    if (open || logon) {
        log::line("register tasks:", open, logon);  // the standard error stream in this mode
        return 2;
    }
    return 0;
}

int unregisterTasksCommand(winPlat& p) {
    p.UnregisterTasks();
    return 0;
}

}  // namespace zk::shell
