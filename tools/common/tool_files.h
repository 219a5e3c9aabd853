// Input and output files of the host tools.
//
// An input is a regular file, checked before it is opened (a FIFO or a device would block the
// open or the read), read whole and refused when it changes while it is read. An output goes to
// a temporary name beside its target and is renamed over it only when every write, the flush
// and the close succeeded, so that a target is either complete or untouched.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace toolfiles {

// Reads the regular file `path` whole into `out`. False with `why` set to the reason (no path,
// no newline) when it cannot be used: no such file, no permission, a symbolic-link loop, not a
// regular file (naming what it is), larger than `max_bytes`, or shrunk, grown, replaced or
// deleted while it was read.
bool read_whole(const char *path, size_t max_bytes, std::string &out, std::string &why);

// An output file under construction. The temporary file lives beside the target (same folder,
// so the rename cannot cross file systems) and is removed unless commit() succeeds.
class Output {
public:
    Output() = default;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Creates the temporary file for `target`. Refused when the target exists and is not a
    // regular file (a device such as /dev/full, a FIFO, a directory).
    bool open(const char *target, std::string &why);
    FILE *stream() const { return f_; }
    // Flushes, syncs and closes the temporary file and renames it over the target. On any
    // failure the temporary file is removed and the target is left as it was.
    bool commit(std::string &why);
    // Removes the temporary file, if any.
    void discard();

private:
    FILE *f_ = nullptr;
    std::string target_, temp_;
};

} // namespace toolfiles
