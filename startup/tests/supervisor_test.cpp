/*
 * Runs the supervisor and its clock check on a fake board and compares the printed text and the
 * recorded events with the expected sequences. Control returns from SupervisorMain because the
 * fake reboot is only recorded; the idle loop ends when a sleep hook sets bQuit, and start-up
 * failures skip that loop. The fixture's context and board are shared by a test's hook and its
 * checks, while table-driven tests build a fresh pair for each case.
 */
#include "supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <string>
#include <vector>

#include "fake_board.h"
#include "flags.h"

namespace startup::test {
namespace {

using Strings = std::vector<std::string>;

// Both bodies serve as addresses to compare in `threads`; the fake board does not call them.
void *WdtBody(void *) { return nullptr; }
void *UpdateBody(void *) { return nullptr; }
const ThreadBodies kBodies{WdtBody, UpdateBody};

// The text that ends every run here, after a normal quit as well as after a failed start.
constexpr char kFinal[] = "\n\n\n\n\n\nSystem ERROR, then reboot!!!!!!\n";

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock messages print the year in local time. In a zone ahead of UTC, second -1 would
        // already fall in 1970 and not give the expected 69.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    std::string Run() {
        return CaptureOutput([&] { EXPECT_EQ(0, SupervisorMain(ctx, board, kBodies)); });
    }
    // Everything but the idle loop's sleeps.
    Strings Steps() const {
        Strings out;
        for (const auto &e : board.events)
            if (e != "sleep_ms:1000") out.push_back(e);
        return out;
    }

    FakeBoard board;
    StartupCtx ctx{};
};

TEST_F(SupervisorTest, StartsQueuesAndThreadsThenIdlesUntilTheRebootSequence) {
    board.msgCreat[MSG_KEY_WDT] = {0, 11};
    board.msgCreat[MSG_KEY_STARTUP] = {0, 12};
    // Left over as if by an earlier run: the entry clears each before the loop that tests it.
    ctx.bQuit = ctx.bStopWdt = ctx.bStopUpdate = 1;
    board.onSleep = [this] {
        // The third idle sleep raises the flag, so the loop ends after three passes. The hook runs
        // once more for the final 60000 ms sleep, when the counter is 4 and nothing happens.
        if (board.sleepsMs == 3) StoreFlag(ctx.bQuit, 1);
    };
    std::string out = Run();

    EXPECT_EQ("Current net(\"eth0\") Para:\n"
              "startup.bin timeout = 60, msgid_wdt = 11\n\n"
              "Startup done, loop forever!\n" +
                  std::string(kFinal),
              out);
    // The least real-time priority and the default stack.
    const std::string prio = "thread:" + std::to_string(sched_get_priority_min(SCHED_RR)) + ":0";
    // Each queue is created before the thread that serves it, the watchdog's pair first.
    EXPECT_EQ((Strings{"msgcreat:0xd6f78a1d", prio, "msgcreat:0xd6f78a1c", prio,
                       "sleep_ms:60000", "pub:reboot -f"}),
              Steps());
    EXPECT_EQ(4, board.sleepsMs);  // three idle passes and the final wait
    EXPECT_EQ(11, ctx.msgid_wdt);
    EXPECT_EQ(12, ctx.msgid_startup);
    EXPECT_EQ(0, ctx.bStopWdt);
    EXPECT_EQ(0, ctx.bStopUpdate);
    ASSERT_EQ(2u, board.threads.size());
    EXPECT_EQ(&WdtBody, board.threads[0].first);
    EXPECT_EQ(&UpdateBody, board.threads[1].first);
    EXPECT_EQ(&ctx, board.threads[0].second);
    EXPECT_EQ(&ctx, board.threads[1].second);
}

TEST_F(SupervisorTest, ClockIsCheckedBeforeEachQueueIsCreated) {
    board.now = -1;  // 1969-12-31 23:59:59
    // The first idle sleep already ends the loop.
    board.onSleep = [this] { StoreFlag(ctx.bQuit, 1); };
    std::string out = Run();
    Strings steps = Steps();
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ((Strings{"settime:0", "pub:hwclock -w", "msgcreat:0xd6f78a1d"}),
              Strings(steps.begin(), steps.begin() + 3));
    // Index 3 holds the start of the watchdog thread, so the second clock check begins at index 4.
    // The scripted clock stays at -1 after being set, which is why the correction happens again.
    EXPECT_EQ((Strings{"settime:0", "pub:hwclock -w", "msgcreat:0xd6f78a1c"}),
              Strings(steps.begin() + 4, steps.begin() + 7));
}

TEST_F(SupervisorTest, StartUpFailuresEndInTheRebootSequence) {
    struct Case {
        const char *name;
        std::function<void(FakeBoard &)> breakIt;
        const char *message;
        int threadsStarted;
    };
    // Each case breaks the start one step later than the case before. The results {0, 11} let the
    // watchdog thread start and refuse the listener, so one thread is recorded.
    const Case cases[] = {
        {"watchdog queue", [](FakeBoard &b) { b.msgCreat[MSG_KEY_WDT] = {-1, 0}; },
         "WDG MSG_Creat failure! ret = -1\n", 0},
        {"watchdog thread", [](FakeBoard &b) { b.thrResults = {1}; },
         "WDG Pub_thrCreate failure!\n", 0},
        {"startup queue", [](FakeBoard &b) { b.msgCreat[MSG_KEY_STARTUP] = {-1, 0}; },
         "MSG_Creat failure! ret = -1\n", 1},
        {"listener thread", [](FakeBoard &b) { b.thrResults = {0, 11}; },
         "Pub_thrCreate failure!\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard b;
        c.breakIt(b);
        StartupCtx local{};
        std::string out =
            CaptureOutput([&] { EXPECT_EQ(0, SupervisorMain(local, b, kBodies)); });
        // Joining the message and the final text proves that nothing is printed between the
        // failure and the reboot sequence.
        EXPECT_NE(std::string::npos, out.find(std::string(c.message) + kFinal)) << out;
        EXPECT_EQ(std::string::npos, out.find("Startup done"));
        EXPECT_EQ(c.threadsStarted, static_cast<int>(b.threads.size()));
        // No idle loop: the only sleep is the final minute, then the reboot.
        Strings tail(b.events.end() - 2, b.events.end());
        EXPECT_EQ((Strings{"sleep_ms:60000", "pub:reboot -f"}), tail);
        EXPECT_EQ(1, b.sleepsMs);
    }
}

TEST_F(SupervisorTest, ClockCheckResetsOnlyDatesOutside1970To2038) {
    struct Case {
        time_t now;
        const char *output;  // empty: clock left alone
    };
    // Both ends of the accepted range are covered, 0 and INT32_MAX, with the second just below 0
    // on the other side. The printed numbers are years since 1900: 69 for 1969 and 1 for 1901.
    const Case cases[] = {
        {0, ""},                       // 1970-01-01
        {INT32_MAX, ""},               // 2038-01-19, the last second a 32-bit clock holds
        {1600000000, ""},              // 2020
        {-1, "System time ERROR: 69.\n"},        // 1969
        {INT32_MIN, "System time ERROR: 1.\n"},  // 1901
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<long long>(c.now));
        FakeBoard b;
        b.now = c.now;
        b.setTimeResult = -1;  // a refused setting changes nothing of the sequence
        std::string out = CaptureOutput([&] { EXPECT_EQ(0, CheckTime(b)); });
        if (*c.output == '\0') {
            EXPECT_EQ("", out);
            EXPECT_TRUE(b.events.empty());
        } else {
            EXPECT_EQ(std::string(c.output) + "Setting default date: 1970.01.01-00:00:00.\n", out);
            EXPECT_EQ((Strings{"settime:0", "pub:hwclock -w"}), b.events);
        }
    }
}

}  // namespace
}  // namespace startup::test
