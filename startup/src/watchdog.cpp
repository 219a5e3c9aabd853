#include "watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ipc.h>
#include <stdio.h>

#include <array>

#include "flags.h"

static_assert(startup::kWdiocSetTimeout == static_cast<unsigned long>(WDIOC_SETTIMEOUT));
static_assert(startup::kWdiocKeepAlive == static_cast<unsigned long>(WDIOC_KEEPALIVE));

extern "C" {
int g_bStopCheck = 0;
int g_bForceReboot = 0;
}

namespace startup {
namespace {

// The device layer's and the arming steps' failure texts go out without a line feed of their own,
// as the device has always logged them; the reboot banner that follows starts with line feeds.
void Print(const char *text) { fputs(text, stdout); }

// Arming: ten feeds a second apart before supervision starts, so clients get ~10 s to come up
// before the first counting pass.
constexpr int kArmingFeeds = 10;
constexpr uint32_t kPassMs = 1000;
// Counting passes come every second pass (~2 s). A slot above this many counting passes without a
// heartbeat reboots the board: 31 counting passes, i.e. 62 to 64 s after the last heartbeat.
constexpr int kSilentLimit = 30;
constexpr int kSlots = 3;
// The report line carries the source line the device's logs have always shown.
constexpr int kReportLine = 882;

int RebootPath(Board &board) {
    puts("\n\n\n\n\n");
    puts("WDT System ERROR, then reboot!!!!!!");
    board.PubSystem("reboot -f");
    return 0;
}

// Leaves one empty marker per slot, named after the slot and its count, for the post-mortem.
void ReportSilentClient(Board &board, const std::array<int, kSlots + 1> &counters) {
    for (int i = 1; i <= kSlots; ++i) {
        char cmd[128] = {};
        snprintf(cmd, sizeof cmd, "touch /mnt/dblog/log/WDT2_array[%d]=%d", i, counters[i]);
        board.Shell(cmd);
        printf("WDT2: %s:%d-wd_array[%d]=%d\n", "Thread_WdtServer", kReportLine, i, counters[i]);
    }
}

}  // namespace

WtdHandle *WtdCreat(Board &board) {
    auto *h = static_cast<WtdHandle *>(board.Alloc(sizeof(WtdHandle)));
    if (h == nullptr) {
        puts("[WTD] Pub_memAlloc.");
        return nullptr;
    }
    h->fd = -1;
    return h;
}

int WtdOpen(Board &board, WtdHandle *h) {
    if (h == nullptr) {
        Print("[WTD]WTD_Open Null Point.");
        return -1;
    }
    h->fd = board.Open(kWatchdogDevice, O_WRONLY, 0);
    if (h->fd < 0) {
        h->fd = -1;
        Print("[WTD] FAILED to open /dev/watchdog.");
        return -1;
    }
    return 0;
}

int WtdConfig(Board &board, WtdHandle *h, int seconds) {
    if (h == nullptr) {
        Print("[WTD]WTD_Config Null Point.");
        return -1;
    }
    int timeout = seconds;
    board.Ioctl(h->fd, kWdiocSetTimeout, &timeout);
    return 0;
}

int WtdFeed(Board &board, WtdHandle *h) {
    if (h == nullptr) {
        Print("[WTD]WTD_Feed Null Point.");
        return -1;
    }
    if (h->fd < 0) {
        Print("[WTD] Bad handel.");
        return -1;
    }
    board.Ioctl(h->fd, kWdiocKeepAlive, nullptr);
    return 0;
}

int WdtServer(StartupCtx *ctx, Board &board) {
    if (ctx == nullptr) return 0;

    WtdHandle *h = WtdCreat(board);
    ctx->pWtdHandle = h;
    if (h == nullptr) {
        puts("WTD_Creat!");
        return RebootPath(board);
    }
    if (WtdOpen(board, h) != 0) {
        Print("WTD_Open!");
        return RebootPath(board);
    }
    if (WtdConfig(board, h, STARTUP_WDT_TIMEOUT_S) != 0) {
        Print("WTD_Config!");
        return RebootPath(board);
    }
    for (int i = 0; i < kArmingFeeds; ++i) {
        board.SleepS(1);
        WtdFeed(board, h);
    }

    std::array<int, kSlots + 1> counters{};  // index 0 unused: slots are 1..3
    bool skipNext = false;                   // every second pass is a counting pass
    PubMsg msg;
    for (;;) {
        if (LoadFlag(ctx->bStopWdt) != 0) return RebootPath(board);
        board.SleepMs(kPassMs);
        WtdFeed(board, ctx->pWtdHandle);
        if (LoadFlag(g_bForceReboot) != 0) return RebootPath(board);

        if (LoadFlag(g_bStopCheck) != 0) {
            // Suspended (an upgrade stops the clients): hold the counters, leave heartbeats queued.
            counters.fill(0);
            skipNext = !skipNext;
            continue;
        }
        if (skipNext) {
            skipNext = false;
            continue;
        }

        for (int i = 1; i <= kSlots; ++i) ++counters[i];
        int received = 0;
        while (board.MsgRecv(ctx->msgid_wdt, MSG_TYPE_HEARTBEAT, &msg, &received, IPC_NOWAIT) ==
               0) {
            // A message too short to carry its slot number would leave msgCode from the previous
            // one in the buffer; it must not count as that slot's heartbeat.
            if (received < static_cast<int>(2 * sizeof(int32_t))) continue;
            if (msg.msgCode >= 1 && msg.msgCode <= kSlots) counters[msg.msgCode] = 0;
        }
        for (int i = 1; i <= kSlots; ++i) {
            if (counters[i] > kSilentLimit) {
                ReportSilentClient(board, counters);
                return RebootPath(board);
            }
        }
        skipNext = true;
    }
}

}  // namespace startup
