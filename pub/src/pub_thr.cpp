// Threads of the device. Every one runs under SCHED_RR with an explicit priority, so that the
// supervisor's threads keep their slots whatever policy the creating thread has.
#include "pub_thr.h"

#include <cerrno>
#include <cstdio>
#include <sched.h>

#include "pub_debug.h"
#include "pub_internal.h"

namespace {

// Compared as unsigned: a negative priority passed in arrives as a large number and ends at the
// maximum, never below the minimum.
int clampPriority(unsigned priority)
{
    const int maxPrio = sched_get_priority_max(SCHED_RR);
    const int minPrio = sched_get_priority_min(SCHED_RR);
    if (priority > static_cast<unsigned>(maxPrio))
        return maxPrio;
    if (priority < static_cast<unsigned>(minPrio))
        return minPrio;
    return static_cast<int>(priority);
}

class ThreadAttr {
public:
    ThreadAttr() : result_(pthread_attr_init(&attr_)) {}
    ~ThreadAttr()
    {
        if (result_ == 0)
            pthread_attr_destroy(&attr_);
    }
    ThreadAttr(const ThreadAttr &) = delete;
    ThreadAttr &operator=(const ThreadAttr &) = delete;

    int initResult() const { return result_; }
    pthread_attr_t *get() { return &attr_; }

private:
    pthread_attr_t attr_;
    int result_;
};

constexpr const char kAttrText[] = "Pub_thrCreate() - Could not initialize thread attributes\n";

} // namespace

extern "C" int Pub_thrCreate(pthread_t *thread, PubThrBody body, unsigned priority,
                             size_t stackSize, void *arg)
{
    ThreadAttr attr;
    if (attr.initResult() != 0) {
        PubDebug_Report("pub_thr", "Pub_thrCreate", 16, kAttrText);
        return attr.initResult();
    }

    // A refused stack size leaves the platform's default, which still runs the body.
    if (stackSize != 0)
        pthread_attr_setstacksize(attr.get(), stackSize);

    int ret = pthread_attr_setinheritsched(attr.get(), PTHREAD_EXPLICIT_SCHED);
    ret |= pthread_attr_setschedpolicy(attr.get(), SCHED_RR);
    sched_param param{};
    param.sched_priority = clampPriority(priority);
    ret |= pthread_attr_setschedparam(attr.get(), &param);
    if (ret != 0) {
        PubDebug_Report("pub_thr", "Pub_thrCreate", 36, kAttrText);
        return ret;
    }

    ret = pthread_create(thread, attr.get(), body, arg);
    if (ret != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Pub_thrCreate() - Could not create thread [%d]\n", ret);
        PubDebug_Report("pub_thr", "Pub_thrCreate", 44, text);
    }
    return ret;
}

extern "C" int Pub_thrJoin(pthread_t *thread)
{
    if (thread == nullptr)
        return EINVAL;
    return pthread_join(*thread, nullptr);
}

extern "C" int Pub_thrCancel(pthread_t *thread)
{
    if (thread == nullptr || *thread == 0)
        return 0;
    int ret = pthread_cancel(*thread);
    ret |= pthread_join(*thread, nullptr);
    return ret;
}

extern "C" int Pub_thrSetPrio(pthread_t *thread, unsigned priority)
{
    if (thread == nullptr)
        return EINVAL;
    sched_param param{};
    param.sched_priority = clampPriority(priority);
    return pthread_setschedparam(*thread, SCHED_RR, &param);
}

extern "C" void Pub_thrExit(void *result) { pthread_exit(result); }
