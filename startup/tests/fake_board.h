// A recording stand-in for the board: every command, feed, sleep and clock change goes into
// `events` in order, files live below a private temporary folder, the queue is a list in memory.
// Nothing here runs a command or touches a device of this machine.
#ifndef STARTUP_FAKE_BOARD_H
#define STARTUP_FAKE_BOARD_H

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board.h"

namespace startup::test {

class FakeBoard : public Board {
public:
    FakeBoard();
    ~FakeBoard() override;

    // --- what happened ---
    // "pub:CMD" (Pub_system), "sh:CMD" (system), "pipe:CMD" (popen), "feed", "timeout:N",
    // "sleep_ms:N", "sleep_s:N", "settime:SECONDS", "msgcreat:KEY", "thread:PRIORITY:STACK".
    std::vector<std::string> events;
    std::vector<std::string> Filter(const std::string &prefix) const;  // events with that prefix
    int Count(const std::string &event) const;
    int sleepsMs = 0;  // number of SleepMs calls so far

    // --- files below the private root ---
    std::string HostPath(const std::string &boardPath) const { return root_ + boardPath; }
    void PutFile(const std::string &boardPath, const std::string &bytes);
    bool HasFile(const std::string &boardPath) const;
    std::string ReadFile(const std::string &boardPath) const;
    void RemoveFile(const std::string &boardPath);
    std::set<std::string> unreadable;           // Access(R_OK) fails even though present
    std::set<std::string> openFails;            // Open fails
    std::map<std::string, long> writeLimit;     // Write stores at most this many bytes

    // --- scripted answers ---
    time_t now = 1600000000;  // 2020-09-13
    int setTimeResult = 0;
    std::map<std::string, std::string> pipeOutput;  // command -> what it prints
    std::set<std::string> pipeFails;                // popen fails
    bool sysinfoOk = true;
    struct sysinfo info {};
    // statfs answers by board path; a path not listed fails. /tmp and /mnt/mmc/upgrade start
    // roomy, on a disk.
    std::map<std::string, struct statfs> fs;
    // The sysfs attributes of the flash targets start as the board's: mtd4 256 KiB, mtd7 4 MiB,
    // mtd8 8 MiB, ubi0_1 and ubi0_2 196 and 131 blocks of 129024 bytes.
    void SetSysfs(const std::string &attr, const std::string &text) { PutFile(attr, text); }
    // What a flash partition's node (a file put at its board path) answers to MEMGETINFO, and
    // the offsets of the blocks that MEMGETBADBLOCK says are bad. A node not listed answers
    // neither.
    struct MtdNode {
        uint32_t size, erasesize;
        std::set<uint64_t> bad;
    };
    std::map<std::string, MtdNode> mtdNodes;
    // Allocations fail above what the board could hold.
    std::function<bool(size_t)> allocFails = [](size_t n) { return n > (256u << 20); };
    std::map<key_t, std::pair<int, int>> msgCreat;  // key -> (result, id); default (0, 7)
    std::deque<int> thrResults;                     // results of ThrCreate in turn; default 0
    std::vector<std::pair<PubThrBody, void *>> threads;

    // The queue: messages in arrival order, selected by type as the kernel does.
    struct Queued {
        long mtype;
        std::string payload;  // the bytes after mtype
    };
    std::deque<Queued> queue;
    void Enqueue(long mtype, int32_t msgClass, int32_t msgCode, const std::string &text = "");
    void EnqueueRaw(long mtype, const std::string &payload) { queue.push_back({mtype, payload}); }

    // Called after every sleep has been recorded, and when a receive finds no message.
    std::function<void()> onSleep = [] {};
    std::function<void()> onRecvEmpty = [] {};

    // --- Board ---
    int SleepMs(uint32_t ms) override;
    unsigned SleepS(unsigned s) override;
    time_t Now() override { return now; }
    int SetTime(const struct timeval *tv) override;
    int PubSystem(const char *cmd) override;
    int Shell(const char *cmd) override;
    FILE *PipeOpen(const char *cmd, const char *mode) override;
    size_t PipeRead(void *buf, size_t size, size_t n, FILE *f) override;
    char *PipeGets(char *buf, int size, FILE *f) override;
    int PipeClose(FILE *f) override;
    int Access(const char *path, int mode) override;
    int Open(const char *path, int flags, mode_t mode) override;
    off_t Seek(int fd, off_t offset, int whence) override;
    ssize_t Read(int fd, void *buf, size_t n) override;
    ssize_t Write(int fd, const void *buf, size_t n) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void *arg) override;
    int SysInfo(struct sysinfo *out) override;
    int StatFs(const char *path, struct statfs *out) override;
    int PunchHole(int fd, off_t offset, off_t length) override;  // event "punch:OFFSET:LENGTH"
    int ListDir(const char *path, std::vector<std::string> &names) override;
    int Unlink(const char *path) override;  // event "unlink:PATH"
    std::set<std::string> unlinkFails;      // Unlink fails
    void *Alloc(size_t n) override;
    void Free(void *p) override;
    int MsgCreat(int *msqid, key_t key) override;
    int MsgRecv(int msqid, long type, PubMsg *buf, int *received, int flags) override;
    int ThrCreate(pthread_t *thread, PubThrBody body, unsigned priority, size_t stack,
                  void *arg) override;

    std::map<std::string, int> modes;  // board path -> mode bits of files Open created

private:
    std::string root_;
    std::map<int, std::string> fdPaths_;
};

// Everything printed on standard output while `body` runs.
std::string CaptureOutput(const std::function<void()> &body);

}  // namespace startup::test

#endif
