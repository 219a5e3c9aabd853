// Outputs still under their temporary names, removed when the run is cut short.
//
// A tool that is interrupted (Ctrl-C, a kill, a closed terminal) or that faults on a mapped
// input must not leave its half-written files behind. Every temporary output is entered here
// while it exists; the handlers remove what is entered and end the process as the signal
// would have.
//
// Use in a tool: call remove_pending_on_signals() once at the start of main, before any output
// is opened. toolfiles::Output enters and leaves its temporary file by itself; a tool with its
// own writer calls track_pending() right after it creates a file (or a folder made for its
// outputs) and untrack_pending() once the file is renamed into place or removed. A handler of
// its own (for SIGBUS, say) calls remove_pending() and then ends the process.
#pragma once

#include <signal.h>

namespace toolfiles {

// Enters path; returns its slot, or -1 when the table is full (the file is then not removed by
// a signal). Safe from any thread.
int track_pending(const char *path);
// Leaves the slot (-1 is ignored).
void untrack_pending(int slot);

// Removes every entered file, then every entered folder (empty by then). Async-signal-safe.
void remove_pending();

// SIGINT, SIGTERM and SIGHUP remove the pending outputs, then end the process by that signal.
void remove_pending_on_signals();

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, for steps that must not be cut in the
// middle (renaming a set of outputs into place); a signal that came meanwhile is handled when
// the object goes.
class HoldSignals {
public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals &) = delete;
    HoldSignals &operator=(const HoldSignals &) = delete;

private:
    sigset_t saved_;
};

} // namespace toolfiles
