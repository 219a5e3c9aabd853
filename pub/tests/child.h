// Test bodies that must run in a process of their own: ones that may hang (bounded by an alarm)
// and ones that need a private mount namespace for the system's fixed paths.
#ifndef PUB_TESTS_CHILD_H
#define PUB_TESTS_CHILD_H

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// What a child's end says: its exit code, or 128 + the signal that ended it.
inline int childStatus(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body (returning true for success) in a child that SIGALRM ends after seconds. Returns 0,
// 1, 77 when the body asked to be skipped, or 128 + a signal (142 after the alarm).
template <typename Body>
inline int inChild(unsigned seconds, Body body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        bool ok = body();
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    return childStatus(pid);
}

namespace detail {

inline bool writeText(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

} // namespace detail

// Namespaces of the caller's own (CLONE_NEW* flags): directly as root, else inside a user
// namespace in which the caller keeps its own ids.
inline bool unshareOwn(int flags)
{
    if (unshare(flags) == 0)
        return true;
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | flags) != 0)
        return false;
    return detail::writeText("/proc/self/setgroups", "deny") &&
           detail::writeText("/proc/self/uid_map", uid + " " + uid + " 1") &&
           detail::writeText("/proc/self/gid_map", gid + " " + gid + " 1");
}

// Runs body in a child with a private mount namespace and an empty tmpfs of its own on /tmp, so
// that the system's fixed /tmp paths can be used without touching the machine's. Returns as
// inChild, or 77 when no such namespace could be made.
template <typename Body>
inline int inPrivateTmp(unsigned seconds, Body body)
{
    return inChild(seconds, [&] {
        if (!unshareOwn(CLONE_NEWNS) ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=1777") != 0)
            _exit(77);
        return body();
    });
}

#endif
