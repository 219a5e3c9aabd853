// The program's entry: clock check, queues and threads, the idle loop and the final reboot.
#ifndef STARTUP_SUPERVISOR_H
#define STARTUP_SUPERVISOR_H

#include "board.h"
#include "startup.h"

namespace startup {

// What the entry starts in its two threads (the exported bodies on the device).
struct ThreadBodies {
    PubThrBody wdt;
    PubThrBody update;
};

// Resets a clock outside 1970..2038 to 1970-01-01 00:00:00 and writes it to the hardware clock.
int CheckTime(Board &board);

// The start-up sequence; returns only if the final reboot command returns.
int SupervisorMain(StartupCtx &ctx, Board &board, const ThreadBodies &bodies);

}  // namespace startup

#endif
