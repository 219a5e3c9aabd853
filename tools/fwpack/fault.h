// fwpack: inputs read through a mapping, and the pending outputs that a fault on one leaves.
//
// A mapped file that is cut short while it is read raises SIGBUS on the first page past its new
// end. The handler names the file ("... changed while it was read"), removes every pending output
// and the folder made for them, and ends the run: nothing half-written is left, and the reads of
// the device's checks need no other guard.
#pragma once

#include <cstddef>
#include <string>

namespace fwpack {

// Installs the SIGBUS handler and the handlers of the signals that cut a run short; once,
// before anything is mapped or written.
void installFaultHandler();

// A mapping of [addr, addr + size) and the line said when it faults. Returns false when the
// table is full (the mapping is then used unguarded).
bool guardMapping(const void *addr, size_t size, const std::string &line);
void unguardMapping(const void *addr);

// Pending outputs and the folder made for them, removed by the handler and by SIGINT, SIGTERM
// and SIGHUP (the tools' shared table). Returns a slot, -1 when the table is full.
int trackPending(const std::string &path);
void untrackPending(int slot);

} // namespace fwpack
