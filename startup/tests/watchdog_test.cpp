/*
 * Runs the watchdog server synchronously against a FakeBoard that records sleeps, feeds, shell
 * commands and published messages as ordered text events. The board's onSleep hook serves as the
 * clock: tests use it to queue heartbeats or raise flags at a chosen pass, with sleepsMs as the
 * pass number. A server run with a context ends by publishing the reboot command, after which the
 * events, pass count and captured output are compared. The last tests check null and closed
 * handles without any board activity.
 */
#include "watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_board.h"
#include "flags.h"

namespace startup::test {
namespace {

using Strings = std::vector<std::string>;

class WatchdogTest : public ::testing::Test {
protected:
    // Both flags are globals that outlive the fixture, so they are cleared before and after each
    // test; a leftover value would change how the next server run behaves.
    void SetUp() override {
        g_bStopCheck = 0;
        g_bForceReboot = 0;
        ctx.msgid_wdt = 7;
    }
    void TearDown() override {
        g_bStopCheck = 0;
        g_bForceReboot = 0;
        // The handle is created by the server and still belongs to the context after it returns.
        // Where none was allocated the pointer is null, and free accepts that.
        free(ctx.pWtdHandle);
    }
    // Returns only when the server leaves its loop, so a test must give it a reason to stop: a
    // silent slot, a forced reboot or the stop flag.
    std::string Run() {
        return CaptureOutput([&] { EXPECT_EQ(0, WdtServer(&ctx, board)); });
    }
    // Each number is how many counting passes went by since that slot's last heartbeat, so 0 means
    // it reported in time for the final pass.
    static Strings Markers(int a, int b, int c) {
        return {"sh:touch /mnt/dblog/log/WDT2_array[1]=" + std::to_string(a),
                "sh:touch /mnt/dblog/log/WDT2_array[2]=" + std::to_string(b),
                "sh:touch /mnt/dblog/log/WDT2_array[3]=" + std::to_string(c)};
    }
    void HeartbeatEachPass(std::vector<int> slots, int untilPass = 1 << 30) {
        // The hook runs after this function has returned, so slots and untilPass are captured by
        // value. A pass number of 0 means the supervision passes have not begun, since the arming
        // sleeps are not counted in sleepsMs.
        board.onSleep = [this, slots, untilPass] {
            if (board.sleepsMs == 0 || board.sleepsMs > untilPass) return;
            for (int s : slots) board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, s);
        };
    }

    FakeBoard board;
    // Value-initialised, so pWtdHandle starts out null.
    StartupCtx ctx{};
};

TEST_F(WatchdogTest, ArmsThenRebootsAtThe31stCountingPassWithoutClients) {
    std::string out = Run();

    // Arming yields 21 events: one timeout, then ten pairs of sleep and feed.
    Strings head(board.events.begin(), board.events.begin() + 21);
    Strings arming = {"timeout:60"};
    for (int i = 0; i < 10; ++i) {
        arming.push_back("sleep_s:1");
        arming.push_back("feed");
    }
    EXPECT_EQ(arming, head);
    // Counting passes are passes 1, 3, 5, ...: the 31st is pass 61, each pass one sleep and feed.
    EXPECT_EQ(61, board.sleepsMs);
    EXPECT_EQ(10 + 61, board.Count("feed"));
    EXPECT_EQ(Markers(31, 31, 31), board.Filter("sh:"));
    EXPECT_EQ(Strings{"pub:reboot -f"}, board.Filter("pub:"));
    EXPECT_EQ("pub:reboot -f", board.events.back());
    EXPECT_NE(nullptr, ctx.pWtdHandle);
    EXPECT_EQ("WDT2: Thread_WdtServer:882-wd_array[1]=31\n"
              "WDT2: Thread_WdtServer:882-wd_array[2]=31\n"
              "WDT2: Thread_WdtServer:882-wd_array[3]=31\n"
              "\n\n\n\n\n\n"
              "WDT System ERROR, then reboot!!!!!!\n",
              out);
}

TEST_F(WatchdogTest, OneSilentSlotRebootsAndAllThreeSlotsAreReported) {
    HeartbeatEachPass({1, 2});
    std::string out = Run();
    EXPECT_EQ(61, board.sleepsMs);
    EXPECT_EQ(Markers(0, 0, 31), board.Filter("sh:"));
    EXPECT_NE(std::string::npos, out.find("wd_array[1]=0\nWDT2: Thread_WdtServer:882-wd_array[2]=0"
                                          "\nWDT2: Thread_WdtServer:882-wd_array[3]=31\n"));
}

TEST_F(WatchdogTest, ClientFallingSilentRebootsAbout63SecondsAfterItsLastHeartbeat) {
    // All three report during every pass up to pass 40, then slot 2 stops. Its last heartbeat is
    // taken at counting pass 41; 31 counting passes later (pass 103) the board reboots.
    board.onSleep = [this] {
        if (board.sleepsMs == 0) return;
        for (int s : {1, 2, 3})
            if (s != 2 || board.sleepsMs <= 40)
                board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, s);
    };
    Run();
    // Slot 2 is cleared at pass 41, then counts at 43, 45, ... 103, which is 31 counts. The last
    // heartbeat was queued in sleep 40, hence 63 one-second sleeps until the reboot.
    EXPECT_EQ(103, board.sleepsMs);
    EXPECT_EQ(Markers(0, 31, 0), board.Filter("sh:"));
}

TEST_F(WatchdogTest, HeartbeatCountsForItsSlotWhateverItsClass) {
    // Only msgCode names the slot: heartbeats of any class keep all three slots alive until
    // slot 2 stops after pass 40, exactly as heartbeats of class 4 do.
    board.onSleep = [this] {
        if (board.sleepsMs == 0) return;
        const int classes[] = {0, MSG_CLASS_STARTUP, -7, 99};
        // The index shifts with pass and slot: in pass 1, slots 1, 2 and 3 use classes -7, 99 and
        // 0. Over four passes each slot goes through all four classes.
        for (int s : {1, 2, 3})
            if (s != 2 || board.sleepsMs <= 40)
                board.Enqueue(MSG_TYPE_HEARTBEAT, classes[(board.sleepsMs + s) % 4], s);
    };
    Run();
    EXPECT_EQ(103, board.sleepsMs);
    EXPECT_EQ(Markers(0, 31, 0), board.Filter("sh:"));
}

TEST_F(WatchdogTest, HeartbeatsOutsideTheSlotsAreDrainedAndChangeNothing) {
    // Slot 3 reports once; afterwards only messages that are no heartbeat of a slot arrive.
    // The one without a slot number must not pass for slot 3 again through a stale buffer.
    board.onSleep = [this] {
        if (board.sleepsMs == 1) board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, 3);
        if (board.sleepsMs < 2) return;
        board.EnqueueRaw(MSG_TYPE_HEARTBEAT, "");
        board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, 0);
        board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, 4);
        board.Enqueue(MSG_TYPE_HEARTBEAT, 99, -1);
    };
    Run();
    EXPECT_EQ(61, board.sleepsMs);
    // The heartbeat queued in sleep 1 is read in that same pass, so slot 3 starts at 0 there and
    // counts 30 times from pass 3 to pass 61. Accepting a later message for it would lower that
    // number.
    EXPECT_EQ(Markers(31, 31, 30), board.Filter("sh:"));
    EXPECT_TRUE(board.queue.empty());
}

TEST_F(WatchdogTest, SuspendedSupervisionKeepsFeedingAndLeavesHeartbeatsQueued) {
    g_bStopCheck = 1;
    board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, 1);
    board.onSleep = [this] {
        // With checking suspended no silent slot can end the run, so the stop flag does. 500
        // passes is far beyond the 61 at which silent slots would otherwise cause a reboot.
        if (board.sleepsMs == 500) StoreFlag(ctx.bStopWdt, 1);
    };
    std::string out = Run();
    EXPECT_EQ(500, board.sleepsMs);
    EXPECT_EQ(10 + 500, board.Count("feed"));
    EXPECT_TRUE(board.Filter("sh:").empty());
    EXPECT_EQ(1u, board.queue.size());
    // A requested stop leaves through the same reboot path, but without the slot report.
    EXPECT_EQ(Strings{"pub:reboot -f"}, board.Filter("pub:"));
    EXPECT_EQ("\n\n\n\n\n\nWDT System ERROR, then reboot!!!!!!\n", out);
}

TEST_F(WatchdogTest, ForcedRebootFollowsTheNextFeed) {
    HeartbeatEachPass({1, 2, 3});
    board.onSleep = [this] {
        // The flag goes up inside the fifth sleep. The pass still feeds once before rebooting,
        // which gives the three closing events checked below.
        if (board.sleepsMs == 5) g_bForceReboot = 1;
    };
    Run();
    EXPECT_EQ(5, board.sleepsMs);
    Strings tail(board.events.end() - 3, board.events.end());
    EXPECT_EQ((Strings{"sleep_ms:1000", "feed", "pub:reboot -f"}), tail);
    EXPECT_TRUE(board.Filter("sh:").empty());
}

TEST_F(WatchdogTest, ArmingFailuresRebootAtOnce) {
    struct Case {
        const char *name;
        std::function<void(FakeBoard &)> breakIt;
        const char *output;
    };
    const Case cases[] = {
        {"no memory", [](FakeBoard &b) { b.allocFails = [](size_t) { return true; }; },
         "[WTD] Pub_memAlloc.\nWTD_Creat!\n"},
        {"no device", [](FakeBoard &b) { b.RemoveFile("/dev/watchdog"); },
         "[WTD] FAILED to open /dev/watchdog.WTD_Open!"},  // neither text ends its line
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own board and context, so a broken allocator or missing device does
        // not carry over.
        FakeBoard b;
        c.breakIt(b);
        StartupCtx local{};
        std::string out = CaptureOutput([&] { EXPECT_EQ(0, WdtServer(&local, b)); });
        EXPECT_EQ(std::string(c.output) + "\n\n\n\n\n\nWDT System ERROR, then reboot!!!!!!\n", out);
        // The reboot is the sole event: arming failed before any timeout, sleep or feed was
        // recorded.
        EXPECT_EQ(Strings{"pub:reboot -f"}, b.events);
        free(local.pWtdHandle);
    }
}

TEST_F(WatchdogTest, NullContextDoesNothing) {
    EXPECT_EQ("", CaptureOutput([&] { EXPECT_EQ(0, WdtServer(nullptr, board)); }));
    EXPECT_TRUE(board.events.empty());
}

TEST_F(WatchdogTest, DeviceLayerRefusesMissingOrClosedHandles) {
    // A handle that exists but holds -1 is refused with a different message from a null one.
    WtdHandle closed{-1};
    std::string out = CaptureOutput([&] {
        EXPECT_EQ(-1, WtdOpen(board, nullptr));
        EXPECT_EQ(-1, WtdConfig(board, nullptr, 60));
        EXPECT_EQ(-1, WtdFeed(board, nullptr));
        EXPECT_EQ(-1, WtdFeed(board, &closed));
    });
    // None of these texts ends its line: they run together.
    EXPECT_EQ("[WTD]WTD_Open Null Point.[WTD]WTD_Config Null Point."
              "[WTD]WTD_Feed Null Point.[WTD] Bad handel.",
              out);
    EXPECT_TRUE(board.events.empty());
}

}  // namespace
}  // namespace startup::test
