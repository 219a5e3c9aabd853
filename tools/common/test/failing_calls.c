/* Preloaded into a tool under test to make the calls that put its outputs in place fail, as a
 * failing disk would, where no file system here fails them on demand:
 *   FAIL_FSYNC=1          fsync and fdatasync fail with EIO (after syncing);
 *   FAIL_CLOSE_HIDDEN=1   close of a file whose name starts with '.' (a temporary output)
 *                         closes it and reports EIO, as a write error surfacing at close does;
 *   FAIL_RENAME_TO=NAME   the first rename onto a path whose last component is NAME fails with
 *                         EIO (a later one, putting an earlier file back, works);
 *   FAIL_LINK=1           link fails with EPERM, as on a file system without hard links;
 *   FSYNC_WAITS=1         fsync waits for a signal for ever, so that a test can interrupt the
 *                         tool at a known point with its outputs pending.
 * Every call made is counted in the file FAILING_CALLS_LOG names, one line per call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *call)
{
    const char *log = getenv("FAILING_CALLS_LOG");
    if (!log || !*log)
        return;
    int (*real_open)(const char *, int, ...) = dlsym(RTLD_NEXT, "open");
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s\n", call);
    ssize_t ignored = write(fd, line, (size_t)n);
    (void)ignored;
    int (*real_close)(int) = dlsym(RTLD_NEXT, "close");
    real_close(fd);
}

static int failing(const char *name)
{
    const char *v = getenv(name);
    return v && *v;
}

static const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int fsync(int fd)
{
    int (*real)(int) = dlsym(RTLD_NEXT, "fsync");
    note("fsync");
    if (failing("FSYNC_WAITS"))
        for (;;)
            pause();
    int rc = real(fd);
    if (rc == 0 && failing("FAIL_FSYNC")) {
        errno = EIO;
        return -1;
    }
    return rc;
}

int fdatasync(int fd)
{
    int (*real)(int) = dlsym(RTLD_NEXT, "fdatasync");
    note("fdatasync");
    int rc = real(fd);
    if (rc == 0 && failing("FAIL_FSYNC")) {
        errno = EIO;
        return -1;
    }
    return rc;
}

int close(int fd)
{
    int (*real)(int) = dlsym(RTLD_NEXT, "close");
    int hidden = 0;
    if (failing("FAIL_CLOSE_HIDDEN")) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            hidden = target[0] == '/' && last_component(target)[0] == '.';
        }
    }
    int rc = real(fd);
    if (rc == 0 && hidden) {
        note("close failed");
        errno = EIO;
        return -1;
    }
    return rc;
}

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = dlsym(RTLD_NEXT, "rename");
    static int failed;
    const char *name = getenv("FAIL_RENAME_TO");
    note("rename");
    if (!failed && name && *name && strcmp(last_component(to), name) == 0) {
        failed = 1;
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

int link(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = dlsym(RTLD_NEXT, "link");
    note("link");
    if (failing("FAIL_LINK")) {
        errno = EPERM;
        return -1;
    }
    return real(from, to);
}
