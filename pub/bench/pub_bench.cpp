// Prints what the library's cost claims come to on this machine, each as a ratio against a
// baseline measured in the same run:
//  - starting a command with vfork against fork, from a parent with a large, touched heap;
//  - a debug text dropped by the level filter against one that is formatted and assembled.
// Usage: pub_bench [heap MiB, default 256] [commands, default 200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "pub_debug.h"
#include "pub_proc.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: the same child, started with fork, which copies the parent's page tables.
int forkShell(const char *cmd)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

template <typename Run>
double timeCommands(Run run, int count)
{
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        run("true");
    return secondsSince(start);
}

} // namespace

int main(int argc, char **argv)
{
    const long heapMiB = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    const int commands = argc > 2 ? std::atoi(argv[2]) : 200;
    if (heapMiB < 0 || commands <= 0) {
        std::fprintf(stderr, "usage: %s [heap MiB] [commands]\n", argv[0]);
        return 2;
    }

    const size_t heapBytes = static_cast<size_t>(heapMiB) << 20;
    char *heap = static_cast<char *>(std::malloc(heapBytes > 0 ? heapBytes : 1));
    if (heap == nullptr) {
        std::fprintf(stderr, "cannot allocate %ld MiB\n", heapMiB);
        return 1;
    }
    std::memset(heap, 0x5a, heapBytes);

    const double forked = timeCommands(forkShell, commands);
    const double vforked = timeCommands(Pub_runShell, commands);
    std::printf("commands: %d from a %ld MiB parent\n", commands, heapMiB);
    std::printf("  fork (baseline)      %9.1f us per command\n", forked / commands * 1e6);
    std::printf("  vfork (Pub_runShell) %9.1f us per command\n", vforked / commands * 1e6);
    std::printf("  fork / vfork = %.2f\n", forked / vforked);
    std::free(heap);

    // No queue: the channel filters and assembles but sends nothing, as inside startup.
    g_debug_msg_id = -1;
    const int texts = 200000;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < texts; ++i)
        PubDebug_Print(5, 1, "frame %d exposure %d gain %d: %s", i, i * 3, i * 7, "assembled");
    const double passed = secondsSince(start);
    start = Clock::now();
    for (int i = 0; i < texts; ++i)
        PubDebug_Print(6, 1, "frame %d exposure %d gain %d: %s", i, i * 3, i * 7, "dropped");
    const double dropped = secondsSince(start);
    std::printf("debug texts: %d\n", texts);
    std::printf("  formatted (baseline) %9.1f ns per text\n", passed / texts * 1e9);
    std::printf("  dropped by level     %9.1f ns per text\n", dropped / texts * 1e9);
    std::printf("  formatted / dropped = %.1f\n", passed / dropped);
    return 0;
}
