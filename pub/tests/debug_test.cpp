// The debug channel, read back from a private queue in place of the debug daemon's.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"
#include "private_queue.h"
#include "pub_internal.h"
#include "pub_debug.h"
#include "pub_thr.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Drives the debug channel through its calls and its global state, and reads back what it sent
// from a System V queue made for the test. PubDebugChannel puts that queue's id into
// g_debug_msg_id and fixes the level, mask, ready flag and prefix before a test, then sets the id
// to -1 afterwards. Tests print and then call records() or texts(), which empty the queue, so a
// later check sees only newer texts. Cases that could hang run in a forked child whose sends reach
// the same queue, where the parent reads them. PubDebugInit covers making and removing the queue
// itself, in a fresh directory and a private IPC namespace.
class PubDebugChannel : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(queue_.id(), 0);
        g_debug_msg_id = queue_.id();
        g_debug_level = 5;
        g_debug_mask = 7;
        g_debug_ready = 1;
        // The prefix store is global, so a prefix left by one test would otherwise turn up in
        // front of the first text of the next.
        g_debug_pending[0] = '\0';
    }
    void TearDown() override
    {
        // Runs before queue_ is destroyed, so the channel has already let go of the id when the
        // queue is removed.
        g_debug_msg_id = -1;
        g_debug_level = 5;
        g_debug_mask = 7;
        g_debug_ready = 0;
        g_debug_pending[0] = '\0';
    }

    // Takes the queued records in sending order until msgrcv fails on the empty queue. The 264
    // bytes are the record without its leading mtype, which msgrcv does not count; a message of
    // another size would also end the loop.
    std::vector<PubDebugMsg> records()
    {
        std::vector<PubDebugMsg> out;
        PubDebugMsg rec;
        while (msgrcv(queue_.id(), &rec, 264, PUBDEBUG_MSG_TYPE, IPC_NOWAIT) == 264)
            out.push_back(rec);
        return out;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        // strnlen stops at the end of the array, so a text that fills it without a NUL is not read
        // past.
        for (const PubDebugMsg &rec : records())
            out.emplace_back(rec.text, strnlen(rec.text, sizeof rec.text));
        return out;
    }

    // googletest builds a new fixture object for each test, so no test finds records of another in
    // its queue.
    PrivateQueue queue_;
};

using Texts = std::vector<std::string>;

} // namespace

// A text is sent when its level is not above the channel's and its mask shares a bit with the
// channel's. With channel 5/7, level 6 is held back and level -9 passes; with channel mask 2, mask
// 1 is held back while -1, having all bits set, passes. The call returns 0 whether or not the text
// was sent.
TEST_F(PubDebugChannel, LevelAndMaskFilters)
{
    struct Case {
        int channelLevel, channelMask, level, mask;
        bool sent;
    };
    const Case cases[] = {
        {5, 7, 6, 1, false}, {5, 7, 5, 1, true},  {5, 7, -9, 4, true}, {5, 2, 5, 1, false},
        {5, 2, 5, 2, true},  {5, 2, 5, -1, true}, {0, 7, 1, 7, false}, {INT_MAX, 1, 9, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channelLevel << "/" << c.channelMask
                                        << ", text " << c.level << "/" << c.mask);
        PubDebug_SetLevel(c.channelLevel);
        PubDebug_SetMask(c.channelMask);
        EXPECT_EQ(c.channelLevel, PubDebug_GetLevel());
        EXPECT_EQ(c.channelMask, PubDebug_GetMask());
        EXPECT_EQ(0, PubDebug_Print(c.level, c.mask, "t%d", 1));
        EXPECT_EQ(c.sent ? Texts{"t1"} : Texts{}, texts());
    }
}

// The record holds the channel's whole mask, not the one given to the call: mask 1 shares a bit
// with 0x13, so the text passes, and 0x13 is what arrives.
TEST_F(PubDebugChannel, RecordCarriesTheChannelsMaskAndReadyFlag)
{
    g_debug_mask = 0x13;
    g_debug_ready = 1;
    PubDebug_Print(5, 1, "x");
    std::vector<PubDebugMsg> got = records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(PUBDEBUG_MSG_TYPE, got[0].mtype);
    EXPECT_EQ(0x13, got[0].mask);
    EXPECT_EQ(1, got[0].ready);
    EXPECT_STREQ("x", got[0].text);
}

// Mask 0 sends nothing; it formats the text and stores it as the prefix. The next sent text takes
// the prefix along and empties the store, so "ghi" arrives without it.
TEST_F(PubDebugChannel, PendingPrefixGoesInFrontOfTheNextSentText)
{
    PubDebug_Print(5, 0, "a%s", "bc");
    EXPECT_EQ(Texts{}, texts());
    PubDebug_Print(5, 1, "def");
    EXPECT_EQ(Texts{"abcdef"}, texts());
    PubDebug_Print(5, 1, "ghi");
    EXPECT_EQ(Texts{"ghi"}, texts());
}

TEST_F(PubDebugChannel, FilteredTextLeavesThePrefixButAnUnsendableOneUsesItUp)
{
    g_debug_mask = 2;
    PubDebug_Print(5, 0, "pre ");
    // Neither of these two texts reaches the point where the prefix is joined, so "pre " is still
    // there for "kept".
    PubDebug_Print(5, 1, "dropped by the mask");
    PubDebug_Print(6, 2, "dropped by the level");
    PubDebug_Print(5, 2, "kept");
    EXPECT_EQ(Texts{"pre kept"}, texts());

    g_debug_mask = 15;
    PubDebug_Print(5, 0, "pre ");
    // Mask 8 shares a bit with channel mask 15 and so passes the filter, but no record reaches the
    // queue. The prefix has been consumed by then, which is why "alone" arrives without it.
    PubDebug_Print(5, 8, "passes, goes nowhere");
    PubDebug_Print(5, 1, "alone");
    EXPECT_EQ(Texts{"alone"}, texts());
}

// With no prefix stored and an empty formatted text there is nothing to cut into pieces, and no
// empty record is sent either.
TEST_F(PubDebugChannel, EmptyJoinedTextSendsNothing)
{
    PubDebug_Print(5, 1, "%s", "");
    EXPECT_EQ(Texts{}, texts());
}

// Exact multiples matter here: 508 characters must give two full pieces and no empty third one,
// while 509 adds a piece of one character.
TEST_F(PubDebugChannel, CutIntoPiecesOf254)
{
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {1, {1}}, {254, {254}}, {255, {254, 1}}, {508, {254, 254}}, {509, {254, 254, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        // The running alphabet lets the joined text show pieces that are swapped or repeated: 254
        // % 26 is 20, so the second piece starts at 'u', not at 'a'.
        for (size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        PubDebug_Print(5, 1, "%s", text.c_str());
        Texts got = texts();
        ASSERT_EQ(c.pieces.size(), got.size());
        std::string joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.pieces[i], got[i].size());
            joined += got[i];
        }
        EXPECT_EQ(text, joined);
    }
}

TEST_F(PubDebugChannel, OverlongTextsAreCutAtTheirBuffers)
{
    const std::string prefix300(300, 'p');
    const std::string text1100(1100, 't');

    // The prefix store keeps the first 255 characters.
    PubDebug_Print(5, 0, "%s", prefix300.c_str());
    EXPECT_EQ(255u, std::strlen(g_debug_pending));
    // An empty text still sends a waiting prefix, which is how the stored 255 characters are made
    // visible: one piece of 254 and one of 1.
    PubDebug_Print(5, 1, "%s", "");
    EXPECT_EQ((Texts{std::string(254, 'p'), "p"}), texts());

    // A formatted text keeps 1023 characters.
    PubDebug_Print(5, 1, "%s", text1100.c_str());
    std::string sent;
    for (const std::string &piece : texts())
        sent += piece;
    EXPECT_EQ(std::string(1023, 't'), sent);

    // Prefix and text together keep the whole prefix and 1023 characters in all.
    PubDebug_Print(5, 0, "%s", prefix300.c_str());
    PubDebug_Print(5, 1, "%s", text1100.c_str());
    sent.clear();
    for (const std::string &piece : texts())
        sent += piece;
    // The prefix store holds 255 characters, so 1023 - 255 = 768 characters of the text still fit
    // behind it.
    EXPECT_EQ(std::string(255, 'p') + std::string(1023 - 255, 't'), sent);
}

TEST_F(PubDebugChannel, NothingIsSentWithoutAQueue)
{
    g_debug_msg_id = -1;
    CaptureStderr();
    PubDebug_Print(5, 0, "pre ");
    // Without a queue the call still returns 0 and uses up the prefix. The 600 characters would
    // need three pieces, so an attempt to send them would show as errors on stderr.
    EXPECT_EQ(0, PubDebug_Print(5, 1, "%s", std::string(600, 'z').c_str()));
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_EQ('\0', g_debug_pending[0]);
    // texts() reads queue_ directly, not through g_debug_msg_id, so it works although the
    // channel's id is -1.
    EXPECT_EQ(Texts{}, texts());
}

// The report travels through the channel like any other text, so it arrives as a record with
// module, function and line set in a fixed frame.
TEST_F(PubDebugChannel, ErrorReportFrame)
{
    PubDebug_Report("pub_thr", "Pub_thrCreate", 44, "text\n");
    EXPECT_EQ(Texts{" [app]  ERROR  (pub_thr|Pub_thrCreate|44): text\n"}, texts());
}

namespace {

void *printCancelled(void *)
{
    // The request is pending when the text is sent, so the send is where it would strike.
    pthread_cancel(pthread_self());
    PubDebug_Print(5, 1, "from the cancelled thread");
    // Acts on the request if the print did not, so the thread ends as cancelled either way and
    // never reaches the return.
    pthread_testcancel();
    return nullptr;
}

} // namespace

// A thread cancelled while it prints must not leave the channel locked: every later text of the
// process would hang. Run in a child, where a hang ends at the alarm.
TEST_F(PubDebugChannel, ThreadCancelledWhilePrintingLeavesTheChannelUsable)
{
    // The child inherits the channel's globals through fork, and a System V queue id means the
    // same queue in both processes. What the child sends can therefore be read by the parent
    // below.
    int rc = inChild(10, [] {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, printCancelled, nullptr) != 0)
            return false;
        void *result = nullptr;
        pthread_join(thread, &result);
        // Any other result means the request was never acted on, and the check of the lock would
        // then prove nothing.
        if (result != PTHREAD_CANCELED) {
            std::fprintf(stderr, "the thread was not cancelled\n");
            return false;
        }
        // This is the call that would block if the cancelled thread had kept the lock; the alarm
        // then ends the child and rc is 128 + 14 = 142.
        PubDebug_Print(5, 1, "after it");
        return true;
    });
    EXPECT_EQ(0, rc) << (rc == 142 ? "the next text hung on the channel's lock" : "");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Texts{"from the cancelled thread", "after it"}), texts());
}

namespace {

// A loop whose only cancellation points are its prints; the pause between them is a busy wait.
void *printOnly(void *arg)
{
    auto *printed = static_cast<volatile int *>(arg);
    for (;;) {
        PubDebug_Print(5, 1, "tick");
        *printed = 1;
        for (volatile int spin = 0; spin < 1000; spin = spin + 1) {
        }
    }
    return nullptr;
}

} // namespace

// Pub_thrCancel must end a thread that does nothing but print, with and without a queue to send
// to; a print that never acts on the request leaves the join waiting for ever (the alarm).
TEST_F(PubDebugChannel, ThreadThatOnlyPrintsCanBeCancelled)
{
    for (bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "sending" : "no queue");
        // Set before the fork so that the child starts with the chosen id; TearDown puts -1 back.
        g_debug_msg_id = withQueue ? queue_.id() : -1;
        int rc = inChild(10, [] {
            volatile int printed = 0;
            pthread_t thread;
            if (pthread_create(&thread, nullptr, printOnly, const_cast<int *>(&printed)) != 0)
                return false;
            // Waits for one finished print, so the request meets a thread that is already in its
            // loop and not one that has yet to start.
            while (!printed)
                sched_yield();
            return Pub_thrCancel(&thread) == 0;
        });
        EXPECT_EQ(0, rc) << (rc == 142 ? "Pub_thrCancel waited for ever" : "");
        // Both passes share queue_, so the records of the first must not stay behind to fill it
        // for the second.
        records(); // the ticks
    }
}

// PubDebug_MsgDrvInit keys its queue on the current directory: run it in a fresh one.
class PubDebugInit : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, getcwd(saved_, sizeof saved_));
        // mkdtemp writes the real name over the X's in dir_, so the array has to be writable. Each
        // test gets a new fixture and with it a new template.
        ASSERT_NE(nullptr, mkdtemp(dir_));
        ASSERT_EQ(0, chdir(dir_));
    }
    void TearDown() override
    {
        // Goes back first, since later tests of this process would otherwise run in a directory
        // that no longer exists.
        EXPECT_EQ(0, chdir(saved_));
        rmdir(dir_);
        g_debug_msg_id = -1;
        g_debug_ready = 0;
    }

    char saved_[PATH_MAX] = {};
    char dir_[32] = "/tmp/pub_debug_XXXXXX";
};

// The queue is made in a private IPC namespace: its key is a real one, which another program in
// a folder of the same inode could share.
TEST_F(PubDebugInit, CreatesTheQueueOfTheDirectoryAndDeinitRemovesIt)
{
    // ftok derives the key from the directory's inode and device. The child inherits the current
    // directory, so the key computed here is the one PubDebug_MsgDrvInit should arrive at there.
    const key_t key = ftok(".", 9);
    ASSERT_NE(static_cast<key_t>(-1), key);
    int rc = inPrivateIpc([key] {
        bool ok = true;
        // The parent sees only the child's exit code, so failures are named on stderr here. A
        // failed check does not stop the rest, and ok stays false once it has become false.
        auto check = [&ok](bool cond, const char *what) {
            if (!cond)
                std::fprintf(stderr, "failed: %s\n", what);
            ok = ok && cond;
        };
        CaptureStdout();
        int ret = PubDebug_MsgDrvInit();
        std::string out = GetCapturedStdout();
        const int id = g_debug_msg_id;
        check(ret == 0, "init returns 0");
        check(out == " >> g_debug_msg_id =" + std::to_string(id) + " \n ", "init prints the id");
        check(id >= 0 && g_debug_ready == 1, "id and ready flag");
        check(g_debug_sem.maxCount == 1 && g_debug_sem.count == 1, "semaphore of one unit");
        msqid_ds ds{};
        check(msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_perm.__key == key,
              "queue of ftok(\".\", 9)");

        PubDebug_Print(5, 1, "hello");
        PubDebugMsg rec{};
        check(msgrcv(id, &rec, 264, PUBDEBUG_MSG_TYPE, IPC_NOWAIT) == 264 &&
                  std::strcmp(rec.text, "hello") == 0 && rec.ready == 1,
              "a text is sent");

        check(PubDebug_MsgDrvDeinit() == 0, "deinit returns 0");
        // The id no longer names a queue, so even IPC_STAT fails; this proves the removal without
        // relying on the return value.
        check(msgctl(id, IPC_STAT, &ds) != 0, "deinit removes the queue");
        // The id is kept, so later texts fail at the removed queue.
        check(g_debug_msg_id == id, "the id is kept");
        CaptureStderr();
        PubDebug_Print(5, 1, "late");
        check(GetCapturedStderr().find("send message error: ") != std::string::npos,
              "a later text fails at the removed queue");
        CaptureStderr();
        PubDebug_MsgDrvDeinit();
        check(GetCapturedStderr().find("msgctl(IPC_RMID) failed: ") != std::string::npos,
              "a second deinit reports");
        return ok;
    });
    if (rc == 77)
        GTEST_SKIP() << "no private IPC namespace";
    EXPECT_EQ(0, rc);
}

TEST_F(PubDebugInit, FailedQueueLeavesTheChannelUnsent)
{
    // The captures start before the fork, so the child inherits the redirected descriptors and the
    // parent can read its output. They are ended before the skip below, because googletest allows
    // only one running capture per stream.
    CaptureStdout();
    CaptureStderr();
    int rc = inPrivateIpc([] {
        if (!forbidQueues())
            _exit(77);
        // The ready flag is 1 even though no queue was made; it is the id of -1 that keeps a later
        // text from being sent, and that print still returns 0.
        return PubDebug_MsgDrvInit() == -1 && g_debug_msg_id == -1 && g_debug_ready == 1 &&
               PubDebug_Print(5, 1, "not sent") == 0;
    });
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    if (rc == 77)
        GTEST_SKIP() << "no private IPC namespace with its own queue limit";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(" >> g_debug_msg_id =-1 \n ", out);
    EXPECT_EQ("msgget failed with error\n: " + std::string(std::strerror(ENOSPC)) + "\n", err);
}
