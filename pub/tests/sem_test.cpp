// The counting semaphore: its ceiling, polling and blocking.
#include <atomic>
#include <pthread.h>

#include <gtest/gtest.h>

#include "pub_sem.h"
#include "pub_time.h"

// Creates semaphores on the stack and checks both the return codes and the count field, because a
// post beyond the ceiling still returns 0 and shows only in the count. A wait flag of 0 polls and
// gives -1 on an empty semaphore, while 1 blocks until a post arrives. The last test runs such a
// blocking wait on a second thread, which reports back through a Waiter on the test's own stack.
TEST(PubSemaphore, CreateKeepsTheCountUnderACeilingOfAtLeastOne)
{
    struct Case {
        unsigned maxCount, initCount, wantMax, wantCount;
    };
    const Case cases[] = {{0, 5, 1, 1}, {0, 0, 1, 0}, {3, 2, 3, 2}, {3, 9, 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxCount << " init " << c.initCount);
        PubSem sem;
        ASSERT_EQ(0, Pub_semCreate(&sem, c.maxCount, c.initCount));
        EXPECT_EQ(c.wantMax, sem.maxCount);
        EXPECT_EQ(c.wantCount, sem.count);
        EXPECT_EQ(0, Pub_semDestroy(&sem));
    }
}

TEST(PubSemaphore, PostsAtTheCeilingAreDropped)
{
    PubSem sem;
    ASSERT_EQ(0, Pub_semCreate(&sem, 1, 0));
    EXPECT_EQ(0, Pub_semPost(&sem));
    EXPECT_EQ(0, Pub_semPost(&sem));
    // Both posts returned 0, so only the count tells that the second was dropped: 0 to 1, then
    // held at 1.
    EXPECT_EQ(1u, sem.count);
    EXPECT_EQ(0, Pub_semWait(&sem, 0));
    EXPECT_EQ(-1, Pub_semWait(&sem, 0));
    Pub_semDestroy(&sem);
}

TEST(PubSemaphore, PollingAnEmptySemaphoreFailsAtOnce)
{
    PubSem sem;
    ASSERT_EQ(0, Pub_semCreate(&sem, 2, 2));
    EXPECT_EQ(0, Pub_semWait(&sem, 0));
    EXPECT_EQ(0, Pub_semWait(&sem, 0));
    EXPECT_EQ(-1, Pub_semWait(&sem, 0));
    EXPECT_EQ(0u, sem.count);
    Pub_semDestroy(&sem);
}

namespace {

struct Waiter {
    PubSem *sem;
    std::atomic<bool> done{false};
    // Neither 0 nor -1, so a result that was never stored cannot pass for one of a wait.
    int result = -2;
};

void *waitBlocking(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    w->result = Pub_semWait(w->sem, 1);
    // Set after result, so whoever sees done as true also sees the stored result.
    w->done = true;
    return nullptr;
}

} // namespace

TEST(PubSemaphore, BlockingWaitReturnsOnlyAfterAPost)
{
    PubSem sem;
    ASSERT_EQ(0, Pub_semCreate(&sem, 1, 0));
    Waiter w;
    w.sem = &sem;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, waitBlocking, &w));
    // However long the waiter runs, it cannot get past an empty semaphore.
    Pub_timeSleepMs(50);
    EXPECT_FALSE(w.done);
    EXPECT_EQ(0, Pub_semPost(&sem));
    // The thread uses w and sem, so it must be joined before they leave the stack.
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    EXPECT_TRUE(w.done);
    EXPECT_EQ(0, w.result);
    EXPECT_EQ(0u, sem.count);
    Pub_semDestroy(&sem);
}
