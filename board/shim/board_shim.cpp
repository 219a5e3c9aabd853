// The board's stand-in inside a device program of the sandbox, loaded with LD_PRELOAD (natively)
// or qemu-arm's guest LD_PRELOAD. It models what a plain file or the build machine cannot:
//
//  - "/dev/watchdog": a regular file of the state folder cannot answer ioctls, so the calls on a
//    descriptor opened on that path are answered here and recorded, with their time, in
//    STATE/watchdog.log. The launcher reads that log and resets the board when it is not fed.
//  - the wall clock: settimeofday, clock_settime and stime are recorded in STATE/clock.log and
//    never reach the kernel. BOARD_CLOCK_OFFSET (seconds) shifts what the program reads, so a
//    board whose clock is wrong can be simulated without touching the machine's clock.
//  - real-time scheduling: inside a user namespace the kernel refuses SCHED_RR even to its root;
//    the refusal is granted (the thread runs under the default policy) and recorded in
//    STATE/sched.log.
//  - memory: sysinfo reports a board's memory, not the build machine's: BOARD_RAM bytes in all
//    (default 128 MiB), in bytes (mem_unit 1) so that every figure fits the device's 32-bit
//    long; free RAM is the machine's capped at three quarters of that, or BOARD_FREE_RAM; buffer
//    RAM is the machine's capped at a sixteenth; no swap.
//
// Every line of the logs starts with the CLOCK_MONOTONIC time of the event, "SECONDS.MICROS".
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kWatchdogPath[] = "/dev/watchdog";
constexpr char kDefaultState[] = "/sandbox/state";
// A board's watchdog driver starts counting with its own default until the program sets one.
constexpr int kDefaultWatchdogTimeout = 60;
// A camera board's RAM; the largest figure a 32-bit signed long holds in bytes.
constexpr unsigned long long kDefaultBoardRam = 128ull << 20;
constexpr unsigned long long kMaxBoardRam = 0x7fffffffull;

template <typename Fn>
Fn nextSymbol(Fn &slot, const char *name)
{
    if (slot == nullptr)
        slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    return slot;
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using IoctlFn = int (*)(int, unsigned long, ...);
using ClockGettimeFn = int (*)(clockid_t, struct timespec *);
using GettimeofdayFn = int (*)(struct timeval *, void *);
using TimeFn = time_t (*)(time_t *);
using SysinfoFn = int (*)(struct sysinfo *);
using PthreadCreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using SetschedparamFn = int (*)(pthread_t, int, const struct sched_param *);
using SchedSetschedulerFn = int (*)(pid_t, int, const struct sched_param *);

OpenFn realOpen, realOpen64;
OpenatFn realOpenat, realOpenat64;
CloseFn realClose;
WriteFn realWrite;
IoctlFn realIoctl;
ClockGettimeFn realClockGettime;
GettimeofdayFn realGettimeofday;
TimeFn realTime;
SysinfoFn realSysinfo;
PthreadCreateFn realPthreadCreate;
SetschedparamFn realSetschedparam;
SchedSetschedulerFn realSchedSetscheduler;

struct Settings {
    char state[256];
    long clockOffset;
    bool haveFreeRam;
    unsigned long long freeRam;
    unsigned long long ram;
};

Settings g_settings;
std::atomic<int> g_settingsReady{0};

void loadSettings()
{
    if (g_settingsReady.load(std::memory_order_acquire) != 0)
        return;
    Settings s{};
    const char *state = std::getenv("BOARD_STATE");
    std::snprintf(s.state, sizeof s.state, "%s", state != nullptr && *state != '\0' ? state
                                                                                    : kDefaultState);
    if (const char *offset = std::getenv("BOARD_CLOCK_OFFSET"))
        s.clockOffset = std::strtol(offset, nullptr, 10);
    if (const char *ram = std::getenv("BOARD_FREE_RAM")) {
        s.haveFreeRam = true;
        s.freeRam = std::strtoull(ram, nullptr, 10);
    }
    s.ram = kDefaultBoardRam;
    if (const char *ram = std::getenv("BOARD_RAM")) {
        const unsigned long long bytes = std::strtoull(ram, nullptr, 10);
        if (bytes > 0 && bytes <= kMaxBoardRam)
            s.ram = bytes;
    }
    g_settings = s;
    g_settingsReady.store(1, std::memory_order_release);
}

// Appends one whole line with one write, so lines of several threads and processes never mix.
void record(const char *log, const char *fmt, ...)
{
    loadSettings();
    char path[320];
    std::snprintf(path, sizeof path, "%s/%s", g_settings.state, log);
    struct timespec now{};
    if (nextSymbol(realClockGettime, "clock_gettime") != nullptr)
        realClockGettime(CLOCK_MONOTONIC, &now);
    char line[256];
    int len = std::snprintf(line, sizeof line, "%ld.%06ld ", static_cast<long>(now.tv_sec),
                            now.tv_nsec / 1000);
    va_list ap;
    va_start(ap, fmt);
    len += std::vsnprintf(line + len, sizeof line - static_cast<size_t>(len) - 1, fmt, ap);
    va_end(ap);
    if (len > static_cast<int>(sizeof line) - 2)
        len = static_cast<int>(sizeof line) - 2;
    line[len++] = '\n';

    if (nextSymbol(realOpen, "open") == nullptr || nextSymbol(realWrite, "write") == nullptr ||
        nextSymbol(realClose, "close") == nullptr)
        return;
    const int saved = errno;
    int fd = realOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = realWrite(fd, line, static_cast<size_t>(len));
        (void)ignored;
        realClose(fd);
    }
    errno = saved;
}

// Open descriptors of the watchdog, stored as fd + 1 so that the zeroed table means "free".
constexpr int kWatchdogSlots = 16;
std::atomic<int> g_watchdogFds[kWatchdogSlots];
std::atomic<int> g_magicArmed[kWatchdogSlots];
std::atomic<int> g_watchdogTimeout{kDefaultWatchdogTimeout};

int watchdogSlot(int fd)
{
    if (fd < 0)
        return -1;
    for (int i = 0; i < kWatchdogSlots; ++i)
        if (g_watchdogFds[i].load(std::memory_order_relaxed) == fd + 1)
            return i;
    return -1;
}

bool isWatchdogPath(const char *path)
{
    return path != nullptr && std::strcmp(path, kWatchdogPath) == 0;
}

int trackWatchdog(int fd)
{
    if (fd < 0)
        return fd;
    for (int i = 0; i < kWatchdogSlots; ++i) {
        int expected = 0;
        if (g_watchdogFds[i].compare_exchange_strong(expected, fd + 1)) {
            g_magicArmed[i].store(0);
            record("watchdog.log", "open");
            return fd;
        }
    }
    return fd;
}

bool takesMode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int answerWatchdogIoctl(unsigned long request, void *arg)
{
    int *value = static_cast<int *>(arg);
    switch (request) {
    case WDIOC_SETTIMEOUT:
        if (value == nullptr) {
            errno = EFAULT;
            return -1;
        }
        g_watchdogTimeout.store(*value);
        record("watchdog.log", "settimeout %d", *value);
        return 0;
    case WDIOC_KEEPALIVE:
        record("watchdog.log", "keepalive");
        return 0;
    case WDIOC_GETTIMEOUT:
        if (value == nullptr) {
            errno = EFAULT;
            return -1;
        }
        *value = g_watchdogTimeout.load();
        return 0;
    case WDIOC_SETOPTIONS:
        record("watchdog.log", "setoptions %d", value != nullptr ? *value : 0);
        return 0;
    default:
        record("watchdog.log", "ioctl 0x%lx unsupported", request);
        errno = ENOTTY;
        return -1;
    }
}

void recordClockAttempt(const char *call, long long seconds, long micros)
{
    record("clock.log", "%s %lld.%06ld", call, seconds, micros);
}

bool isRealTime(int policy)
{
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

const char *policyName(int policy)
{
    return policy == SCHED_RR ? "SCHED_RR" : policy == SCHED_FIFO ? "SCHED_FIFO" : "other";
}

// The layouts of the 64-bit time calls of a 32-bit C library, for programs built with
// _TIME_BITS=64 (little-endian: the nanoseconds come first in their padded 64-bit slot).
struct Timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
struct Timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

__attribute__((constructor)) void shimStart()
{
    loadSettings();
    // The shell tools a device program starts are programs of the build machine; the device's
    // preload is not theirs. Wrappers put it back for every device program they start.
    unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (nextSymbol(realOpen, "open") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int fd = realOpen(path, flags, mode);
    return isWatchdogPath(path) ? trackWatchdog(fd) : fd;
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (nextSymbol(realOpen64, "open64") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int fd = realOpen64(path, flags, mode);
    return isWatchdogPath(path) ? trackWatchdog(fd) : fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (nextSymbol(realOpenat, "openat") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int fd = realOpenat(dirfd, path, flags, mode);
    return isWatchdogPath(path) ? trackWatchdog(fd) : fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (nextSymbol(realOpenat64, "openat64") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int fd = realOpenat64(dirfd, path, flags, mode);
    return isWatchdogPath(path) ? trackWatchdog(fd) : fd;
}

// The fortified forms that _FORTIFY_SOURCE builds call for open without a constant mode.
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }

int close(int fd)
{
    const int slot = watchdogSlot(fd);
    if (slot >= 0) {
        // As on the board: only a 'V' written just before the close stops the watchdog; any
        // other close leaves it counting.
        record("watchdog.log", g_magicArmed[slot].load() != 0 ? "close magic" : "close");
        g_watchdogFds[slot].store(0);
    }
    if (nextSymbol(realClose, "close") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return realClose(fd);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    const int slot = watchdogSlot(fd);
    if (slot >= 0) {
        // Any write feeds the watchdog; a 'V' among the bytes arms the magic close.
        const bool magic = buf != nullptr && std::memchr(buf, 'V', count) != nullptr;
        g_magicArmed[slot].store(magic ? 1 : 0);
        record("watchdog.log", "write %lu", static_cast<unsigned long>(count));
        return static_cast<ssize_t>(count);
    }
    if (nextSymbol(realWrite, "write") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return realWrite(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (watchdogSlot(fd) >= 0)
        return answerWatchdogIoctl(request, arg);
    if (nextSymbol(realIoctl, "ioctl") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return realIoctl(fd, request, arg);
}

int settimeofday(const struct timeval *tv, const struct timezone *) noexcept
{
    if (tv != nullptr)
        recordClockAttempt("settimeofday", static_cast<long long>(tv->tv_sec),
                           static_cast<long>(tv->tv_usec));
    else
        record("clock.log", "settimeofday timezone-only");
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec *ts) noexcept
{
    if (ts == nullptr) {
        errno = EFAULT;
        return -1;
    }
    record("clock.log", "clock_settime %d %lld.%06ld", static_cast<int>(clock),
           static_cast<long long>(ts->tv_sec), ts->tv_nsec / 1000);
    return 0;
}

int stime(const time_t *when)
{
    if (when == nullptr) {
        errno = EFAULT;
        return -1;
    }
    recordClockAttempt("stime", static_cast<long long>(*when), 0);
    return 0;
}

int __settimeofday64(const Timeval64 *tv, const void *)
{
    if (tv != nullptr)
        recordClockAttempt("settimeofday", tv->tv_sec, static_cast<long>(tv->tv_usec));
    return 0;
}

int __clock_settime64(clockid_t clock, const Timespec64 *ts)
{
    if (ts == nullptr) {
        errno = EFAULT;
        return -1;
    }
    record("clock.log", "clock_settime %d %lld.%06ld", static_cast<int>(clock),
           static_cast<long long>(ts->tv_sec), static_cast<long>(ts->tv_nsec / 1000));
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (nextSymbol(realClockGettime, "clock_gettime") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int ret = realClockGettime(clock, ts);
    if (ret == 0 && ts != nullptr &&
        (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        loadSettings();
        ts->tv_sec += g_settings.clockOffset;
    }
    return ret;
}

int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    if (nextSymbol(realGettimeofday, "gettimeofday") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int ret = realGettimeofday(tv, tz);
    if (ret == 0 && tv != nullptr) {
        loadSettings();
        tv->tv_sec += g_settings.clockOffset;
    }
    return ret;
}

time_t time(time_t *out) noexcept
{
    if (nextSymbol(realTime, "time") == nullptr) {
        errno = ENOSYS;
        return static_cast<time_t>(-1);
    }
    loadSettings();
    time_t now = realTime(nullptr);
    if (now != static_cast<time_t>(-1))
        now += g_settings.clockOffset;
    if (out != nullptr)
        *out = now;
    return now;
}

int sysinfo(struct sysinfo *info) noexcept
{
    if (nextSymbol(realSysinfo, "sysinfo") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int ret = realSysinfo(info);
    loadSettings();
    if (ret != 0 || info == nullptr)
        return ret;
    const unsigned long long unit = info->mem_unit != 0 ? info->mem_unit : 1;
    const unsigned long long ram = g_settings.ram;
    auto capped = [unit](unsigned long value, unsigned long long cap) {
        const unsigned long long bytes = static_cast<unsigned long long>(value) * unit;
        return static_cast<unsigned long>(bytes < cap ? bytes : cap);
    };
    info->totalram = static_cast<unsigned long>(ram);
    info->freeram = g_settings.haveFreeRam
                        ? static_cast<unsigned long>(g_settings.freeRam < ram ? g_settings.freeRam : ram)
                        : capped(info->freeram, ram / 4 * 3);
    info->sharedram = capped(info->sharedram, ram / 16);
    info->bufferram = capped(info->bufferram, ram / 16);
    info->totalswap = 0;
    info->freeswap = 0;
    info->totalhigh = 0;
    info->freehigh = 0;
    info->mem_unit = 1;
    return ret;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                   void *arg) noexcept
{
    if (nextSymbol(realPthreadCreate, "pthread_create") == nullptr)
        return ENOSYS;
    int ret = realPthreadCreate(thread, attr, body, arg);
    if (ret != EPERM || attr == nullptr)
        return ret;
    int inherit = PTHREAD_INHERIT_SCHED;
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_attr_getinheritsched(attr, &inherit);
    pthread_attr_getschedpolicy(attr, &policy);
    pthread_attr_getschedparam(attr, &param);
    if (inherit != PTHREAD_EXPLICIT_SCHED || !isRealTime(policy))
        return ret;
    // Granted: the caller's attributes ask for a real-time policy that this namespace refuses.
    // The thread runs with the creator's policy instead; the attributes are left as they were.
    auto *writable = const_cast<pthread_attr_t *>(attr);
    pthread_attr_setinheritsched(writable, PTHREAD_INHERIT_SCHED);
    ret = realPthreadCreate(thread, attr, body, arg);
    pthread_attr_setinheritsched(writable, PTHREAD_EXPLICIT_SCHED);
    if (ret == 0)
        record("sched.log", "granted pthread_create %s %d", policyName(policy),
               param.sched_priority);
    return ret;
}

int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param) noexcept
{
    if (nextSymbol(realSetschedparam, "pthread_setschedparam") == nullptr)
        return ENOSYS;
    const int ret = realSetschedparam(thread, policy, param);
    if (ret != EPERM || !isRealTime(policy))
        return ret;
    record("sched.log", "granted pthread_setschedparam %s %d", policyName(policy),
           param != nullptr ? param->sched_priority : 0);
    return 0;
}

int sched_setscheduler(pid_t pid, int policy, const struct sched_param *param) noexcept
{
    if (nextSymbol(realSchedSetscheduler, "sched_setscheduler") == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int ret = realSchedSetscheduler(pid, policy, param);
    if (ret == 0 || errno != EPERM || !isRealTime(policy))
        return ret;
    record("sched.log", "granted sched_setscheduler %s %d", policyName(policy),
           param != nullptr ? param->sched_priority : 0);
    return 0;
}

} // extern "C"
