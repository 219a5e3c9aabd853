/*
 * The timing helper of bench/toolbox.sh.
 *
 *   toolbox_pairs RUNS A... -- B...   runs A and B in turn (A, B, A, B, ...) RUNS times each,
 *                                     their output to /dev/null, and prints one line per pair:
 *                                     "A_us B_us A_peak_kib B_peak_kib"
 *   toolbox_pairs rewrite SRC DEST    the durable rewrite done by hand: SRC's bytes to
 *                                     DEST.tmp, fsync, rename over DEST, fsync of the folder
 *
 * In a command, @N in a word is replaced by the number of the run (0, 1, ...), so that each run
 * of setprop writes a new value. Times are wall-clock from fork to the end of wait4, peaks the
 * child's ru_maxrss; nothing of the shell is in either.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what)
{
    fprintf(stderr, "toolbox_pairs: %s: %s\n", what, strerror(errno));
    exit(1);
}

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Runs argv with @N replaced by run; returns its time and sets *peak_kib. */
static long long run_one(char **argv, int argc, int run, long *peak_kib)
{
    char number[16];
    snprintf(number, sizeof number, "%d", run);
    char **args = calloc((size_t)argc + 1, sizeof *args);
    if (!args)
        die("calloc");
    for (int i = 0; i < argc; ++i) {
        const char *at = strstr(argv[i], "@N");
        args[i] = argv[i];
        if (at && asprintf(&args[i], "%.*s%s%s", (int)(at - argv[i]), argv[i], number, at + 2) < 0)
            die("asprintf");
    }
    const long long t0 = now_us();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            _exit(126);
        execvp(args[0], args);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        die("wait4");
    const long long t1 = now_us();
    for (int i = 0; i < argc; ++i)
        if (args[i] != argv[i])
            free(args[i]);
    free(args);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "toolbox_pairs: %s failed (status 0x%x)\n", argv[0], status);
        exit(1);
    }
    *peak_kib = usage.ru_maxrss;
    return t1 - t0;
}

static int rewrite(const char *src, const char *dest)
{
    const int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        die(src);
    struct stat st;
    if (fstat(in, &st) != 0)
        die(src);
    char *data = malloc((size_t)st.st_size + 1);
    if (!data)
        die("malloc");
    size_t used = 0;
    for (;;) {
        const ssize_t n = read(in, data + used, (size_t)st.st_size + 1 - used);
        if (n < 0)
            die(src);
        if (n == 0 || (used += (size_t)n) > (size_t)st.st_size)
            break;
    }
    close(in);

    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", dest);
    const int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        die(tmp);
    for (size_t done = 0; done < used;) {
        const ssize_t n = write(out, data + done, used - done);
        if (n < 0)
            die(tmp);
        done += (size_t)n;
    }
    if (fsync(out) != 0 || close(out) != 0)
        die(tmp);
    if (rename(tmp, dest) != 0)
        die(dest);
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", dest);
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = '\0';
    const int d = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0)
        die("folder");
    close(d);
    free(data);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "rewrite") == 0)
        return rewrite(argv[2], argv[3]);
    if (argc < 5)
        goto usage;
    const int runs = atoi(argv[1]);
    int split = 0;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            split = i;
            break;
        }
    }
    if (runs <= 0 || split <= 2 || split == argc - 1)
        goto usage;
    char **a = argv + 2, **b = argv + split + 1;
    const int na = split - 2, nb = argc - split - 1;
    for (int run = 0; run < runs; ++run) {
        long pa, pb;
        const long long ta = run_one(a, na, run, &pa);
        const long long tb = run_one(b, nb, run, &pb);
        printf("%lld %lld %ld %ld\n", ta, tb, pa, pb);
    }
    return 0;
usage:
    fprintf(stderr, "usage: toolbox_pairs RUNS A... -- B... | toolbox_pairs rewrite SRC DEST\n");
    return 2;
}
