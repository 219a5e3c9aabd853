/*
 * Reads whole input files and builds output files that appear under their final name only when
 * finished. Reading checks the file by name, then by descriptor, and by name again at the end, so
 * a swap or a change of size is refused. Writing goes from resolving the target, through a hidden
 * temporary file beside it, to a commit that flushes, syncs, closes and renames in that order.
 * Until the rename, the temporary name is held both in the object and in the table of pending
 * outputs, and discarding clears both. Failures come back as false with the reason in words.
 */
#include "tool_files.h"

#include "pending_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace toolfiles {
namespace {

const char *kind_of(mode_t m)
{
    if (S_ISDIR(m))
        return "a directory";
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISSOCK(m))
        return "a socket";
    if (S_ISCHR(m))
        return "a character device";
    if (S_ISBLK(m))
        return "a block device";
    return "not a regular file";
}

std::string not_regular(mode_t m)
{
    // The first letter tells the two forms apart: "a FIFO" becomes "not a regular file (a FIFO)",
    // while the fallback text starts with "n" and is returned as it is.
    std::string k = kind_of(m);
    return k[0] == 'a' ? "not a regular file (" + k + ")" : k;
}

bool fail(std::string &why, const std::string &text)
{
    why = text;
    return false;
}

} // namespace

bool read_whole(const char *path, size_t max_bytes, std::string &out, std::string &why)
{
    out.clear();
    if (!path || !*path)
        return fail(why, "no file named");
    struct stat before;
    // Checked by name before the open, since opening some devices has effects of its own.
    if (stat(path, &before) != 0)
        return fail(why, strerror(errno));
    if (!S_ISREG(before.st_mode))
        return fail(why, not_regular(before.st_mode));
    // O_NONBLOCK: a name swapped for a FIFO after the check still cannot block the open.
    int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(why, strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(why, not_regular(st.st_mode));
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    if (size > max_bytes) {
        close(fd);
        return fail(why, "too large (" + std::to_string(size) + " bytes, at most " +
                             std::to_string(max_bytes) + ")");
    }
    // For a 10-byte file the buffer is 11: an unchanged file gives 10 and then end of file, a
    // grown one fills all 11 and fails the size check below. An empty file still gets one byte to
    // read into and ends as an empty string.
    out.resize(static_cast<size_t>(size) + 1); // one byte more shows a file that grew
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept because close may overwrite errno before the message is made.
            const int e = errno;
            close(fd);
            out.clear();
            return fail(why, strerror(e));
        }
        if (n == 0 || (got += static_cast<size_t>(n)) == out.size())
            break;
    }
    struct stat after;
    const bool same_file = fstat(fd, &after) == 0;
    close(fd);
    out.resize(got);
    if (got != size || !same_file || after.st_size != st.st_size) {
        out.clear();
        return fail(why, "changed while it was read (" + std::to_string(size) + " bytes expected, " +
                             std::to_string(got) + " read)");
    }
    // The descriptor still reaches the old file after a rename over the path or a delete, so only
    // a fresh look at the name shows either.
    struct stat now;
    if (stat(path, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        out.clear();
        return fail(why, "deleted or replaced while it was read");
    }
    return true;
}

const FileCalls kSystemCalls = {::fsync, ::rename};

// The errno values are positive and the two own codes negative, so one int carries both. place is
// set only on 0, mode only with kNotRegular.
int output_place(const char *target, std::string &place, mode_t &mode)
{
    struct stat st;
    // lstat sees the link itself; stat would report a dangling link as ENOENT, just like a new
    // file. A missing parent folder also passes here as a new file and fails later, when the
    // temporary file is created.
    if (lstat(target, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        place = target; // a new file
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        if (stat(target, &st) != 0)
            return errno == ENOENT ? kDanglingLink : errno;
        if (!S_ISREG(st.st_mode)) {
            mode = st.st_mode;
            return kNotRegular;
        }
        char real[PATH_MAX];
        // The resolved path matters for the rename, which would otherwise replace the link and not
        // the file it names.
        if (!realpath(target, real))
            return errno;
        place = real;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        mode = st.st_mode;
        return kNotRegular;
    }
    place = target;
    return 0;
}

std::string output_place_error(int err, mode_t mode)
{
    if (err == kNotRegular)
        return not_regular(mode);
    if (err == kDanglingLink)
        return "a symbolic link to a missing file";
    return strerror(err);
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

Output::~Output() { discard(); }

bool Output::open(const char *target, std::string &why, std::initializer_list<const char *> inputs)
{
    // An object can be opened again; an output not yet committed is dropped first, even if this
    // open then fails.
    discard();
    if (!target || !*target)
        return fail(why, "no file named");
    std::string place;
    mode_t mode = 0;
    const int err = output_place(target, place, mode);
    if (err != 0)
        return fail(why, output_place_error(err, mode));
    // Null inputs are skipped, so optional arguments can be passed as they are. A new target
    // matches nothing, because it does not exist yet.
    for (const char *input : inputs)
        if (input && same_file(place.c_str(), input))
            return fail(why, std::string("the same file as the input ") + input);
    target_ = place;
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // "sub/real.txt" gives "sub/.real.txt.XXXXXX" and "out.txt" gives ".out.txt.XXXXXX"; mkostemp
    // then writes the unique letters over the X's in place.
    std::string temp = dir + "." + base + ".XXXXXX";
    int fd;
    {
        // Entered before a signal can come between the file's creation and its entry.
        HoldSignals hold;
        fd = mkostemp(&temp[0], O_CLOEXEC);
        if (fd >= 0)
            slot_ = track_pending(temp.c_str());
    }
    if (fd < 0)
        return fail(why, strerror(errno));
    temp_ = temp;
    f_ = fdopen(fd, "wb");
    if (!f_) {
        const int e = errno;
        // Without a stream nothing else owns the descriptor, so it is closed here; discard then
        // unlinks the temporary file.
        close(fd);
        discard();
        return fail(why, strerror(e));
    }
    // The target's permissions, for a file that replaces another; 0644 for a new one.
    struct stat st;
    // mkostemp creates the file as 0600. fchmod is not subject to the umask, so a new file gets
    // exactly 0644.
    fchmod(fd, stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    return true;
}

bool Output::commit(std::string &why)
{
    if (!f_)
        return fail(why, "no output open");
    // Holds the first failure; later steps do not overwrite it, and the rename runs only while it
    // is 0.
    int e = 0;
    if (fflush(f_) != 0 || ferror(f_))
        e = errno ? errno : EIO;
    // Synced before the rename: after a power cut the target holds the old file or the whole
    // new one, never a name for blocks that were not written yet.
    if (!e && calls_.fsync(fileno(f_)) != 0 && errno != EINVAL)
        e = errno;
    if (fclose(f_) != 0 && !e)
        e = errno ? errno : EIO;
    // fclose releases the stream even when it fails, so the pointer is cleared at once; discard
    // would otherwise close it a second time.
    f_ = nullptr;
    if (!e) {
        HoldSignals hold; // renamed and left in one step
        if (calls_.rename(temp_.c_str(), target_.c_str()) != 0) {
            e = errno;
        } else {
            untrack_pending(slot_);
            slot_ = -1;
            temp_.clear();
        }
    }
    if (e) {
        discard();
        return fail(why, strerror(e));
    }
    return true;
}

// Can be called repeatedly and in any state, as each step clears what it released. The entry is
// left only after the unlink, so a signal in between still finds the file listed.
void Output::discard()
{
    if (f_) {
        fclose(f_);
        f_ = nullptr;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    untrack_pending(slot_);
    slot_ = -1;
}

} // namespace toolfiles
