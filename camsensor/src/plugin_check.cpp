// A plug-in that is truncated, of another machine or not a file at all would make the loader
// fail at best and fault inside the ISP service at worst; such a file is refused before it is
// loaded.
#include "plugin_check.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {
namespace {

#if defined(__i386__)
// Decides from a file's bytes alone whether the loader may see it, without mapping or running it.
// plugin_file_usable narrows the question step by step: file kind, ELF magic, whole header,
// machine, object type, then the extent of the header tables and of each segment against the size
// from fstat. The first test that fails ends the check through refuse; later tests rely on the
// fields that earlier ones have accepted.
constexpr unsigned kMachine = EM_386;
#elif defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#else
#error "the machine of this build has no ELF machine code here"
#endif

constexpr unsigned char kClass = sizeof(void *) == 4 ? ELFCLASS32 : ELFCLASS64;
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns false so that a caller can report and leave in one statement. A null or zero-sized
// buffer drops the text; a longer reason is cut to n - 1 characters and still terminated.
__attribute__((format(printf, 3, 4))) bool refuse(char *why, size_t n, const char *fmt, ...)
{
    if (why && n) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, n, fmt, ap);
        va_end(ap);
    }
    return false;
}

// pread may deliver less than asked, so the loop advances until n bytes are in. End of file counts
// as failure, and n == 0 succeeds without a read, which lets an empty file reach the magic test.
bool read_at(int fd, void *buf, size_t n, uint64_t off)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// `count` records of `size` bytes at `off` lie within a file of `file` bytes.
bool within(uint64_t off, uint64_t count, uint64_t size, uint64_t file)
{
    // Testing off first keeps file - off from wrapping. With file 100, off 90 and one record of 20
    // bytes, 20 <= 10 fails.
    return off <= file && count * size <= file - off; // count, size < 2^32: no overflow
}

} // namespace

bool plugin_file_usable(const char *path, char *why, size_t why_size)
{
    if (!path || !*path)
        return refuse(why, why_size, "no plug-in named");
    struct stat st;
    if (stat(path, &st) != 0)
        return refuse(why, why_size, "%s", strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(why, why_size, "not a regular file");
    // O_NONBLOCK: should the name be swapped for a FIFO after the check, the open still returns.
    Fd fd(open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return refuse(why, why_size, "%s", strerror(errno));
    // The name may lead to another file since stat, so kind and size are taken again from the
    // descriptor that is read.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(why, why_size, "not a regular file");
    const uint64_t file = static_cast<uint64_t>(st.st_size);

    ElfW(Ehdr) eh;
    memset(&eh, 0, sizeof eh);
    // A short file is read as far as it goes: 14 bytes of text are reported as no ELF file, 20
    // bytes of a real library as truncated.
    const size_t head = file < sizeof eh ? static_cast<size_t>(file) : sizeof eh;
    if (!read_at(fd.get(), &eh, head, 0))
        return refuse(why, why_size, "%s", strerror(errno ? errno : EIO));
    if (head < SELFMAG || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return refuse(why, why_size, "not an ELF file");
    if (head < sizeof eh)
        return refuse(why, why_size, "truncated: %llu bytes, shorter than its ELF header",
                      static_cast<unsigned long long>(file));
    if (eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != kData ||
        eh.e_machine != kMachine)
        return refuse(why, why_size, "ELF file of another machine (class %u, machine %u)",
                      eh.e_ident[EI_CLASS], eh.e_machine);
    if (eh.e_type != ET_DYN)
        return refuse(why, why_size, "not a shared object (ELF type %u)", eh.e_type);
    if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(ElfW(Phdr)))
        return refuse(why, why_size, "no usable program headers");
    if (!within(eh.e_phoff, eh.e_phnum, sizeof(ElfW(Phdr)), file))
        return refuse(why, why_size, "truncated: %llu bytes, program headers end beyond it",
                      static_cast<unsigned long long>(file));
    // An offset of zero means that the file has no section header table, which is acceptable.
    if (eh.e_shoff != 0 && !within(eh.e_shoff, eh.e_shnum, eh.e_shentsize, file))
        return refuse(why, why_size, "truncated: %llu bytes, section headers end beyond it",
                      static_cast<unsigned long long>(file));
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        if (!read_at(fd.get(), &ph, sizeof ph, eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph))
            return refuse(why, why_size, "program header %u unreadable", i);
        // A segment without file bytes, such as pure zero-filled memory, needs nothing from the
        // file, so its offset is not tested.
        if (ph.p_filesz != 0 && !within(ph.p_offset, 1, ph.p_filesz, file))
            return refuse(why, why_size,
                          "truncated: %llu bytes, segment %u needs %llu",
                          static_cast<unsigned long long>(file), i,
                          static_cast<unsigned long long>(ph.p_offset) + ph.p_filesz);
    }
    return true;
}

} // namespace quorel
