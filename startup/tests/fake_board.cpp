/*
 * Answers the Board calls of the code under test from scripted values, an in-memory message queue
 * and real files below a temporary folder, and records commands, sleeps and watchdog requests in
 * `events`. File calls go to the host with root_ put before the path, while scripted sets and maps
 * such as openFails, mtdNodes and fs are looked up by the plain board path. Open remembers the
 * board path of a descriptor in fdPaths_, and Write and Ioctl look it up there to choose their
 * answer. The hooks onSleep and onRecvEmpty run inside the calls, so a test can change state or
 * end a loop midway.
 */
#include "fake_board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "watchdog.h"

namespace startup::test {

FakeBoard::FakeBoard() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/startup-fakeboard-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    root_ = dir;
    for (const char *d : {"/dev", "/tmp", "/mnt/mmc/upgrade", "/mnt/update", "/vendor"})
        std::filesystem::create_directories(root_ + d);
    PutFile("/dev/watchdog", "");
    info.mem_unit = 1;
    info.totalram = 64u << 20;
    info.freeram = 32u << 20;
    info.bufferram = 1u << 20;
    struct statfs tmp{};
    tmp.f_type = 0xEF53;  // on a disk: free RAM does not bound it (tests that need it set tmpfs)
    tmp.f_bsize = 4096;
    tmp.f_blocks = 16384;
    tmp.f_bavail = tmp.f_bfree = 16000;
    fs["/tmp"] = tmp;
    fs["/mnt/mmc/upgrade"] = tmp;
    // Sizes are decimal bytes with a newline: mtd4 gets 256 << 10, written as "262144\n".
    for (auto [mtd, size] : {std::pair{4, 256 << 10}, {7, 4 << 20}, {8, 8 << 20}})
        SetSysfs("/sys/class/mtd/mtd" + std::to_string(mtd) + "/size", std::to_string(size) + "\n");
    // The volume's capacity is the product of the two attributes: 196 blocks of 129024 bytes make
    // 25288704 bytes for ubi0_1.
    for (auto [vol, blocks] : {std::pair{1, 196}, {2, 131}}) {
        std::string dir = "/sys/class/ubi/ubi0_" + std::to_string(vol);
        SetSysfs(dir + "/reserved_ebs", std::to_string(blocks) + "\n");
        SetSysfs(dir + "/usable_eb_size", "129024\n");
    }
}

FakeBoard::~FakeBoard() {
    // Closes what the code under test left open; Close has already erased its own entries, so no
    // descriptor is closed twice.
    for (auto &[fd, path] : fdPaths_) ::close(fd);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);  // only the folder made above
}

std::vector<std::string> FakeBoard::Filter(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const auto &e : events)
        if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
}

int FakeBoard::Count(const std::string &event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

void FakeBoard::PutFile(const std::string &boardPath, const std::string &bytes) {
    std::filesystem::path p = HostPath(boardPath);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

bool FakeBoard::HasFile(const std::string &boardPath) const {
    return std::filesystem::exists(HostPath(boardPath));
}

// A missing file reads as an empty string, just like an empty one; HasFile tells them apart.
std::string FakeBoard::ReadFile(const std::string &boardPath) const {
    std::ifstream in(HostPath(boardPath), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void FakeBoard::RemoveFile(const std::string &boardPath) {
    std::filesystem::remove(HostPath(boardPath));
}

// The payload is the two 4-byte words in host byte order, then the text without a terminator: "ab"
// gives 10 bytes.
void FakeBoard::Enqueue(long mtype, int32_t msgClass, int32_t msgCode, const std::string &text) {
    std::string payload(8, '\0');
    memcpy(&payload[0], &msgClass, 4);
    memcpy(&payload[4], &msgCode, 4);
    queue.push_back({mtype, payload + text});
}

int FakeBoard::SleepMs(uint32_t ms) {
    events.push_back("sleep_ms:" + std::to_string(ms));
    // Counted before the hook runs, so a hook testing sleepsMs == 3 acts during the third sleep.
    ++sleepsMs;
    onSleep();
    return 0;
}

unsigned FakeBoard::SleepS(unsigned s) {
    events.push_back("sleep_s:" + std::to_string(s));
    onSleep();
    return 0;
}

int FakeBoard::SetTime(const struct timeval *tv) {
    events.push_back("settime:" + std::to_string(static_cast<long long>(tv->tv_sec)));
    return setTimeResult;
}

int FakeBoard::PubSystem(const char *cmd) {
    events.push_back(std::string("pub:") + cmd);
    return 0;
}

int FakeBoard::Shell(const char *cmd) {
    events.push_back(std::string("sh:") + cmd);
    return 0;
}

FILE *FakeBoard::PipeOpen(const char *cmd, const char *mode) {
    events.push_back(std::string("pipe:") + cmd);
    // The attempt is already in `events` here, so a failing command is recorded too.
    if (strcmp(mode, "r") != 0 || pipeFails.count(cmd) != 0) {
        errno = EMFILE;
        return nullptr;
    }
    FILE *f = tmpfile();
    if (f == nullptr) abort();
    // A command without scripted output gets an empty entry, so its reader meets end of file at
    // once.
    const std::string &out = pipeOutput[cmd];
    fwrite(out.data(), 1, out.size(), f);
    rewind(f);
    return f;
}

size_t FakeBoard::PipeRead(void *buf, size_t size, size_t n, FILE *f) {
    return fread(buf, size, n, f);
}

char *FakeBoard::PipeGets(char *buf, int size, FILE *f) { return fgets(buf, size, f); }

// There is no child process, so a successful fclose's 0 stands for a command that exited with
// status 0.
int FakeBoard::PipeClose(FILE *f) { return fclose(f); }

int FakeBoard::ListDir(const char *path, std::vector<std::string> &names) {
    std::error_code ec;
    std::filesystem::directory_iterator it(HostPath(path), ec);
    if (ec) {
        errno = ec.value();
        std::error_code lec;
        // A link whose target is missing also gives ENOENT. symlink_status does not follow the
        // link, so it finds the link itself, and the error becomes ENOTDIR; ENOENT is left to mean
        // that nothing is there.
        if (errno == ENOENT && std::filesystem::symlink_status(HostPath(path), lec).type() !=
                                   std::filesystem::file_type::not_found)
            errno = ENOTDIR;
        return -1;
    }
    names.clear();
    for (const auto &e : it) names.push_back(e.path().filename().string());
    return 0;
}

int FakeBoard::Unlink(const char *path) {
    // Recorded before the scripted failure, so counting these events counts attempts, not
    // removals.
    events.push_back(std::string("unlink:") + path);
    if (unlinkFails.count(path) != 0) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(HostPath(path).c_str());
}

int FakeBoard::Access(const char *path, int mode) {
    // Tests run as root, who may read anything: readability is what `unreadable` says.
    if ((mode & R_OK) != 0 && unreadable.count(path) != 0) {
        errno = EACCES;
        return -1;
    }
    // The host is asked for existence alone; write and execute permission in `mode` are not
    // modelled.
    return ::access(HostPath(path).c_str(), F_OK);
}

int FakeBoard::Open(const char *path, int flags, mode_t mode) {
    if (openFails.count(path) != 0) {
        errno = EACCES;
        return -1;
    }
    int fd = ::open(HostPath(path).c_str(), flags, mode);
    if (fd >= 0) {
        fdPaths_[fd] = path;
        // Keeps the mode as requested, before the host's umask changes it, and also when the file
        // already existed.
        if ((flags & O_CREAT) != 0) modes[path] = mode;
    }
    return fd;
}

off_t FakeBoard::Seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

ssize_t FakeBoard::Read(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }

ssize_t FakeBoard::Write(int fd, const void *buf, size_t n) {
    auto it = writeLimit.find(fdPaths_[fd]);
    // The limit holds per call, not for the file: with a limit of 10, a write of 100 bytes stores
    // 10 and returns 10, and the next call may store 10 more.
    if (it != writeLimit.end()) n = std::min<size_t>(n, static_cast<size_t>(it->second));
    return ::write(fd, buf, n);
}

int FakeBoard::Close(int fd) {
    fdPaths_.erase(fd);
    return ::close(fd);
}

int FakeBoard::Ioctl(int fd, unsigned long request, void *arg) {
    auto node = mtdNodes.find(fdPaths_[fd]);
    if (node != mtdNodes.end() && request == MEMGETINFO) {
        auto *info = static_cast<struct mtd_info_user *>(arg);
        *info = {};
        info->type = MTD_NANDFLASH;
        info->size = node->second.size;
        info->erasesize = node->second.erasesize;
        return 0;
    }
    // The offset must equal a listed one exactly; an offset inside a bad block but past its start
    // counts as good.
    if (node != mtdNodes.end() && request == MEMGETBADBLOCK)
        return node->second.bad.count(static_cast<uint64_t>(*static_cast<loff_t *>(arg))) ? 1 : 0;
    // Other requests on a flash node end up here as well and get ENOTTY, like those on plain
    // files.
    if (fdPaths_[fd] != kWatchdogDevice) {
        errno = ENOTTY;
        return -1;
    }
    if (request == kWdiocKeepAlive) events.push_back("feed");
    else if (request == kWdiocSetTimeout)
        events.push_back("timeout:" + std::to_string(*static_cast<int *>(arg)));
    else events.push_back("ioctl:" + std::to_string(request));
    return 0;
}

int FakeBoard::SysInfo(struct sysinfo *out) {
    if (!sysinfoOk) {
        errno = EFAULT;
        return -1;
    }
    *out = info;
    return 0;
}

int FakeBoard::StatFs(const char *path, struct statfs *out) {
    auto it = fs.find(path);
    if (it == fs.end()) {
        errno = ENOENT;
        return -1;
    }
    *out = it->second;
    return 0;
}

int FakeBoard::PunchHole(int fd, off_t offset, off_t length) {
    events.push_back("punch:" + std::to_string(static_cast<long long>(offset)) + ":" +
                     std::to_string(static_cast<long long>(length)));
    // Really frees the range in the host file: it then reads as zeros while the file keeps its
    // length.
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

void *FakeBoard::Alloc(size_t n) { return allocFails(n) ? nullptr : malloc(n); }

void FakeBoard::Free(void *p) { free(p); }

int FakeBoard::MsgCreat(int *msqid, key_t key) {
    char text[32];
    snprintf(text, sizeof text, "msgcreat:0x%x", static_cast<unsigned>(key));
    events.push_back(text);
    auto it = msgCreat.find(key);
    auto [rc, id] = it == msgCreat.end() ? std::pair<int, int>{0, 7} : it->second;
    *msqid = rc == 0 ? id : -1;
    return rc;
}

int FakeBoard::MsgRecv(int, long type, PubMsg *buf, int *received, int) {
    // Takes the oldest message of exactly this type and skips others, which keep their place in
    // the queue.
    auto it = std::find_if(queue.begin(), queue.end(),
                           [type](const Queued &q) { return q.mtype == type; });
    // An oversized message is not removed, so it fails every later receive of its type until a
    // test clears it.
    if (it == queue.end() || it->payload.size() > MSG_MAXSIZE) {
        *received = -1;
        errno = it == queue.end() ? ENOMSG : E2BIG;
        if (it == queue.end()) onRecvEmpty();
        return -1;
    }
    buf->mtype = it->mtype;
    // Bytes of the buffer past the payload stay as they were; *received is what tells the caller
    // where the text ends.
    memcpy(reinterpret_cast<char *>(buf) + sizeof(long), it->payload.data(), it->payload.size());
    *received = static_cast<int>(it->payload.size());
    queue.erase(it);
    return 0;
}

int FakeBoard::ThrCreate(pthread_t *thread, PubThrBody body, unsigned priority, size_t stack,
                         void *arg) {
    events.push_back("thread:" + std::to_string(priority) + ":" + std::to_string(stack));
    int rc = 0;
    // Each call uses up one scripted result. The body is not run here: a success stores it in
    // `threads` for the test to call, and the handle is its position counted from 1.
    if (!thrResults.empty()) {
        rc = thrResults.front();
        thrResults.pop_front();
    }
    if (rc == 0) {
        threads.emplace_back(body, arg);
        *thread = static_cast<pthread_t>(threads.size());
    }
    return rc;
}

std::string CaptureOutput(const std::function<void()> &body) {
    // Google Test allows one stdout capture at a time, so `body` must not call CaptureOutput
    // itself.
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace startup::test
