// Everything the supervisor asks of the board, behind one narrow interface.
//
// The production binding (SystemBoard) makes the plain call each step names: Pub_system, the C
// library's system/popen/fread/fgets/pclose, the watchdog device through open/ioctl, file access,
// sysinfo, the clock, the queues and the thread wrapper. Unit tests stand in a recording board so
// that the watchdog loop, the listener and the upgrade can be driven pass by pass without ever
// running a command of the real machine.
#ifndef STARTUP_BOARD_H
#define STARTUP_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "pub_msg.h"
#include "pub_thr.h"

namespace startup {

class Board {
public:
    virtual ~Board() = default;

    // Clock and sleeps.
    virtual int SleepMs(uint32_t ms) = 0;       // Pub_timeSleepMs
    virtual unsigned SleepS(unsigned s) = 0;    // sleep
    virtual time_t Now() = 0;                   // time
    virtual int SetTime(const struct timeval *tv) = 0; // settimeofday

    // Commands.
    virtual int PubSystem(const char *cmd) = 0; // Pub_system
    virtual int Shell(const char *cmd) = 0;     // the platform's system
    virtual FILE *PipeOpen(const char *cmd, const char *mode) = 0;            // popen
    virtual size_t PipeRead(void *buf, size_t size, size_t n, FILE *f) = 0;  // fread
    virtual char *PipeGets(char *buf, int size, FILE *f) = 0;                // fgets
    virtual int PipeClose(FILE *f) = 0;                                      // pclose

    // Files and devices.
    virtual int Access(const char *path, int mode) = 0;
    virtual int Open(const char *path, int flags, mode_t mode) = 0;
    virtual off_t Seek(int fd, off_t offset, int whence) = 0;
    virtual ssize_t Read(int fd, void *buf, size_t n) = 0;
    virtual ssize_t Write(int fd, const void *buf, size_t n) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual int SysInfo(struct sysinfo *info) = 0;
    virtual int StatFs(const char *path, struct statfs *out) = 0;  // statfs
    // fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE): the bytes read as zeros afterwards
    // and a file in RAM gives the whole pages of the range back.
    virtual int PunchHole(int fd, off_t offset, off_t length) = 0;
    // The names in a folder (no "." or ".."), in no set order; -1 when it cannot be read, with
    // errno ENOENT only when nothing is at the name (not even a link that leads nowhere).
    virtual int ListDir(const char *path, std::vector<std::string> &names) = 0;
    virtual int Unlink(const char *path) = 0;

    // Memory of the handle and of a package read whole.
    virtual void *Alloc(size_t n) = 0;
    virtual void Free(void *p) = 0;

    // Queues and threads.
    virtual int MsgCreat(int *msqid, key_t key) = 0;
    virtual int MsgRecv(int msqid, long type, PubMsg *buf, int *received, int flags) = 0;
    virtual int ThrCreate(pthread_t *thread, PubThrBody body, unsigned priority, size_t stack,
                          void *arg) = 0;
};

// The board the program runs on.
Board &SystemBoard();

}  // namespace startup

#endif
