// board_probe: a small device program that exercises what the board sandbox models (watchdog,
// clock, real-time policy, free memory), so the sandbox can be checked without the supervisor.
//
//   board_probe watchdog TIMEOUT FEEDS INTERVAL_MS [magic]
//       opens /dev/watchdog, sets TIMEOUT, feeds FEEDS times INTERVAL_MS apart, then either
//       writes the magic 'V' and closes it, or goes silent and waits for the board to reset.
//   board_probe settime     tries to set the clock (refuses to when it could really succeed)
//   board_probe clock       prints the year the board's clock shows
//   board_probe rr          creates a SCHED_RR thread at the minimum priority, prints its policy
//   board_probe sysinfo     prints the free RAM in bytes
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage()
{
    std::fputs("usage: board_probe watchdog TIMEOUT FEEDS INTERVAL_MS [magic] | settime | clock | "
               "rr | sysinfo\n",
               stderr);
    return 2;
}

void sleepMs(long ms)
{
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int watchdog(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    int timeout = std::atoi(argv[2]);
    const int feeds = std::atoi(argv[3]);
    const long interval = std::atol(argv[4]);
    const bool magic = argc > 5 && std::strcmp(argv[5], "magic") == 0;
    const int fd = open("/dev/watchdog", O_WRONLY);
    if (fd < 0) {
        std::printf("open /dev/watchdog: %s\n", std::strerror(errno));
        return 1;
    }
    if (ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0)
        std::printf("WDIOC_SETTIMEOUT: %s\n", std::strerror(errno));
    for (int i = 0; i < feeds; ++i) {
        sleepMs(interval);
        if (ioctl(fd, WDIOC_KEEPALIVE, 0) != 0)
            std::printf("WDIOC_KEEPALIVE: %s\n", std::strerror(errno));
    }
    std::printf("fed %d times\n", feeds);
    std::fflush(stdout);
    if (magic) {
        if (write(fd, "V", 1) != 1)
            std::printf("magic write: %s\n", std::strerror(errno));
        close(fd);
        std::printf("closed with magic\n");
        std::fflush(stdout);
        return 0;
    }
    for (;;)
        pause();
}

// Setting the clock is tried only where it cannot take effect on the machine: the sandbox drops
// CAP_SYS_TIME (or runs in a user namespace, where it does not reach the clock).
bool mayReallySetClock()
{
    if (prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) != 1)
        return false;
    return geteuid() == 0 && access("/proc/self/uid_map", R_OK) == 0 && [] {
        FILE *map = std::fopen("/proc/self/uid_map", "r");
        unsigned inside = 1, outside = 1, count = 0;
        const bool read = map != nullptr && std::fscanf(map, "%u %u %u", &inside, &outside,
                                                        &count) == 3;
        if (map != nullptr)
            std::fclose(map);
        // The identity map of all ids is the machine's own user namespace.
        return read && inside == 0 && outside == 0 && count == 4294967295u;
    }();
}

int settime()
{
    if (mayReallySetClock()) {
        std::puts("refused: this process could really set the clock");
        return 3;
    }
    struct timeval tv{0, 0};
    std::printf("settimeofday = %d\n", settimeofday(&tv, nullptr));
    struct timespec ts{86400, 500000000L};
    std::printf("clock_settime = %d\n", clock_settime(CLOCK_REALTIME, &ts));
    return 0;
}

int showClock()
{
    const time_t now = time(nullptr);
    struct tm tm{};
    if (gmtime_r(&now, &tm) == nullptr) {
        std::puts("gmtime failed");
        return 1;
    }
    std::printf("year %d\n", tm.tm_year + 1900);
    return 0;
}

void *reportPolicy(void *)
{
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::printf("thread policy %s priority %d\n", policy == SCHED_RR ? "SCHED_RR" : "other",
                param.sched_priority);
    return nullptr;
}

int rr()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    const int ret = pthread_create(&thread, &attr, reportPolicy, nullptr);
    pthread_attr_destroy(&attr);
    std::printf("pthread_create = %d\n", ret);
    if (ret == 0)
        pthread_join(thread, nullptr);
    return ret == 0 ? 0 : 1;
}

int freeRam()
{
    struct sysinfo info{};
    if (sysinfo(&info) != 0) {
        std::printf("sysinfo: %s\n", std::strerror(errno));
        return 1;
    }
    const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    std::printf("freeram %llu\n", static_cast<unsigned long long>(info.freeram) * unit);
    // As the upgrade prints them: the device's long is 32 bits.
    std::printf("as long: total %ld free %ld buffer %ld unit %u\n", static_cast<long>(info.totalram),
                static_cast<long>(info.freeram), static_cast<long>(info.bufferram), info.mem_unit);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "watchdog") == 0)
        return watchdog(argc, argv);
    if (std::strcmp(cmd, "settime") == 0)
        return settime();
    if (std::strcmp(cmd, "clock") == 0)
        return showClock();
    if (std::strcmp(cmd, "rr") == 0)
        return rr();
    if (std::strcmp(cmd, "sysinfo") == 0)
        return freeRam();
    return usage();
}
