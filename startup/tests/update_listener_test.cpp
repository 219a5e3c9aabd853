#include "update_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_board.h"
#include "flags.h"

namespace startup::test {
namespace {

using Strings = std::vector<std::string>;

// Requests whose text names no source: the upgrade prints " >>> path fail" and returns at once,
// so the listener's own behaviour shows without a whole upgrade behind it.
class UpdateListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bStopCheck = 0;
        ctx.msgid_startup = 5;
        // Once the queue is drained, the next receive ends the test's listener.
        board.onRecvEmpty = [this] { StoreFlag(ctx.bStopUpdate, 1); };
    }
    void TearDown() override { g_bStopCheck = 0; }
    std::string Run() {
        return CaptureOutput([&] { EXPECT_EQ(0, UpdateServer(&ctx, board, state)); });
    }
    void Request(int32_t msgClass, int32_t code, const std::string &text) {
        board.Enqueue(MSG_TYPE_STARTUP, msgClass, code, text);
    }

    FakeBoard board;
    StartupCtx ctx{};
    UpgradeState state;
};

constexpr char kDrained[] = "receive err!\n";

TEST_F(UpdateListenerTest, DropsWrongClassSilentlyAndReportsWrongCode) {
    Request(3, MSG_STARTUP_UPDATE, "MTD");
    Request(MSG_CLASS_STARTUP, 2, "MTD");
    board.EnqueueRaw(MSG_TYPE_STARTUP, std::string("\x02\0\0\0", 4));  // shorter than two words
    EXPECT_EQ(std::string("Bad message type(2)\n") + kDrained, Run());
    EXPECT_TRUE(board.queue.empty());
    EXPECT_EQ(0, g_bStopCheck);  // nothing was started
    EXPECT_TRUE(board.Filter("pub:").empty());
}

TEST_F(UpdateListenerTest, TextEndsWhereTheReceivedPayloadEnds) {
    Request(MSG_CLASS_STARTUP, MSG_STARTUP_UPDATE, "xyz-a-much-longer-request");
    Request(MSG_CLASS_STARTUP, MSG_STARTUP_UPDATE, "ab");
    Request(MSG_CLASS_STARTUP, MSG_STARTUP_UPDATE, "");
    EXPECT_EQ("MSG_STARTUP_UPDATE = xyz-a-much-longer-request \n  >>> path fail\n"
              "MSG_STARTUP_UPDATE = ab \n  >>> path fail\n"
              "MSG_STARTUP_UPDATE =  \n  >>> path fail\n" +
                  std::string(kDrained),
              Run());
    EXPECT_EQ(1, g_bStopCheck);  // the upgrade's first step ran for each
}

TEST_F(UpdateListenerTest, TextFillingTheWholeRecordIsEndedSafely) {
    std::string full(MSG_TEXT_SIZE, 'q');
    Request(MSG_CLASS_STARTUP, MSG_STARTUP_UPDATE, full);
    EXPECT_EQ("MSG_STARTUP_UPDATE = " + full + " \n  >>> path fail\n" + kDrained, Run());
}

TEST_F(UpdateListenerTest, LeavesOtherTypesQueued) {
    board.Enqueue(MSG_TYPE_REPLY, MSG_CLASS_REPLY, 1, "reply");
    board.Enqueue(MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, 1);
    EXPECT_EQ(kDrained, Run());
    EXPECT_EQ(2u, board.queue.size());
}

TEST_F(UpdateListenerTest, FailedReceivesArePacedAndRetried) {
    // An oversized message at the head makes every receive fail until something else ends it.
    board.EnqueueRaw(MSG_TYPE_STARTUP, std::string(MSG_MAXSIZE + 1, 'x'));
    board.onSleep = [this] {
        if (board.sleepsMs == 3) StoreFlag(ctx.bStopUpdate, 1);
    };
    EXPECT_EQ("receive err!\nreceive err!\nreceive err!\n", Run());
    EXPECT_EQ((Strings{"sleep_ms:1000", "sleep_ms:1000", "sleep_ms:1000"}), board.events);
}

TEST_F(UpdateListenerTest, NullContextReturnsAtOnce) {
    EXPECT_EQ("", CaptureOutput([&] { EXPECT_EQ(0, UpdateServer(nullptr, board, state)); }));
    EXPECT_TRUE(board.events.empty());
}

}  // namespace
}  // namespace startup::test
