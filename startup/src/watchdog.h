// The hardware watchdog and the heartbeat supervision of the three client slots.
#ifndef STARTUP_WATCHDOG_H
#define STARTUP_WATCHDOG_H

#include "board.h"
#include "startup.h"

namespace startup {

inline constexpr char kWatchdogDevice[] = "/dev/watchdog";
// Linux watchdog requests, as the driver expects them on a 32-bit board.
inline constexpr unsigned long kWdiocSetTimeout = 0xc0045706UL;
inline constexpr unsigned long kWdiocKeepAlive = 0x80045705UL;

WtdHandle *WtdCreat(Board &board);
int WtdOpen(Board &board, WtdHandle *h);
int WtdConfig(Board &board, WtdHandle *h, int seconds);
int WtdFeed(Board &board, WtdHandle *h);

// The service thread's body: arms the watchdog, then feeds and supervises until it reboots.
int WdtServer(StartupCtx *ctx, Board &board);

}  // namespace startup

#endif
