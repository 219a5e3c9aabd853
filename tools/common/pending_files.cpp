#include "pending_files.h"

#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace toolfiles {
namespace {

// A fixed table, so that a handler reads it without locks or allocation. A tool has a handful of
// outputs open at once (fwpack: five images and their folder).
constexpr int kSlots = 16;

struct Slot {
    // 0 free, 1 being filled in, 2 entered: a handler reads only entered slots.
    std::atomic<int> state;
    char path[PATH_MAX];
};

Slot g_slots[kSlots];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig)
{
    remove_pending();
    // The handler was reset on entry (SA_RESETHAND) and the signal is held while it runs: raised
    // again, it ends the process once the handler returns, with the status a shell expects.
    raise(sig);
}

} // namespace

int track_pending(const char *path)
{
    const size_t n = strlen(path);
    if (n >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!g_slots[i].state.compare_exchange_strong(expected, 1))
            continue;
        memcpy(g_slots[i].path, path, n + 1);
        g_slots[i].state.store(2);
        return i;
    }
    return -1;
}

void untrack_pending(int slot)
{
    if (slot >= 0 && slot < kSlots)
        g_slots[slot].state.store(0);
}

void remove_pending()
{
    // Files first, then the folders that held them; each call fails harmlessly on the other kind.
    for (Slot &s : g_slots)
        if (s.state.load() == 2)
            unlink(s.path);
    for (Slot &s : g_slots)
        if (s.state.load() == 2)
            rmdir(s.path);
}

void remove_pending_on_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        sigaddset(&action.sa_mask, sig); // one removal at a time
    for (int sig : kSignals)
        sigaction(sig, &action, nullptr);
}

HoldSignals::HoldSignals()
{
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kSignals)
        sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

HoldSignals::~HoldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

} // namespace toolfiles
