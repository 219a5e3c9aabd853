// The supervisor's C interface, bound to the board the program runs on.
#include "startup.h"

#include "supervisor.h"
#include "update_listener.h"
#include "upgrade.h"
#include "watchdog.h"

extern "C" {

StartupCtx g_startupCtx;

WtdHandle *WTD_Creat(void) { return startup::WtdCreat(startup::SystemBoard()); }
int WTD_Open(WtdHandle *h) { return startup::WtdOpen(startup::SystemBoard(), h); }
int WTD_Config(WtdHandle *h, int seconds) {
    return startup::WtdConfig(startup::SystemBoard(), h, seconds);
}
int WTD_Feed(WtdHandle *h) { return startup::WtdFeed(startup::SystemBoard(), h); }

void *Thread_WdtServer(void *ctx) {
    startup::WdtServer(static_cast<StartupCtx *>(ctx), startup::SystemBoard());
    return nullptr;
}

}  // extern "C"

namespace {
// The upgrade's process-wide state: the survivor report's line counter is never reset.
startup::UpgradeState g_upgradeState;
}  // namespace

extern "C" {

void *Thread_UpdateServer(void *ctx) {
    startup::UpdateServer(static_cast<StartupCtx *>(ctx), startup::SystemBoard(), g_upgradeState);
    return nullptr;
}

int Startup_CheckTime(void) { return startup::CheckTime(startup::SystemBoard()); }

int Startup_Update(const char *text) {
    return startup::Update(text, g_startupCtx, startup::SystemBoard(), g_upgradeState);
}

}  // extern "C"
