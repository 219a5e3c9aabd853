// The listener for upgrade requests on the startup queue.
#ifndef STARTUP_UPDATE_LISTENER_H
#define STARTUP_UPDATE_LISTENER_H

#include "board.h"
#include "startup.h"
#include "upgrade.h"

namespace startup {

// A receive that fails (a removed queue, or an oversized message at the head) fails again at once;
// the listener runs at a real-time priority, so it pauses this long before the next try to leave
// the CPU to ordinary processes and to keep "receive err!" to one line a second.
inline constexpr uint32_t kReceiveRetryPauseMs = 1000;

// The listener thread's body: serves requests until ctx->bStopUpdate is found set.
int UpdateServer(StartupCtx *ctx, Board &board, UpgradeState &state);

}  // namespace startup

#endif
