// fwpack: the SIGBUS handler for mapped inputs; see fault.h.
#include "fault.h"

#include "pending_files.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace fwpack {

namespace {

// A fixed table, so the handler reads it without locks or allocation. Five parts and the
// package are the most a command maps at once.
constexpr int kSlots = 8;

struct Guard {
    volatile sig_atomic_t used;
    uintptr_t begin;
    uintptr_t end;
    char line[PATH_MAX + 128];
};

Guard g_guards[kSlots];

void copyText(char *to, size_t room, const std::string &text) {
    const size_t n = text.size() < room - 1 ? text.size() : room - 1;
    memcpy(to, text.data(), n);
    to[n] = '\0';
}

void onBus(int sig, siginfo_t *info, void *) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    const Guard *hit = nullptr;
    for (const Guard &g : g_guards) {
        if (g.used && at >= g.begin && at < g.end) {
            hit = &g;
        }
    }
    if (hit == nullptr) {
        // Not one of ours: the default action, as if there were no handler.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    toolfiles::remove_pending();
    const ssize_t ignored = write(STDERR_FILENO, hit->line, strlen(hit->line));
    (void)ignored;
    _exit(1);
}

} // namespace

void installFaultHandler() {
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
    toolfiles::remove_pending_on_signals();
}

bool guardMapping(const void *addr, size_t size, const std::string &line) {
    for (Guard &g : g_guards) {
        if (!g.used) {
            g.begin = reinterpret_cast<uintptr_t>(addr);
            g.end = g.begin + size;
            copyText(g.line, sizeof g.line, line + "\n");
            g.used = 1;
            return true;
        }
    }
    return false;
}

void unguardMapping(const void *addr) {
    for (Guard &g : g_guards) {
        if (g.used && g.begin == reinterpret_cast<uintptr_t>(addr)) {
            g.used = 0;
        }
    }
}

int trackPending(const std::string &path) { return toolfiles::track_pending(path.c_str()); }

void untrackPending(int slot) { toolfiles::untrack_pending(slot); }

} // namespace fwpack
