// startup: the supervisor the board starts at boot.
#include <stdio.h>

#include "startup.h"
#include "supervisor.h"

int main() {
    // The log is a pipe or a file; line buffering makes every line reach it before the reboot
    // that may follow it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return startup::SupervisorMain(g_startupCtx, startup::SystemBoard(),
                                   {Thread_WdtServer, Thread_UpdateServer});
}
