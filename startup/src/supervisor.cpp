/*
 * Brings the supervisor up, then idles until told to quit. The clock is checked first; each queue
 * is then created before the thread that is handed the context holding its id, the watchdog's pair
 * ahead of the upgrade's. The threads share that context, and the idle loop polls its quit flag. A
 * queue or thread that cannot be created leads to the same delayed reboot as a quit.
 */
#include "supervisor.h"

#include <sched.h>
#include <stdio.h>
#include <time.h>

#include "flags.h"
#include "pub_msg.h"

namespace startup {
namespace {

// Years since 1900 that a 32-bit clock can hold: 1970 to 2038.
constexpr int kFirstYear = 70;
constexpr int kLastYear = 138;
constexpr uint32_t kIdleSleepMs = 1000;
// Before the final reboot: long enough for the log to be read, while a running watchdog thread
// keeps the hardware fed.
constexpr uint32_t kFinalWaitMs = 60000;

// Failures and a normal quit both return through here, so the exit code 0 does not tell them
// apart.
int FinalSequence(Board &board) {
    puts("\n\n\n\n\n");
    puts("System ERROR, then reboot!!!!!!");
    board.SleepMs(kFinalWaitMs);
    board.PubSystem("reboot -f");
    return 0;
}

}  // namespace

// A time gmtime_r cannot convert is reset just like a bad year: tm_year 138 (2038) passes, 69 or
// 139 does not. The result is 0 either way.
int CheckTime(Board &board) {
    time_t now = board.Now();
    struct tm broken {};
    if (gmtime_r(&now, &broken) == nullptr) {
        puts("gmtime!!!");
    } else if (broken.tm_year >= kFirstYear && broken.tm_year <= kLastYear) {
        return 0;
    } else {
        printf("System time ERROR: %d.\n", broken.tm_year);
    }
    puts("Setting default date: 1970.01.01-00:00:00.");
    struct tm epoch {};
    epoch.tm_year = 70;
    epoch.tm_mon = 0;
    epoch.tm_mday = 1;
    struct timeval tv {};
    tv.tv_sec = mktime(&epoch);
    tv.tv_usec = 0;
    board.SetTime(&tv);  // a refused setting leaves the clock as it is; nothing else to do
    // hwclock -w copies the system clock, so it has to run after SetTime.
    board.PubSystem("hwclock -w");
    return 0;
}

int SupervisorMain(StartupCtx &ctx, Board &board, const ThreadBodies &bodies) {
    const unsigned priority = static_cast<unsigned>(sched_get_priority_min(SCHED_RR));
    int ret;

    printf("Current net(\"%s\") Para:\n", "eth0");
    CheckTime(board);

    StoreFlag(ctx.bStopWdt, 0);
    ctx.msgid_wdt = -1;
    ret = board.MsgCreat(&ctx.msgid_wdt, MSG_KEY_WDT);
    if (ret != 0) {
        printf("WDG MSG_Creat failure! ret = %d\n", ret);
        return FinalSequence(board);
    }
    printf("startup.bin timeout = %d, msgid_wdt = %d\n\n", STARTUP_WDT_TIMEOUT_S, ctx.msgid_wdt);
    if (board.ThrCreate(&ctx.thrWdt, bodies.wdt, priority, 0, &ctx) != 0) {
        puts("WDG Pub_thrCreate failure!");
        return FinalSequence(board);
    }

    CheckTime(board);

    ctx.msgid_startup = -1;
    // Cleared before the thread exists: UpdateServer tests this flag ahead of each receive and
    // would return at once on a leftover 1.
    StoreFlag(ctx.bStopUpdate, 0);
    ret = board.MsgCreat(&ctx.msgid_startup, MSG_KEY_STARTUP);
    if (ret != 0) {
        printf("MSG_Creat failure! ret = %d\n", ret);
        return FinalSequence(board);
    }
    if (board.ThrCreate(&ctx.thrUpdate, bodies.update, priority, 0, &ctx) != 0) {
        puts("Pub_thrCreate failure!");
        return FinalSequence(board);
    }

    puts("Startup done, loop forever!");
    StoreFlag(ctx.bQuit, 0);
    do {
        board.SleepMs(kIdleSleepMs);
    } while (LoadFlag(ctx.bQuit) == 0);
    return FinalSequence(board);
}

}  // namespace startup
