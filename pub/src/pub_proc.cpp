// Shell commands in vforked children: the parent's memory is never copied, which matters on a
// board whose services hold most of its RAM. A vforked child shares the parent's memory until it
// execs, so it only closes or duplicates descriptors before running the shell.
#include "pub_proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kOpenMaxFallback = 1024; // used when the system states no fixed limit
constexpr int kExecFailed = 127;        // the shell's own code for a command that cannot run

int g_openMax = 0;

// Child table: the process id behind every descriptor that is the parent's end of a pipe made
// by Pub_popen, indexed by that descriptor.
pid_t *g_childPids = nullptr;
int g_childCount = 0;

[[noreturn]] void execShell(const char *cmd)
{
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
    _exit(kExecFailed);
}

int waitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

bool inTable(int fd) { return g_childPids != nullptr && fd >= 0 && fd < g_childCount; }

} // namespace

extern "C" int Pub_openMax(void)
{
    if (g_openMax != 0)
        return g_openMax;
    errno = 0;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit >= 0) {
        g_openMax = static_cast<int>(limit);
    } else if (errno == 0) {
        g_openMax = kOpenMaxFallback;
    } else {
        g_openMax = static_cast<int>(limit);
        std::fputs("sysconf error for _SC_OPEN_MAX", stdout);
    }
    return g_openMax;
}

extern "C" FILE *Pub_popen(const char *cmd, const char *type)
{
    if (type == nullptr || (type[0] != 'r' && type[0] != 'w') || type[1] != '\0') {
        errno = EINVAL;
        return nullptr;
    }
    const bool reading = type[0] == 'r';

    if (g_childPids == nullptr) {
        int count = Pub_openMax();
        if (count <= 0)
            return nullptr;
        g_childPids = static_cast<pid_t *>(std::calloc(static_cast<size_t>(count), sizeof(pid_t)));
        if (g_childPids == nullptr)
            return nullptr;
        g_childCount = count;
    }

    int fds[2];
    if (pipe(fds) < 0)
        return nullptr;
    // The limit can be raised after the table was sized; a descriptor the table cannot hold
    // would make the stream unclosable, so refuse before any child exists.
    if (fds[0] >= g_childCount || fds[1] >= g_childCount) {
        close(fds[0]);
        close(fds[1]);
        errno = EMFILE;
        return nullptr;
    }
    const int parentEnd = reading ? fds[0] : fds[1];
    const int childEnd = reading ? fds[1] : fds[0];
    const int childStd = reading ? STDOUT_FILENO : STDIN_FILENO;

    pid_t pid = vfork();
    if (pid < 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return nullptr;
    }
    if (pid == 0) {
        close(parentEnd);
        if (childEnd != childStd) {
            dup2(childEnd, childStd);
            close(childEnd);
        }
        // The parent's other streams stay with the parent: a child holding a write end
        // would keep another command from ever seeing its end of input.
        for (int fd = 0; fd < g_childCount; ++fd) {
            if (g_childPids[fd] > 0)
                close(fd);
        }
        execShell(cmd);
    }

    close(childEnd);
    FILE *stream = fdopen(parentEnd, type);
    if (stream == nullptr) {
        int saved = errno;
        close(parentEnd);
        waitChild(pid);
        errno = saved;
        return nullptr;
    }
    g_childPids[parentEnd] = pid;
    return stream;
}

extern "C" int Pub_pclose(FILE *stream)
{
    if (stream == nullptr)
        return -1;
    const int fd = fileno(stream);
    if (!inTable(fd) || g_childPids[fd] <= 0)
        return -1;
    const pid_t pid = g_childPids[fd];
    g_childPids[fd] = 0;
    if (std::fclose(stream) == EOF)
        return -1;
    return waitChild(pid);
}

extern "C" int Pub_runShell(const char *cmd)
{
    if (cmd == nullptr)
        return 1;
    pid_t pid = vfork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        execShell(cmd);
    return waitChild(pid);
}

extern "C" int Pub_system(const char *cmd)
{
    if (cmd == nullptr)
        return -1;
    if (Pub_runShell(cmd) == -1)
        std::printf("[SYSTEM] system error!,%s,%s\n", cmd, std::strerror(errno));
    return 0;
}

extern "C" int Pub_cmdLastLine(const char *cmd, int bufSize, char *buf)
{
    if (buf == nullptr || cmd == nullptr || bufSize <= 0)
        return -1;
    FILE *pipe = popen(cmd, "r");
    if (pipe == nullptr) {
        std::printf("[SYSTEM] popen failed: %s\n", cmd);
        return -1;
    }
    if (bufSize == 1) {
        // fgets with room for the NUL alone reads nothing and never reaches the end: drain the
        // output instead; the last piece that fits is the empty text.
        bool printed = false;
        while (std::fgetc(pipe) != EOF)
            printed = true;
        if (printed)
            buf[0] = '\0';
    } else {
        while (std::fgets(buf, bufSize, pipe) != nullptr) {
        }
    }
    if (pclose(pipe) == -1) {
        std::puts("[SYSTEM] pclose error!!!");
        return -1;
    }
    return 0;
}
