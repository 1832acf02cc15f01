// The maintenance commands: one job each, without window, App or log file.
// Linux has no scheduled tasks: registering them is the autostart entry.
#include "base/log.h"
#include "main_linux/shell.h"

namespace zk::shell {

int cleanupCommand(Platform& p) {
    p.RepairNetwork();
    return 0;
}

int registerTasksCommand(Platform& p) {
    if (Error err = p.SetAutostart(true)) {
        log::line("register tasks:", err);  // the standard error stream in this mode
        return 2;
    }
    return 0;
}

int unregisterTasksCommand(Platform& p) {
    p.SetAutostart(false);
    return 0;
}

}  // namespace zk::shell
