// fwpack: the extraction pipeline behind verify and unpack, the writer of the images and the
// unpack command.
#include "fwpack.h"

#include "fault.h"
#include "pending_files.h"
#include "tool_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwpack {

namespace {

const char kPackageChanged[] = "the package changed while it was read";

} // namespace

// ---- verify and unpack ----

// The images being written by unpack, and whether writing one of them failed (which is no fault
// of the package).
//
// The images are written by a thread of their own while the checks run. The checks feed the
// watchdog once a part's bytes are in place and before they are deciphered; from then on the
// part's bytes after its first 4096 do not change (with no two regions of the package overlapping,
// nothing else is deciphered over them), so the thread writes them into the part's pending file
// while the part is deciphered and its CRC taken. The first 4096 bytes follow once the part is
// verified and handed over, from a copy, since file mode puts the stored ones back. A rejected
// package leaves only pending files, which are removed. With overlapping regions every image is
// written whole, in the hand-over, before the next part is taken up.
class ImageWriter {
public:
    ImageWriter() = default;
    ~ImageWriter() { finish(); }
    ImageWriter(const ImageWriter &) = delete;
    ImageWriter &operator=(const ImageWriter &) = delete;

    struct Failure {
        int error = 0;
        int index = -1;
        std::string path;
    };

    // Queues size bytes for fd at offset at; the caller keeps fd open and data valid until
    // finish().
    void add(int fd, int index, const std::string &path, const uint8_t *data, size_t size,
             off_t at) {
        Job job{fd, index, path, {}, data, size, at};
        if (at == 0) {
            job.copy.assign(data, data + size); // the head, which may change after the hand-over
            job.data = job.copy.data();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        jobs_.push_back(std::move(job));
        wake_.notify_one();
    }

    // The first write that failed, so far.
    Failure failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    // Writes what is queued and ends the thread; returns the first failure (error 0: none).
    Failure finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = false; // a later add() starts the thread again
        return failure_;
    }

private:
    struct Job {
        int fd;
        int index;
        std::string path;
        std::vector<uint8_t> copy;
        const uint8_t *data;
        size_t size;
        off_t at;
    };

    static bool writeAt(const Job &job) {
        const uint8_t *data = job.data;
        size_t left = job.size;
        off_t at = job.at;
        while (left > 0) {
            const ssize_t n = pwrite(job.fd, data, left, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = EIO;
                }
                return false;
            }
            data += n;
            left -= static_cast<size_t>(n);
            at += n;
        }
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            const bool skip = failure_.error != 0; // nothing is kept after a failure anyway
            lock.unlock();
            errno = 0;
            const bool ok = skip || writeAt(job);
            const int err = errno;
            // Writeback starts now, so that the sync before the renames mostly waits for what
            // is already on its way; its result is the sync's to report.
            if (ok && !skip) {
                sync_file_range(job.fd, job.at, static_cast<off_t>(job.size), SYNC_FILE_RANGE_WRITE);
            }
            lock.lock();
            if (!ok && failure_.error == 0) {
                failure_ = {err != 0 ? err : EIO, job.index, job.path};
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    Failure failure_;
    std::thread thread_;
};

struct Unpacker {
    std::string dir;
    std::vector<PendingFile> files;
    bool outputFailed = false;

    // Set by extract() for writing in the background: the package's bytes as the checks see
    // them, and its present parts in the order the checks take them.
    const uint8_t *package = nullptr;
    FirmwareHeader header{};
    std::vector<int> order;
    int feeds = 0;
    // Pending files opened when their part's bytes were in place, by part; an open that failed
    // is said at the hand-over, as it would have been then.
    PendingFile pending[FW_PART_COUNT];
    int openError[FW_PART_COUNT] = {0, 0, 0, 0, 0};
    // Last, so that it has stopped writing before any file above is closed.
    ImageWriter writer;

    std::string imagePath(int index) const { return dir + "/" + kImageFile[index]; }

    // The pending file of an image; refused (kIsThePackage) when the image's name is the package
    // itself under another name, which the rename would replace.
    bool open(PendingFile &file, int index) const {
        if (toolfiles::same_file(imagePath(index).c_str(), packagePath.c_str())) {
            errno = kIsThePackage;
            return false;
        }
        return file.open(imagePath(index));
    }

    // The package, for the message of a package cut short while an image is written from it.
    std::string packagePath;
    bool changed = false;

    void report(const ImageWriter::Failure &f) {
        // Writing from a mapping whose file was cut short fails with EFAULT, not a fault: that
        // is the package's doing, not the output's.
        if (f.error == EFAULT) {
            if (!changed) {
                error("%s: %s", packagePath.c_str(), kPackageChanged);
            }
            changed = true;
            return;
        }
        error("%s: cannot write the %s image: %s", f.path.c_str(), g_fwPartName[f.index],
              reasonOf(f.error));
    }

    // Three feeds come before the first part (header, then around the sizing of the part read
    // buffer), then one per part, before it is deciphered.
    static void feed(void *ctx) {
        auto *self = static_cast<Unpacker *>(ctx);
        const int j = self->feeds++ - 3;
        if (self->package == nullptr || j < 0 || j >= static_cast<int>(self->order.size())) {
            return;
        }
        const int index = self->order[static_cast<size_t>(j)];
        const PartInfo &part = self->header.parts[index];
        PendingFile &file = self->pending[index];
        if (!self->open(file, index)) {
            self->openError[index] = errno;
            return;
        }
        self->writer.add(file.fd(), index, self->imagePath(index),
                         self->package + part.offset + FW_PART_ENC_SIZE,
                         static_cast<size_t>(part.size) - FW_PART_ENC_SIZE, FW_PART_ENC_SIZE);
    }

    static int write(void *ctx, int index, const uint8_t *image, int32_t size) {
        auto *self = static_cast<Unpacker *>(ctx);
        const ImageWriter::Failure earlier = self->writer.failure();
        if (earlier.error != 0) {
            self->report(earlier);
            self->outputFailed = true;
            return -1;
        }
        const std::string path = self->imagePath(index);
        const size_t length = static_cast<size_t>(size);
        PendingFile &file = self->pending[index];
        if (self->openError[index] != 0) {
            self->report({self->openError[index], index, path});
            self->outputFailed = true;
            return -1;
        }
        if (file.fd() >= 0 && image == self->package + self->header.parts[index].offset &&
            length == static_cast<size_t>(self->header.parts[index].size)) {
            self->writer.add(file.fd(), index, path, image, FW_PART_ENC_SIZE, 0);
        } else {
            // Not in the background (or not as foreseen): the whole image, here and now.
            if (file.fd() >= 0) {
                self->finish(); // its tail may still be on its way
                file.discard();
            }
            if (!self->open(file, index) || !writeAll(file.fd(), image, length)) {
                self->report({errno, index, path});
                self->outputFailed = true;
                return -1;
            }
        }
        self->files.push_back(std::move(file));
        return 0;
    }

    // Waits for the images being written; false (said) when one could not be.
    bool finish() {
        const ImageWriter::Failure f = writer.finish();
        if (f.error != 0 && !outputFailed) {
            report(f);
            outputFailed = true;
        }
        return f.error == 0;
    }
};

// Runs the device's extraction on the package, through a private mapping of it: the parts are
// deciphered in place (only the pages they change are copied) and handed to the writer from
// there. unpacker is null for verify.
int extract(const Args &args, const std::string &path, Unpacker *unpacker, int &parts,
            SignedDigests *digests) {
    Fd fd;
    off_t length = 0;
    HeaderView view;
    if (!openAndInspect(path, args.keys, fd, length, view)) {
        return kExitFailed;
    }
    const FwHooks hooks =
        digests != nullptr
            ? FwHooks{nullptr, nullptr, digests, compareStored}
            : FwHooks{unpacker ? Unpacker::feed : nullptr, unpacker ? Unpacker::write : nullptr,
                      unpacker, nullptr};
    const uint64_t size = static_cast<uint64_t>(length);
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(args.deviceMemory, SIZE_MAX));
    bool memory = args.memory;
    if (memory && (size >= args.deviceMemory || size > UINT32_MAX)) {
        error("%s: %s do not fit the device memory (%s): the device reads it part by part", path.c_str(),
              sizeText(size).c_str(), sizeText(args.deviceMemory).c_str());
        memory = false;
    }
    Mapped map;
    if (size > 0 && size <= SIZE_MAX) {
        // Pages are mapped as the checks reach them, while the writes of earlier parts run;
        // populating the whole mapping first would put that work before the first write.
        map.map(fd.get(), static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                path + ": " + kPackageChanged);
    }
    uint8_t *bytes = map.addr != MAP_FAILED ? static_cast<uint8_t *>(map.addr) : nullptr;
    const bool headerOk =
        view.got == FW_HEADER_SIZE && view.magicOk && view.computedCrc == view.header.headerCrc;
    if (unpacker != nullptr && bytes != nullptr && headerOk && overlapNote(view.header).empty()) {
        unpacker->package = bytes;
        unpacker->header = view.header;
        for (int i = 0; i < FW_PART_COUNT; ++i) {
            if (view.header.partMask & (1U << i)) {
                unpacker->order.push_back(i);
            }
        }
    }
    uint8_t empty[1] = {0};
    int result;
    if (memory) {
        // Smaller than the device memory, so it can be mapped.
        if (size > 0 && bytes == nullptr) {
            error("%s: cannot read: %s", path.c_str(), strerror(errno));
            return kExitFailed;
        }
        result = Fw_ExtractMemory(size > 0 ? bytes : empty, static_cast<uint32_t>(size), &args.keys,
                                  &hooks);
    } else if (bytes != nullptr || size == 0) {
        result = Fw_ExtractFileImage(size > 0 ? bytes : empty, static_cast<size_t>(size),
                                     &args.keys, &hooks, limit);
    } else {
        // Too large to map here (beyond the address space of a 32-bit build): read part by part.
        struct Capped {
            static void *allocate(void *ctx, size_t n) {
                return n > *static_cast<size_t *>(ctx) ? nullptr : malloc(n);
            }
            static void release(void *, void *block) { free(block); }
        };
        size_t cap = limit;
        const FwAllocator alloc = {Capped::allocate, Capped::release, &cap};
        lseek(fd.get(), 0, SEEK_SET);
        result = Fw_ExtractFileWith(fd.get(), &args.keys, &hooks, &alloc);
    }
    // The images still being written come from the mapping: wait for them before it goes.
    const bool written = unpacker == nullptr || unpacker->finish();
    if (unpacker != nullptr && unpacker->changed) {
        return kExitFailed; // said; what was written goes with the pending files
    }
    fflush(stdout);
    if (headerOk) {
        const std::string overlap = overlapNote(view.header);
        if (!overlap.empty()) {
            error("%s: warning: %s; the device's two reading modes see different bytes there",
                  path.c_str(), overlap.c_str());
        }
        parts = __builtin_popcount(view.header.partMask & 0x1FU);
    }
    if (result == 0 && !written) {
        return kExitOutput;
    }
    if (result != 0) {
        if (unpacker != nullptr && unpacker->outputFailed) {
            return kExitOutput; // said by the writer; the package itself passed so far
        }
        // The device says nothing about these three; say it here.
        if (view.got < FW_HEADER_SIZE) {
            error("%s: shorter than a package header (%d bytes)", path.c_str(), FW_HEADER_SIZE);
        } else if (!view.magicOk) {
            error("%s: the magic is not \"FIRMWARE88\" (another header key, or not a package)",
                  path.c_str());
        } else if (headerOk && !memory &&
                   static_cast<uint64_t>(static_cast<uint32_t>(Fw_PartBufferLength(&view.header))) >
                       args.deviceMemory) {
            error("%s: the device cannot allocate its part read buffer of %s (device memory %s)",
                  path.c_str(), sizeText(static_cast<uint32_t>(Fw_PartBufferLength(&view.header))).c_str(),
                  sizeText(args.deviceMemory).c_str());
        }
        printf("%s: rejected\n", path.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

namespace {

// An image put in place, and the earlier file of that name kept aside until every image is in.
struct Placed {
    std::string final;
    std::string aside; // empty: there was none
    bool moved = false; // renamed aside (no hard links there), not linked
};

// A second name for the file at final, beside it: a hard link, so that the file stays where it
// is; where the file system has no hard links (the card's FAT), the file itself moves aside.
bool keepAside(const std::string &final, std::string &aside, bool &moved) {
    struct stat st {};
    if (lstat(final.c_str(), &st) != 0) {
        return errno == ENOENT; // nothing to keep
    }
    const size_t slash = final.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : final.substr(0, slash);
    const std::string base = slash == std::string::npos ? final : final.substr(slash + 1);
    for (unsigned n = 0; n < 1000; ++n) {
        const std::string name =
            dir + "/." + base + ".old." + std::to_string(getpid()) + "." + std::to_string(n);
        if (link(final.c_str(), name.c_str()) == 0) {
            aside = name;
            return true;
        }
        if (errno == EPERM || errno == EOPNOTSUPP) {
            if (lstat(name.c_str(), &st) == 0) {
                continue;
            }
            if (rename(final.c_str(), name.c_str()) != 0) {
                return false;
            }
            aside = name;
            moved = true;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The earlier file back under its name, or the new one gone where there was none.
void putBack(const Placed &p) {
    if (p.aside.empty()) {
        unlink(p.final.c_str());
    } else {
        rename(p.aside.c_str(), p.final.c_str());
    }
}

} // namespace

// Every image or none: all are synced and closed before the first rename, the earlier images
// stay under second names until the last new one is in place, and a failure puts them back.
// Signals wait for the end of the renames, so a cut never leaves a mix of old and new images.
static bool placeImages(std::vector<PendingFile> &files, const std::function<void()> &undo) {
    // Synced side by side: the file system commits the waits of all in one go rather than one
    // after the other.
    std::vector<int> errors(files.size(), 0);
    {
        std::vector<std::thread> syncs;
        for (size_t i = 0; i < files.size(); ++i) {
            syncs.emplace_back([&files, &errors, i] {
                if (!files[i].finish()) {
                    errors[i] = errno;
                }
            });
        }
        for (std::thread &t : syncs) {
            t.join();
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (errors[i] != 0) {
            error("%s: cannot write: %s", files[i].path().c_str(), strerror(errors[i]));
            undo();
            return false;
        }
    }
    toolfiles::HoldSignals hold;
    std::vector<Placed> placed;
    const auto fail = [&](const PendingFile &file, const char *what) {
        const int err = errno;
        for (auto p = placed.rbegin(); p != placed.rend(); ++p) {
            putBack(*p);
        }
        error("%s: %s: %s", file.path().c_str(), what, strerror(err));
        undo();
        return false;
    };
    for (PendingFile &file : files) {
        Placed p{file.finalPath(), {}};
        if (!keepAside(p.final, p.aside, p.moved)) {
            return fail(file, "cannot keep the earlier image while the new ones are put in place");
        }
        if (!file.place()) {
            const int err = errno;
            if (p.moved) {
                rename(p.aside.c_str(), p.final.c_str());
            } else if (!p.aside.empty()) {
                unlink(p.aside.c_str());
            }
            errno = err;
            return fail(file, "cannot write");
        }
        placed.push_back(p);
    }
    for (const Placed &p : placed) {
        if (!p.aside.empty()) {
            unlink(p.aside.c_str());
        }
    }
    for (const PendingFile &file : files) {
        printf("%s\n", file.path().c_str());
    }
    return true;
}

int cmdUnpack(const Args &args) {
    if (args.positional.size() != 1) {
        return usageError("unpack", "unpack: give one package");
    }
    if (args.output.empty()) {
        return usageError("unpack", "unpack: the output folder is missing (-d DIR)");
    }
    const std::string &path = args.positional[0];
    Unpacker unpacker;
    unpacker.dir = args.output;
    unpacker.packagePath = path;
    bool madeDir;
    int dirSlot = -1;
    {
        // A fault on the package or a signal removes the folder with the pending images.
        toolfiles::HoldSignals hold;
        madeDir = mkdir(unpacker.dir.c_str(), 0777) == 0;
        if (madeDir) {
            dirSlot = trackPending(unpacker.dir);
        }
    }
    if (!madeDir && errno != EEXIST) {
        error("%s: cannot make the folder: %s", unpacker.dir.c_str(), strerror(errno));
        return kExitOutput;
    }
    // Nothing is left of a run that fails: no pending image, no folder made for it.
    const auto undo = [&]() {
        unpacker.files.clear();
        for (PendingFile &file : unpacker.pending) {
            file.discard();
        }
        if (madeDir) {
            rmdir(unpacker.dir.c_str());
        }
    };
    int parts = 0;
    int rc = extract(args, path, &unpacker, parts);
    if (rc != kExitOk) {
        undo();
    } else if (!placeImages(unpacker.files, undo)) {
        rc = kExitOutput;
    }
    untrackPending(dirSlot);
    return rc;
}

} // namespace fwpack
