// Queue wrappers and senders, against private queues only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "private_queue.h"
#include "pub_debug.h"
#include "pub_msg.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Checks the message queue wrappers and the request, reply and heartbeat senders by looking at
// what really lands in a queue. A test makes a PrivateQueue, sends through the code under test,
// and takes the message back with take(), which pairs the record with its received size. Tests of
// fixed keys and of failing creation run in a child with its own IPC namespace and are skipped
// where none can be made. The senders return 0 even when sending fails, so failures are checked
// through stderr, the debug channel and the queue's message count.
struct Received {
    int size = -1;
    PubMsg msg{};
};

// Type 0 takes the oldest message whatever its type. The result of MSG_Recv can be dropped because
// a failure leaves -1 in size, and IPC_NOWAIT makes a missing message fail the test instead of
// hanging it.
Received take(int id, long type)
{
    Received r;
    MSG_Recv(id, type, &r.msg, &r.size, IPC_NOWAIT);
    return r;
}

} // namespace

// The queues are open to every user: the device's clients run under other users than startup.
TEST(PubMsgCreat, ReusesTheQueueOfAnExistingKeyAndOpensItToAll)
{
    int rc = inPrivateIpc([] {
        // -2 is neither a valid id nor the -1 stored on failure, so an id that was never written
        // would be noticed.
        int first = -2, second = -2;
        int r1 = MSG_Creat(&first, MSG_KEY_STARTUP);
        int r2 = MSG_Creat(&second, MSG_KEY_STARTUP);
        msqid_ds ds{};
        // The mask drops whatever the kernel keeps above the nine permission bits, so that just
        // read and write for everyone is compared.
        bool mode = msgctl(first, IPC_STAT, &ds) == 0 && (ds.msg_perm.mode & 0777) == 0666;
        if (!mode)
            std::fprintf(stderr, "queue mode %o\n", static_cast<unsigned>(ds.msg_perm.mode));
        return r1 == 0 && r2 == 0 && first >= 0 && first == second && mode;
    });
    if (rc == 77)
        GTEST_SKIP() << "no private IPC namespace";
    EXPECT_EQ(0, rc);
}

TEST(PubMsgCreat, FailureStoresMinusOneAndReports)
{
    CaptureStderr();
    int rc = inPrivateIpc([] {
        if (!forbidQueues())
            _exit(77);
        // Starts at a valid-looking id to prove that the failure overwrites it with -1.
        int id = 5;
        return MSG_Creat(&id, MSG_KEY_WDT) == -1 && id == -1;
    });
    std::string err = GetCapturedStderr();
    if (rc == 77)
        GTEST_SKIP() << "no private IPC namespace with its own queue limit";
    EXPECT_EQ(0, rc);
    EXPECT_EQ("msgget failed with error\n: " + std::string(std::strerror(ENOSPC)) + "\n", err);
}

// The size counts the two four-byte words, msgClass and msgCode, plus the characters of the text,
// but neither mtype nor a NUL: "MTD" gives 8 + 3 = 11. A null and an empty text both give 8.
// Requests go out as type 1 with class 2, replies as type 2 with class 1.
TEST(PubMsgSenders, PayloadIsTheWordsAndTheTextWithoutItsNul)
{
    // The cases keep a pointer into this string, so it has to outlive them.
    const std::string longest(MSG_TEXT_SIZE, 'x');
    struct Case {
        const char *name;
        bool reply;
        const char *text;
        int code;
        long mtype;
        int32_t msgClass;
        int size;
    };
    const Case cases[] = {
        {"request without text", false, nullptr, MSG_STARTUP_UPDATE, 1, 2, 8},
        {"request MTD", false, "MTD", MSG_STARTUP_UPDATE, 1, 2, 11},
        {"request empty text", false, "", 7, 1, 2, 8},
        {"request of the full record", false, longest.c_str(), 1, 1, 2, MSG_MAXSIZE},
        {"reply without text", true, nullptr, 9, 2, 1, 8},
        {"reply MMC", true, "MMC", -3, 2, 1, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A queue for each case, so a message left by a failed one is not taken for the next
        // one's.
        PrivateQueue q;
        ASSERT_GE(q.id(), 0);
        int ret = c.reply ? MSG_SendReply(q.id(), c.code, c.text, 0)
                          : MSG_SendRequest(q.id(), c.code, c.text, 0);
        EXPECT_EQ(0, ret);
        Received r = take(q.id(), 0);
        ASSERT_EQ(c.size, r.size);
        EXPECT_EQ(c.mtype, r.msg.mtype);
        EXPECT_EQ(c.msgClass, r.msg.msgClass);
        EXPECT_EQ(c.code, r.msg.msgCode);
        if (c.text != nullptr) {
            // Compares by length, since no NUL travels with the text; the full record has no room
            // for one.
            EXPECT_EQ(0, std::memcmp(c.text, r.msg.msgText, std::strlen(c.text)));
        }
    }
}

// One character too many drops the message as a whole: nothing is cut to fit and nothing is
// queued. The sender still returns 0, so only the report on stderr tells.
TEST(PubMsgSenders, TextLongerThanTheRecordIsRefusedWhole)
{
    PrivateQueue q;
    const std::string tooLong(MSG_TEXT_SIZE + 1, 'y');
    CaptureStderr();
    EXPECT_EQ(0, MSG_SendRequest(q.id(), 1, tooLong.c_str(), 0));
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("send err!\n: " + std::string(std::strerror(EMSGSIZE))));
    EXPECT_EQ(0u, q.messages());
}

// The last argument asks the sender to wait for a type-2 message. A reply is itself of type 2, so
// the sender takes its own message back at once, 8 + 3 = 11 bytes, and the queue ends up empty.
TEST(PubMsgSenders, ReplyWaitGetsTheSendersOwnReplyBack)
{
    PrivateQueue q;
    CaptureStdout();
    EXPECT_EQ(0, MSG_SendReply(q.id(), 4, "MTD", 1));
    EXPECT_EQ("Receive msg back from target,11\n", GetCapturedStdout());
    EXPECT_EQ(0u, q.messages());
}

namespace {

// Carries the arguments through pthread_create's single pointer. It lives on the test's stack, so
// the test must join the thread before it returns.
struct WaitingRequest {
    int queue;
    int code;
};

void *requestAndWait(void *arg)
{
    auto *req = static_cast<WaitingRequest *>(arg);
    MSG_SendRequest(req->queue, req->code, "MMC", 1);
    return nullptr;
}

} // namespace

// The request waits for the first type-2 message; its own request (type 1) stays queued for the
// process it was meant for.
TEST(PubMsgSenders, RequestWaitingForItsReplyLeavesTheRequestQueued)
{
    PrivateQueue q;
    ASSERT_GE(q.id(), 0);
    WaitingRequest req{q.id(), MSG_STARTUP_UPDATE};
    // Starts before the thread does, because the line checked at the end is printed by that
    // thread.
    CaptureStdout();
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, requestAndWait, &req));
    // Until the request is sent (the queue records the sender's pid), for at most 10 s.
    msqid_ds ds{};
    // msg_lspid stays 0 until something is sent to the queue, so the loop ends once the request is
    // in it; 10000 turns of 1 ms make the 10 s. Only then is the reply sent, so it follows the
    // request as it would between two processes.
    for (int i = 0; i < 10000 && msgctl(q.id(), IPC_STAT, &ds) == 0 && ds.msg_lspid == 0; ++i)
        usleep(1000);
    // A fatal check would return here with the thread still using req and the queue's id, so this
    // one and the next only record the failure.
    EXPECT_NE(0, ds.msg_lspid) << "the request was never sent";
    const int sent = MSG_SendReply(q.id(), 7, "done", 0);
    EXPECT_EQ(0, sent);
    if (sent != 0)
        q.remove(); // frees the waiting thread
    pthread_join(thread, nullptr);
    // The waiting thread got the reply and not its own request: "done" makes 8 + 4 = 12 bytes,
    // while "MMC" would have made 11.
    EXPECT_EQ("Receive msg back from target,12\n", GetCapturedStdout());

    Received left = take(q.id(), 0);
    EXPECT_EQ(11, left.size);
    EXPECT_EQ(MSG_TYPE_STARTUP, left.msg.mtype);
    EXPECT_EQ(MSG_CLASS_STARTUP, left.msg.msgClass);
    EXPECT_EQ(MSG_STARTUP_UPDATE, left.msg.msgCode);
    EXPECT_EQ(0u, q.messages());
}

// Every step fails on the removed queue, yet the sender goes on to wait after the failed send and
// returns 0. Each failure leaves its own text on stderr, and the size printed is -1.
TEST(PubMsgSenders, FailedReplyWaitPrintsMinusOne)
{
    PrivateQueue q;
    q.remove();
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(0, MSG_SendRequest(q.id(), 1, "MMC", 1));
    std::string err = GetCapturedStderr();
    EXPECT_EQ("Receive msg back from target,-1\n", GetCapturedStdout());
    EXPECT_THAT(err, HasSubstr("send message error: "));
    EXPECT_THAT(err, HasSubstr("send err!\n: "));
    EXPECT_THAT(err, HasSubstr("receive err!\n: "));
}

// The slot number travels in msgCode with no text behind it, so the payload is just the two words.
TEST(PubMsgHeartbeat, SendsTheSlotInEightBytes)
{
    PrivateQueue q;
    EXPECT_EQ(0, MSG_SendHeartbeat(q.id(), 2));
    Received r = take(q.id(), MSG_TYPE_HEARTBEAT);
    EXPECT_EQ(8, r.size);
    EXPECT_EQ(MSG_CLASS_HEARTBEAT, r.msg.msgClass);
    EXPECT_EQ(2, r.msg.msgCode);
}

TEST(PubMsgHeartbeat, FailureShowsOnlyInTheReportsAndTheDebugLine)
{
    PrivateQueue debugQueue;
    const int savedId = g_debug_msg_id;
    // Points the debug channel at a queue of the test's own, so that the line sent there can be
    // read back.
    g_debug_msg_id = debugQueue.id();

    struct Case {
        const char *name;
        bool removed; // else full
    };
    for (const Case c : {Case{"full queue", false}, Case{"removed queue", true}}) {
        SCOPED_TRACE(c.name);
        PrivateQueue q;
        if (c.removed) {
            q.remove();
        } else {
            // A limit of 8 payload bytes is filled by one heartbeat, so the next finds no room. It
            // must fail with EAGAIN rather than wait, or the test would hang here.
            ASSERT_TRUE(q.limitBytes(8));
            ASSERT_EQ(0, MSG_SendHeartbeat(q.id(), 1));
        }
        CaptureStderr();
        EXPECT_EQ(0, MSG_SendHeartbeat(q.id(), 1));
        std::string err = GetCapturedStderr();
        // The whole of stderr is compared: for a heartbeat the "send err!" line goes to the debug
        // channel only, unlike that of a request.
        EXPECT_EQ("send message error: " + std::string(std::strerror(c.removed ? EINVAL : EAGAIN)) +
                      "\n",
                  err);
        PubDebugMsg rec{};
        ASSERT_EQ(264, msgrcv(debugQueue.id(), &rec, 264, PUBDEBUG_MSG_TYPE, IPC_NOWAIT));
        EXPECT_STREQ(" [app] send err!\n", rec.text);
    }
    g_debug_msg_id = savedId;
}

TEST(PubMsgRecv, EmptyQueueWithNoWaitFailsSilently)
{
    PrivateQueue q;
    PubMsg buf;
    // Starts at 0 so that the -1 expected below must have been stored by the failed call.
    int received = 0;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(-1, MSG_Recv(q.id(), 0, &buf, &received, IPC_NOWAIT));
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ(-1, received);
}

TEST(PubMsgRecv, MessageLargerThanTheRecordStaysQueued)
{
    PrivateQueue q;
    // Sent with msgsnd directly, because MSG_Send refuses a payload of this size.
    struct {
        long mtype;
        char payload[MSG_MAXSIZE + 1];
    } big{};
    big.mtype = 1;
    ASSERT_EQ(0, msgsnd(q.id(), &big, sizeof big.payload, IPC_NOWAIT));
    PubMsg buf;
    int received = 0;
    EXPECT_EQ(-1, MSG_Recv(q.id(), 0, &buf, &received, IPC_NOWAIT));
    // errno must still be the one msgrcv set, so nothing MSG_Recv does after the failure may
    // change it. The message stays queued because it is not cut to fit.
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(1u, q.messages());
}

TEST(PubMsgSend, PayloadOutsideTheRecordIsRefused)
{
    PrivateQueue q;
    PubMsg msg{};
    msg.mtype = 1;
    // The sizes lie just outside the range from 0 to MSG_MAXSIZE. A larger one would make the send
    // read past the end of the record.
    for (int size : {-1, MSG_MAXSIZE + 1}) {
        SCOPED_TRACE(size);
        CaptureStderr();
        EXPECT_EQ(-1, MSG_Send(q.id(), &msg, size));
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("send message error: "));
    }
    EXPECT_EQ(0u, q.messages());
}

TEST(PubMsgDelete, RemovesOnceThenReports)
{
    // A bare id instead of a PrivateQueue, so that MSG_Delete alone is responsible for the
    // removal.
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(0, MSG_Delete(id));
    CaptureStderr();
    EXPECT_EQ(-1, MSG_Delete(id));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("msgctl(IPC_RMID) failed: "));
}
