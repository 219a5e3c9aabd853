// Small system helpers for the device's programs: signals, register windows through /dev/mem,
// hex text, load averages, byte sums.
#include "pub_sys.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pub_proc.h"
#include "pub_internal.h"

namespace {

constexpr const char kLoadFile[] = "/tmp/cpuLoadInfo";
constexpr const char kLoadCmd[] = "uptime > /tmp/cpuLoadInfo";
constexpr const char kLoadTag[] = "load average";
constexpr size_t kLoadLine = 128;
constexpr size_t kAvgChars = 4; // one digit, the point and two decimals
// Where uptime puts the three averages, counted from the start of "load average":
// "load average: 0.15, 0.10, 0.05"
constexpr size_t kAvgAt[3] = {14, 20, 26};

uint32_t pageSize() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

uint32_t hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint32_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint32_t>(c - 'a' + 10);
    return 0;
}

} // namespace

extern "C" int Pub_sigSet(int sig, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // interrupted system calls fail with EINTR instead of restarting
    sigaction(sig, &action, nullptr);
    return 0;
}

extern "C" int Pub_memPageRange(uintptr_t addr, uint32_t length, uint32_t page, uintptr_t *base,
                                uint32_t *mapLen, uint32_t *offset)
{
    if (page == 0 || (page & (page - 1)) != 0)
        return -1;
    const uint32_t inPage = static_cast<uint32_t>(addr & (page - 1));
    // In 64 bits: a length near 4 GiB must not wrap into a short mapping that the caller then
    // writes past.
    const uint64_t pages = (static_cast<uint64_t>(length) + inPage + page - 1) / page;
    const uint64_t bytes = pages * page;
    if (bytes > UINT32_MAX)
        return -1;
    *base = addr - inPage;
    *mapLen = static_cast<uint32_t>(bytes);
    *offset = inPage;
    return 0;
}

extern "C" int Pub_memMap(uint32_t phys, uint32_t length, void **out)
{
    return Pub_memMapFile("/dev/mem", phys, length, out);
}

extern "C" int Pub_memMapFile(const char *path, uint32_t phys, uint32_t length, void **out)
{
    *out = nullptr;
    int fd = open(path, O_RDWR | O_SYNC);
    if (fd < 0) {
        std::puts(" ERROR: /dev/mem open failed !!!");
        return -1;
    }
    uintptr_t base = 0;
    uint32_t mapLen = 0;
    uint32_t offset = 0;
    void *mapping = MAP_FAILED;
    if (Pub_memPageRange(phys, length, pageSize(), &base, &mapLen, &offset) == 0) {
        std::printf("mmap of [0x%x:%d]\n", static_cast<unsigned>(base), static_cast<int>(mapLen));
        // mmap64: the device's off_t is 32 bits, and physical addresses from 2 GiB up would
        // turn into negative offsets.
        mapping = mmap64(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off64_t>(base));
    }
    close(fd);
    if (mapping == MAP_FAILED) {
        std::puts(" ERROR: mmap() failed !!!");
        return -1;
    }
    *out = static_cast<char *>(mapping) + offset;
    std::printf("mmap virt addresss:%p\n", *out);
    return 0;
}

extern "C" int Pub_memUnmap(void *virt, uint32_t length)
{
    uintptr_t base = 0;
    uint32_t mapLen = 0;
    uint32_t offset = 0;
    if (Pub_memPageRange(reinterpret_cast<uintptr_t>(virt), length, pageSize(), &base, &mapLen,
                         &offset) != 0)
        return -1;
    std::printf("munmap of [0x%x:%d]\n", static_cast<unsigned>(base), static_cast<int>(mapLen));
    return munmap(reinterpret_cast<void *>(base), mapLen);
}

extern "C" uint32_t Pub_strHexToInt(const char *text)
{
    uint32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p)
        value = value * 16u + hexDigit(*p);
    return value;
}

extern "C" int Pub_sysParseLoadAvg(const char *line, char *one, char *five, char *fifteen)
{
    const char *tag = std::strstr(line, kLoadTag);
    if (tag == nullptr)
        return -1;
    // The line ends at its line feed: an average cut off by it (or by the end of the read)
    // is not an average, and its buffer keeps what it held.
    const size_t rest = std::strcspn(tag, "\n");
    char *const out[3] = {one, five, fifteen};
    for (size_t i = 0; i < 3; ++i) {
        if (kAvgAt[i] + kAvgChars > rest)
            continue;
        std::memcpy(out[i], tag + kAvgAt[i], kAvgChars);
        out[i][kAvgChars] = '\0';
    }
    return 0;
}

extern "C" int Pub_sysLoadAvg(char *one, char *five, char *fifteen)
{
    Pub_system(kLoadCmd);
    FILE *file = std::fopen(kLoadFile, "r");
    if (file == nullptr)
        return -1;
    char line[kLoadLine] = {};
    if (std::fgets(line, sizeof line, file) != nullptr)
        Pub_sysParseLoadAvg(line, one, five, fifteen);
    std::fclose(file);
    return 0;
}

extern "C" uint8_t Pub_memSum(const void *bytes, uint32_t count)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

extern "C" void Pub_strReplaceChar(char *text, char from, char to)
{
    // strchr finds the terminating NUL for a NUL from: that one must stay.
    if (text == nullptr || from == '\0')
        return;
    for (char *p = std::strchr(text, from); p != nullptr; p = std::strchr(p + 1, from))
        *p = to;
}
