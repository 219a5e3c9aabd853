// The counting semaphore: its ceiling, polling and blocking.
#include <atomic>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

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
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // Neither 0 nor -1, so a result that was never stored cannot pass for one of a wait.
    int result = -2;
};

void *waitBlocking(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    w->tid = static_cast<pid_t>(syscall(SYS_gettid));
    w->result = Pub_semWait(w->sem, 1);
    w->done = true;
    return nullptr;
}

std::string readFirstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Waits until the thread sleeps in the kernel on a futex (its state "S", its wait channel a
// futex wait where the kernel names it), or has ended. True in the first case.
bool waitUntilAsleepOnFutex(const Waiter &w)
{
    while (w.tid == 0)
        sched_yield();
    const std::string task = "/proc/self/task/" + std::to_string(w.tid.load());
    while (!w.done) {
        const std::string stat = readFirstLine(task + "/stat");
        const size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        const std::string wchan = readFirstLine(task + "/wchan");
        const bool named = !wchan.empty() && wchan != "0";
        if (state == 'S' && (!named || wchan.find("futex") != std::string::npos))
            return true;
        Pub_timeSleepMs(1);
    }
    return false;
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
    // The post comes only once the waiter is seen asleep in its wait, however slowly it got
    // there: a wait that returned on an empty semaphore is seen done instead.
    EXPECT_TRUE(waitUntilAsleepOnFutex(w)) << "the wait returned on an empty semaphore";
    EXPECT_FALSE(w.done);
    EXPECT_EQ(0, Pub_semPost(&sem));
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    EXPECT_TRUE(w.done);
    EXPECT_EQ(0, w.result);
    EXPECT_EQ(0u, sem.count);
    Pub_semDestroy(&sem);
}
