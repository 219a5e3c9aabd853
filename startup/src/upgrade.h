// One firmware upgrade: stop the services, extract and check the package, flash, clean up, reboot.
#ifndef STARTUP_UPGRADE_H
#define STARTUP_UPGRADE_H

#include "board.h"
#include "startup.h"

namespace startup {

// State an upgrade keeps for the life of the process.
struct UpgradeState {
    // Pieces read by the survivor reports of the main application, over every request handled.
    int oxmondLines = 0;
};

// Permission bits of the image files written before flashing: the flash tools run as the same
// user and only read them.
inline constexpr mode_t kImageFileMode = 0644;

// Returns -1 when the text names no known source; otherwise ends with the reboot command and
// returns 0 if that ever returns.
int Update(const char *text, StartupCtx &ctx, Board &board, UpgradeState &state);

}  // namespace startup

#endif
