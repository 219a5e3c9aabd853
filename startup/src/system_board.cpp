// The board the program runs on: each operation is the plain call of the device.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "board.h"
#include "pub_proc.h"
#include "pub_time.h"

namespace startup {
namespace {

// Passes each Board operation straight to one C library, Pub_ or MSG_ call and hands the result
// back unchanged, so callers see raw return values and errno. ListDir is the exception: it walks a
// whole folder and may rewrite errno. The class has no data members, so the single instance from
// SystemBoard adds no shared state of its own between the threads.
class RealBoard final : public Board {
public:
    int SleepMs(uint32_t ms) override { return Pub_timeSleepMs(ms); }
    // A signal can end the sleep early; the result is then the number of seconds left.
    unsigned SleepS(unsigned s) override { return ::sleep(s); }
    time_t Now() override { return ::time(nullptr); }
    int SetTime(const struct timeval *tv) override { return ::settimeofday(tv, nullptr); }

    int PubSystem(const char *cmd) override { return Pub_system(cmd); }
    int Shell(const char *cmd) override { return ::system(cmd); }
    FILE *PipeOpen(const char *cmd, const char *mode) override { return ::popen(cmd, mode); }
    size_t PipeRead(void *buf, size_t size, size_t n, FILE *f) override {
        return ::fread(buf, size, n, f);
    }
    char *PipeGets(char *buf, int size, FILE *f) override { return ::fgets(buf, size, f); }
    int PipeClose(FILE *f) override { return ::pclose(f); }

    int Access(const char *path, int mode) override { return ::access(path, mode); }
    int Open(const char *path, int flags, mode_t mode) override {
        return ::open(path, flags, mode);
    }
    off_t Seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    ssize_t Read(int fd, void *buf, size_t n) override { return ::read(fd, buf, n); }
    // May write fewer bytes than asked and does not retry, so the caller has to compare the count,
    // as WritePart does.
    ssize_t Write(int fd, const void *buf, size_t n) override { return ::write(fd, buf, n); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void *arg) override {
        return ::ioctl(fd, request, arg);
    }
    int SysInfo(struct sysinfo *info) override { return ::sysinfo(info); }
    int StatFs(const char *path, struct statfs *out) override { return ::statfs(path, out); }
    int PunchHole(int fd, off_t offset, off_t length) override {
        // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. The file length stays, so
        // later parts of a package keep their offsets while it is still being read.
        return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
    }

    int ListDir(const char *path, std::vector<std::string> &names) override {
        DIR *dir = ::opendir(path);
        if (dir == nullptr) {
            // ENOENT means nothing at all is there: a link that leads nowhere is something.
            struct stat st;
            // opendir follows links and lstat does not: for a dangling link opendir gives ENOENT
            // but lstat returns 0, so errno becomes ENOTDIR. With nothing at the name, lstat fails
            // too and errno stays ENOENT.
            if (errno == ENOENT && ::lstat(path, &st) == 0) errno = ENOTDIR;
            return -1;
        }
        // Cleared only after the folder has opened, so a -1 return leaves the caller's list as it
        // was.
        names.clear();
        while (const struct dirent *e = ::readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        ::closedir(dir);
        return 0;
    }
    int Unlink(const char *path) override { return ::unlink(path); }

    void *Alloc(size_t n) override { return ::malloc(n); }
    void Free(void *p) override { ::free(p); }

    int MsgCreat(int *msqid, key_t key) override { return MSG_Creat(msqid, key); }
    int MsgRecv(int msqid, long type, PubMsg *buf, int *received, int flags) override {
        return MSG_Recv(msqid, type, buf, received, flags);
    }
    int ThrCreate(pthread_t *thread, PubThrBody body, unsigned priority, size_t stack,
                  void *arg) override {
        return Pub_thrCreate(thread, body, priority, stack, arg);
    }
};

}  // namespace

Board &SystemBoard() {
    // Built on the first call, which C++ makes safe even when threads arrive together.
    static RealBoard board;
    return board;
}

}  // namespace startup
