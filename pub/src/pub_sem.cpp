// Counting semaphore with a ceiling: posts beyond the ceiling are dropped, so a burst of posts
// wakes the waiter once per unit it can still take.
#include "pub_sem.h"

#include <cstdio>

#include "pub_debug.h"
#include "pub_internal.h"

namespace {

// Unlocking in the destructor lets the early returns in Pub_semWait and Pub_semPost leave without
// holding the mutex.
class Lock {
public:
    explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t &m_;
};

} // namespace

extern "C" int Pub_semCreate(PubSem *sem, unsigned maxCount, unsigned initCount)
{
    pthread_mutexattr_t mattr;
    pthread_condattr_t cattr;
    // Results are ORed, so zero means all four calls succeeded, while a nonzero value may blend
    // error numbers: 12 | 22 gives 30.
    int ret = pthread_mutexattr_init(&mattr);
    ret |= pthread_condattr_init(&cattr);
    ret |= pthread_mutex_init(&sem->mutex, &mattr);
    ret |= pthread_cond_init(&sem->cond, &cattr);

    // With a ceiling of 0 every post would be dropped and a blocking wait could never end.
    if (maxCount == 0)
        maxCount = 1;
    sem->maxCount = maxCount;
    sem->count = initCount > maxCount ? maxCount : initCount;

    if (ret != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "Pub_semCreate() = %d \r\n", ret);
        PubDebug_Report("pub_sem", "Pub_semCreate", 39, text);
    }
    pthread_mutexattr_destroy(&mattr);
    pthread_condattr_destroy(&cattr);
    return ret;
}

extern "C" int Pub_semWait(PubSem *sem, int block)
{
    Lock lock(sem->mutex);
    if (sem->count == 0 && !block)
        return -1;
    // Rechecked after each wakeup, which may be spurious or come after another thread took the
    // unit; the wait releases the mutex so a post can get in.
    while (sem->count == 0)
        pthread_cond_wait(&sem->cond, &sem->mutex);
    --sem->count;
    return 0;
}

extern "C" int Pub_semPost(PubSem *sem)
{
    Lock lock(sem->mutex);
    // A dropped post also returns 0, so callers can't tell it from a counted one.
    if (sem->count >= sem->maxCount)
        return 0;
    ++sem->count;
    return pthread_cond_signal(&sem->cond);
}

extern "C" int Pub_semDestroy(PubSem *sem)
{
    // No thread may still be waiting on or locking the semaphore here.
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    return 0;
}
