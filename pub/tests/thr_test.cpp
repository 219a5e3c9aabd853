// SCHED_RR threads with clamped priorities, cancellation, and the creation report.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "private_queue.h"
#include "pub_debug.h"
#include "pub_thr.h"

namespace {

// Filled in by the new thread and read by the test after the join. No test expects -1, so a value
// that was never recorded fails.
struct Seen {
    int policy = -1;
    int priority = -1;
};

void *recordSchedule(void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    // Asked from inside the thread, so it gives the schedule the thread really runs under and not
    // the one requested.
    sched_param param{};
    pthread_getschedparam(pthread_self(), &seen->policy, &param);
    seen->priority = param.sched_priority;
    return nullptr;
}

void *sleepForever(void *)
{
    // pause returns after a signal handler has run, hence the loop. It is also a cancellation
    // point, which is what lets pthread_cancel end this thread.
    for (;;)
        pause();
    return nullptr;
}

void *exitWithArg(void *arg)
{
    Pub_thrExit(arg);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and that must be the
// test itself. Errors other than EPERM fall through to the assertion that follows.
#define SKIP_WITHOUT_REALTIME(ret)                                                          \
    do {                                                                                    \
        if ((ret) == EPERM)                                                                 \
            GTEST_SKIP() << "creating SCHED_RR threads needs real-time privilege (EPERM)"; \
    } while (0)

} // namespace

TEST(PubThread, CreatedThreadRunsUnderRoundRobinWithAClampedPriority)
{
    const int minPrio = sched_get_priority_min(SCHED_RR);
    const int maxPrio = sched_get_priority_max(SCHED_RR);
    struct Case {
        unsigned priority;
        int want;
    };
    // On Linux, SCHED_RR priorities run from 1 to 99, so 0 becomes 1, 100 becomes 99 and 2 stays
    // 2. The -1 turns into the largest unsigned value and must come down to 99, not up from a
    // negative number.
    const Case cases[] = {
        {0, minPrio},
        {static_cast<unsigned>(-1), maxPrio},
        {static_cast<unsigned>(maxPrio) + 1, maxPrio},
        {static_cast<unsigned>(minPrio) + 1, minPrio + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.priority);
        Seen seen;
        pthread_t thread = 0;
        int ret = Pub_thrCreate(&thread, recordSchedule, c.priority, 0, &seen);
        SKIP_WITHOUT_REALTIME(ret);
        ASSERT_EQ(0, ret);
        ASSERT_EQ(0, Pub_thrJoin(&thread));
        EXPECT_EQ(SCHED_RR, seen.policy);
        EXPECT_EQ(c.want, seen.priority);
    }
}

TEST(PubThread, SetPrioClampsOnTheRunningThread)
{
    pthread_t thread = 0;
    // Starts at the lowest priority, so the highest one read back below can only come from
    // Pub_thrSetPrio.
    int ret = Pub_thrCreate(&thread, sleepForever, 0, 64 * 1024, nullptr);
    SKIP_WITHOUT_REALTIME(ret);
    ASSERT_EQ(0, ret);
    EXPECT_EQ(0, Pub_thrSetPrio(&thread, static_cast<unsigned>(-1)));
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(0, pthread_getschedparam(thread, &policy, &param));
    EXPECT_EQ(SCHED_RR, policy);
    EXPECT_EQ(sched_get_priority_max(SCHED_RR), param.sched_priority);
    EXPECT_EQ(0, Pub_thrCancel(&thread));
}

namespace {

void *recordStackSize(void *arg)
{
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not those of a fresh attribute object. If this
    // fails, the size stays 0 and the test's comparison fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, static_cast<size_t *>(arg));
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

} // namespace

TEST(PubThread, NonZeroStackSizeIsTheThreadsStack)
{
    constexpr size_t kStack = 512 * 1024;
    size_t seen = 0;
    pthread_t thread = 0;
    int ret = Pub_thrCreate(&thread, recordStackSize, 1, kStack, &seen);
    SKIP_WITHOUT_REALTIME(ret);
    ASSERT_EQ(0, ret);
    ASSERT_EQ(0, Pub_thrJoin(&thread));
    EXPECT_EQ(kStack, seen);
}

TEST(PubThread, CancelStopsAndJoinsTheThread)
{
    pthread_t thread = 0;
    int ret = Pub_thrCreate(&thread, sleepForever, 1, 0, nullptr);
    SKIP_WITHOUT_REALTIME(ret);
    ASSERT_EQ(0, ret);
    // Returns only once the thread has ended and been joined: it would otherwise pause forever.
    EXPECT_EQ(0, Pub_thrCancel(&thread));
}

namespace {

// Marks the end of a thread from its last step, which takes a while: a thread-specific value's
// destructor runs after the cancellation handlers, as the thread ends.
std::atomic<bool> g_ended{false};

void markEnded(void *)
{
    // The delay makes an early return visible: without a join, g_ended would still be false when
    // the test looks at it.
    usleep(100 * 1000);
    g_ended = true;
}

void *sleepWithEndMarker(void *key)
{
    // The destructor runs only for a non-null value, so some address has to be stored; markEnded
    // does not use it.
    pthread_setspecific(*static_cast<pthread_key_t *>(key), &g_ended);
    for (;;)
        pause();
    return nullptr;
}

} // namespace

TEST(PubThread, CancelReturnsOnlyAfterTheThreadHasEnded)
{
    pthread_key_t key;
    ASSERT_EQ(0, pthread_key_create(&key, markEnded));
    g_ended = false;
    pthread_t thread = 0;
    // A plain pthread_create needs no real-time privilege, so this test is not skipped where the
    // others are.
    ASSERT_EQ(0, pthread_create(&thread, nullptr, sleepWithEndMarker, &key));
    EXPECT_EQ(0, Pub_thrCancel(&thread));
    EXPECT_TRUE(g_ended) << "Pub_thrCancel returned while the thread was still ending";
    pthread_key_delete(key);
}

TEST(PubThread, CancelWithoutAThreadDoesNothing)
{
    pthread_t none = 0;
    // A handle of 0 stands for no thread here, and both it and a null pointer must give 0.
    EXPECT_EQ(0, Pub_thrCancel(&none));
    EXPECT_EQ(0, Pub_thrCancel(nullptr));
}

TEST(PubThread, ExitHandsItsResultToTheJoiner)
{
    pthread_t thread = 0;
    int token = 0;
    int ret = Pub_thrCreate(&thread, exitWithArg, 1, 0, &token);
    SKIP_WITHOUT_REALTIME(ret);
    ASSERT_EQ(0, ret);
    void *result = nullptr;
    // pthread_join hands over the thread's result, and getting the address of token back shows
    // that the pointer came through unchanged.
    ASSERT_EQ(0, pthread_join(thread, &result));
    EXPECT_EQ(&token, result);
}

TEST(PubThread, CreationFailureIsReportedThroughTheDebugChannel)
{
    PrivateQueue queue;
    const int savedId = g_debug_msg_id;
    g_debug_msg_id = queue.id();
    // No 32-bit process has room for a stack this large, so the creation itself fails.
    pthread_t thread = 0;
    int ret = Pub_thrCreate(&thread, recordSchedule, 1, 0xF0000000u, nullptr);
    // Put back before the first assertion after the call, because a failing ASSERT leaves the test
    // at once and later messages would go to the private queue.
    g_debug_msg_id = savedId;
    ASSERT_NE(0, ret);

    PubDebugMsg rec{};
    // msgrcv counts the bytes after the message type, here 264. IPC_NOWAIT makes a missing report
    // fail the test instead of blocking it.
    ASSERT_EQ(264, msgrcv(queue.id(), &rec, 264, PUBDEBUG_MSG_TYPE, IPC_NOWAIT));
    EXPECT_EQ(" [app]  ERROR  (pub_thr|Pub_thrCreate|44): Pub_thrCreate() - Could not create "
              "thread [" +
                  std::to_string(ret) + "]\n",
              std::string(rec.text));
}
