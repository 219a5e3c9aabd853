// Input and output files of the host tools.
//
// An input is a regular file, checked before it is opened (a FIFO or a device would block the
// open or the read), read whole and refused when it changes while it is read. An output goes to
// a temporary name beside its target and is renamed over it only when every write, the flush,
// the sync and the close succeeded, so that a target is either complete or untouched.
//
// An output named by a symbolic link replaces the file the link names; the link stays as it
// is. A link that names no file, or a loop, is refused: nothing is created at a place the
// command line does not show. An output that is the same file as an input (one file under two
// names, a hard link or a link) is refused before anything is written.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace toolfiles {

// Where an output named `target` is put: 0 with `place` set to `target`, or to the file that a
// symbolic link at `target` names; else kNotRegular (`mode` says what stands there),
// kDanglingLink, or an errno value (ELOOP, EACCES, ...).
constexpr int kNotRegular = -2;
constexpr int kDanglingLink = -3;
int output_place(const char *target, std::string &place, mode_t &mode);
// The words for a result of output_place: "not a regular file (a FIFO)", "a symbolic link to a
// missing file", or strerror's.
std::string output_place_error(int err, mode_t mode);

// Whether the two names reach one file (device and inode, links followed). False when either
// does not exist.
bool same_file(const char *a, const char *b);

// The calls that put an output in place; tests hand an Output their own.
struct FileCalls {
    int (*fsync)(int fd);
    int (*rename)(const char *from, const char *to);
};
extern const FileCalls kSystemCalls;

// Reads the regular file `path` whole into `out`. False with `why` set to the reason (no path,
// no newline) when it cannot be used: no such file, no permission, a symbolic-link loop, not a
// regular file (naming what it is), larger than `max_bytes`, or shrunk, grown, replaced or
// deleted while it was read.
bool read_whole(const char *path, size_t max_bytes, std::string &out, std::string &why);

// An output file under construction. The temporary file lives beside the target (same folder,
// so the rename cannot cross file systems) and is removed unless commit() succeeds.
class Output {
public:
    explicit Output(const FileCalls &calls = kSystemCalls) : calls_(calls) {}
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Creates the temporary file for `target`. Refused when the target exists and is not a
    // regular file (a device such as /dev/full, a FIFO, a directory), and when it is the same
    // file as one of `inputs` (why: "the same file as the input IN").
    bool open(const char *target, std::string &why,
              std::initializer_list<const char *> inputs = {});
    FILE *stream() const { return f_; }
    // The temporary file while the output is open (for a host that removes it on signals).
    const std::string &temporary() const { return temp_; }
    // Flushes, syncs and closes the temporary file and renames it over the target. On any
    // failure the temporary file is removed and the target is left as it was.
    bool commit(std::string &why);
    // Removes the temporary file, if any.
    void discard();

private:
    FileCalls calls_;
    FILE *f_ = nullptr;
    std::string target_, temp_;
    int slot_ = -1; // among the pending outputs that signals remove
};

} // namespace toolfiles
