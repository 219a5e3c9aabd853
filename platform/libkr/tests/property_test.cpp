// The property service as its callers see it, against a private store in a temporary folder.
#include "kr/property.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Props = std::map<std::string, std::string>;

// Callback for property_list; cookie must point to a Props. The map copies both strings, so List
// can return them after the walk has ended. Being a map it also sorts, so a comparison of two
// Props says nothing about the order in which the service listed the keys.
void Collect(const char *key, const char *value, void *cookie) {
    (*static_cast<Props *>(cookie))[key] = value;
}

// A file that is missing or cannot be opened reads as an empty string, so a test that expects
// empty text cannot tell it from an absent file; those tests ask fs::exists instead.
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes behind the service's back, without its lock, and truncates what was there. The temporary
// stream is closed at the end of the statement, so the text is in the file before the next call
// into the service.
void WriteFile(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Drops the length that property_get returns and relies on the buffer being terminated in every
// outcome, which GetAlwaysLeavesATerminatedValueInTheBuffer checks by itself.
std::string Get(const char *key, const char *def = "") {
    char value[KR_PROPERTY_VALUE_MAX];
    property_get(key, value, def);
    return value;
}

// A status of -1 means that no child was started, so it cannot be mistaken for an exit code or a
// signal.
struct ChildResult {
    int status;       // exit code, or 128 + signal
    std::string err;  // everything the child wrote to standard error
};

// A running child and the read end of the pipe on its standard error. It must be handed to
// FinishChild once, which reaps the process and closes the descriptor; a pid of -1 marks a failed
// start.
struct Child {
    pid_t pid;
    int err_fd;
};

// Starts body in a child process, so that the service's once-per-process report can be seen
// anew. A child still running after 20 s is ended by SIGALRM: a writer that hangs fails the test
// instead of hanging it.
template <class Body>
Child StartChild(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    // Empties the stdio buffers before the fork. Text still pending would be copied into the
    // child, whose own flush of stderr would then put it into the pipe as if the service had
    // written it.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        alarm(20);
        // The body runs on a copy of the test's memory: captured variables can be read, but what
        // it changes is lost. Its results come back only as the exit code, the text on stderr and
        // the files it leaves.
        const int rc = body();
        std::fflush(stderr);
        // _exit skips destructors and exit handlers, so the child neither runs the fixture's
        // TearDown, which would delete the folder under the parent, nor goes on with the remaining
        // tests.
        _exit(rc);
    }
    // The parent has to give up its copy of the write end, or the read loop in FinishChild would
    // never see the end of the file.
    close(fds[1]);
    return {pid, fds[0]};
}

ChildResult FinishChild(Child child) {
    if (child.pid < 0) return {-1, "fork failed"};
    ChildResult result{-1, ""};
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid. A child that wrote more than the pipe holds would
    // otherwise block in its write while the parent blocked waiting for it to exit.
    while ((n = read(child.err_fd, buf, sizeof buf)) > 0) {
        result.err.append(buf, static_cast<size_t>(n));
    }
    close(child.err_fd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // A body that returns 1 gives 1; a child ended by SIGALRM, which is 14 on Linux, gives 128 +
    // 14 = 142.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

template <class Body>
ChildResult InChild(Body body) {
    return FinishChild(StartChild(body));
}

// Whether the child is still running (not yet reaped or ended).
bool Running(const Child &child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Waits until the child waits in the kernel for the flock on path (a "->" line of /proc/locks
// for the file, owned by the child), or has ended. True in the first case.
bool WaitUntilBlockedOnLock(const Child &child, const fs::path &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    while (Running(child)) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            unsigned major = 0, minor = 0;
            unsigned long ino = 0;
            int pid = 0;
            char kind[16] = "";
            // "3: -> FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"
            if (std::sscanf(line.c_str(), "%*d: -> %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major,
                            &minor, &ino) == 5 &&
                std::string(kind) == "FLOCK" && pid == child.pid && major == ::major(st.st_dev) &&
                minor == ::minor(st.st_dev) && ino == st.st_ino) {
                return true;
            }
        }
        usleep(1000);
    }
    return false;
}

// In a child: gives up root, so that file permissions apply as they do to the device's other
// users. False when that is not possible.
bool DropRootIfRoot() {
    if (geteuid() != 0) return true;
    // The order matters: once setuid has succeeded the process may no longer change its groups, so
    // the user is given up last.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

int CountLines(const std::string &text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One byte over a socket with room for one descriptor beside it, as SCM_RIGHTS hands it over.
struct FdMessage {
    explicit FdMessage(char b) : byte(b) {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;

    char byte;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&byte, 1};
    msghdr msg{};
};

bool SendFd(int sock, int fd) {
    FdMessage m('f');
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return sendmsg(sock, &m.msg, 0) == 1;
}

// Takes a descriptor sent by SendFd; it stays open in this process from then on.
bool ReceiveFd(int sock) {
    FdMessage m(0);
    return recvmsg(sock, &m.msg, 0) == 1 && CMSG_FIRSTHDR(&m.msg) != nullptr;
}

// Gives each test its own folder and points the service at a store in it through the environment.
// Children inherit that setting through fork, and tests may change it between two calls, since the
// service is expected to follow the new value at once. The store itself is not created here.
class PropertyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it has to be a writable buffer and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/libkr-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        store_ = dir_ / "store";
        setenv("KR_PROPERTY_STORE", store_.c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a short lock wait or a stale path left
        // here would carry over into the next test.
        unsetenv("KR_PROPERTY_STORE");
        unsetenv("KR_PROPERTY_LOCK_WAIT_MS");
        // With an error code remove_all reports trouble instead of throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Props List(int *rc = nullptr) {
        Props props;
        const int r = property_list(Collect, &props);
        if (rc != nullptr) *rc = r;
        return props;
    }

    fs::path dir_;
    fs::path store_;
};

TEST_F(PropertyTest, MissingStoreIsEmpty) {
    // Starts at a value the test does not accept, so the 0 below must come from property_list.
    int rc = -1;
    EXPECT_TRUE(List(&rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Get("any.key", "fallback"), "fallback");
    EXPECT_FALSE(fs::exists(store_)) << "reading must not create the store";
}

TEST_F(PropertyTest, SetGetListRoundTrip) {
    ASSERT_EQ(property_set("sys.b", "2"), 0);
    ASSERT_EQ(property_set("sys.a", "1"), 0);
    ASSERT_EQ(property_set("sys.c", ""), 0);
    ASSERT_EQ(property_set("sys.a", "one"), 0);
    EXPECT_EQ(Get("sys.a", "d"), "one");
    EXPECT_EQ(Get("sys.c", "d"), "") << "an empty value is set, not absent";
    EXPECT_EQ(Get("sys.none", "d"), "d");
    EXPECT_EQ(List(), (Props{{"sys.a", "one"}, {"sys.b", "2"}, {"sys.c", ""}}));
    // The keys were set in the order b, a, c and a was set twice, yet the file holds one line per
    // key in key order. Later tests compare whole files and depend on this fixed form.
    EXPECT_EQ(ReadFile(store_), "sys.a=one\nsys.b=2\nsys.c=\n");
}

// The limits are inclusive: a key and a value of exactly the greatest length are taken. The next
// test tries one byte more of each.
TEST_F(PropertyTest, LongestKeyAndValueRoundTrip) {
    const std::string key(KR_PROPERTY_KEY_LEN_MAX, 'k');
    const std::string value(KR_PROPERTY_VALUE_LEN_MAX, 'v');
    ASSERT_EQ(property_set(key.c_str(), value.c_str()), 0);
    EXPECT_EQ(Get(key.c_str()), value);
    EXPECT_EQ(List(), (Props{{key, value}}));
}

TEST_F(PropertyTest, RefusesBadKeysAndValuesAndKeepsTheStore) {
    ASSERT_EQ(property_set("keep", "me"), 0);
    const std::string before = ReadFile(store_);
    const std::string long_key(KR_PROPERTY_KEY_LEN_MAX + 1, 'k');
    const std::string long_value(KR_PROPERTY_VALUE_LEN_MAX + 1, 'v');
    struct Case {
        const char *key;
        const char *value;
    };
    const Case cases[] = {
        {"", "v"},          {"a=b", "v"},         {"new\nline", "v"}, {"k", "new\nline"},
        {"k", "tab\there"}, {long_key.c_str(), "v"}, {"k", long_value.c_str()},
        {nullptr, "v"},     {"k", nullptr},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that an EINVAL left by the case before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_NE(property_set(c.key, c.value), 0) << (c.key ? c.key : "(null)");
        EXPECT_EQ(errno, EINVAL);
    }
    // One comparison after the loop covers all the cases, because a refused set that had touched
    // the file would still show here.
    EXPECT_EQ(ReadFile(store_), before);
}

TEST_F(PropertyTest, GetAlwaysLeavesATerminatedValueInTheBuffer) {
    // Eight bytes more than the service may use. They are filled with '#' and must still be '#'
    // after a default of 300 bytes has been cut down to fit.
    char buf[KR_PROPERTY_VALUE_MAX + 8];
    std::memset(buf, '#', sizeof buf);
    const std::string long_default(300, 'd');
    // The result is the length of what was stored, not of what was asked for: 300 bytes of default
    // give 91, with the terminator in the 92nd byte.
    EXPECT_EQ(property_get("unset", buf, long_default.c_str()), KR_PROPERTY_VALUE_LEN_MAX);
    EXPECT_EQ(std::string(buf), std::string(KR_PROPERTY_VALUE_LEN_MAX, 'd'));
    EXPECT_EQ(std::string(buf + KR_PROPERTY_VALUE_MAX, 8), "########") << "wrote past 92 bytes";

    // A null default counts as an empty one. The buffer still holds the d's of the call above, so
    // the zero in buf[0] shows that it was written again.
    EXPECT_EQ(property_get("unset", buf, nullptr), 0);
    EXPECT_EQ(buf[0], '\0');
    // A null key reads as a key that is not set and yields the default; a null buffer or a null
    // callback is an error, -1.
    EXPECT_EQ(property_get(nullptr, buf, "d"), 1);
    EXPECT_STREQ(buf, "d");
    EXPECT_EQ(property_get("k", nullptr, "d"), -1);
    EXPECT_EQ(property_list(nullptr, nullptr), -1);
}

TEST_F(PropertyTest, UnchangedValueDoesNotRewriteTheStore) {
    ASSERT_EQ(property_set("k", "v"), 0);
    struct stat before {}, after {};
    ASSERT_EQ(stat(store_.c_str(), &before), 0);
    ASSERT_EQ(property_set("k", "v"), 0);
    ASSERT_EQ(stat(store_.c_str(), &after), 0);
    // The same inode number means the file was not replaced. An update puts a new file in its
    // place, built while the old one still exists, so the two cannot share a number.
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(property_set("k", "w"), 0);
    ASSERT_EQ(stat(store_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "an update replaces the file as a whole";
}

TEST_F(PropertyTest, LeftoverTemporaryFileOfAKilledWriterIsReplaced) {
    ASSERT_EQ(property_set("a", "1"), 0);
    // What a writer leaves when it dies before it has put its file in place. None of this text may
    // reach the store, and the leftover must not block the next update.
    WriteFile(dir_ / "store.tmp", "half a sto");
    ASSERT_EQ(property_set("b", "2"), 0);
    EXPECT_EQ(ReadFile(store_), "a=1\nb=2\n");
    EXPECT_FALSE(fs::exists(dir_ / "store.tmp"));
}

TEST_F(PropertyTest, SetFailsWhenTheFolderIsMissing) {
    setenv("KR_PROPERTY_STORE", (dir_ / "no-such-dir" / "store").c_str(), 1);
    EXPECT_NE(property_set("a", "1"), 0);
}

// Stores edited by hand: every line that holds a property reads as one, the fault is reported
// once, and the next update keeps the whole original beside the store it writes anew.
TEST_F(PropertyTest, HandEditedStoreReadsWhatItCanAndIsKeptWhenReplaced) {
    struct Case {
        const char *what;
        std::string text;
        Props props;
    };
    const Case cases[] = {
        {"line appended out of order", "b=2\nc=3\na=1\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"duplicate key, the last wins", "a=1\nb=2\na=9\n", {{"a", "9"}, {"b", "2"}}},
        {"CR LF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"no final line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"one line not understood", "a=1\nnot a property\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"nothing understood", "no equals sign\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Empties the whole folder, not just the store: a store.damaged left by the case before
        // would push this case's copy to a numbered name.
        for (const fs::path &p : fs::directory_iterator(dir_)) fs::remove_all(p, ec);
        WriteFile(store_, c.text);

        // The child lists the store and reads every key, several reads in all, and must still
        // report the fault in exactly one line.
        const ChildResult reads = InChild([&] {
            Props listed;
            const int rc = property_list(Collect, &listed);
            bool got = rc == 0 && listed == c.props;
            for (const auto &kv : c.props) got = got && Get(kv.first.c_str(), "dflt") == kv.second;
            return got && Get("unset", "dflt") == "dflt" ? 0 : 1;
        });
        EXPECT_EQ(reads.status, 0) << "what can be read must read";
        EXPECT_EQ(CountLines(reads.err), 1) << reads.err;
        // rfind with position 0 can match only at the start, so this asks whether the report
        // begins with the text. The words inside the parentheses are left open, as they differ
        // from case to case.
        EXPECT_EQ(reads.err.rfind("libkr: property store " + store_.string() +
                                      " is not as the service writes it (",
                                  0),
                  0u)
            << reads.err;
        EXPECT_EQ(ReadFile(store_), c.text) << "reading must not touch the store";

        // A second child, because the once-per-process report must be fresh for the process that
        // does the update.
        const ChildResult set = InChild([] { return property_set("new", "v") == 0 ? 0 : 1; });
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_NE(set.err.find("was kept as " + store_.string() + ".damaged\n"),
                  std::string::npos)
            << set.err;
        Props after = c.props;
        after["new"] = "v";
        EXPECT_EQ(List(), after);
        // std::string compares bytes as unsigned, which is the store's key order as well, so
        // walking the map gives the lines in the order the file must have them.
        std::string regular;
        for (const auto &kv : after) regular += kv.first + "=" + kv.second + "\n";
        EXPECT_EQ(ReadFile(store_), regular);
        EXPECT_EQ(ReadFile(dir_ / "store.damaged"), c.text);
    }
}

TEST_F(PropertyTest, NoKeptCopyIsEverOverwritten) {
    const std::string names[] = {"store.damaged", "store.damaged.1", "store.damaged.2"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "round=" + std::to_string(round) + "\nnot a property\n";
        // Puts a faulty store back over the regular one the last round left, so every round has
        // something to keep. The round number tells the copies apart.
        WriteFile(store_, text);
        const ChildResult set = InChild([] { return property_set("new", "v") == 0 ? 0 : 1; });
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_NE(set.err.find("was kept as " + (dir_ / names[round]).string() + "\n"),
                  std::string::npos)
            << set.err;
    }
    // Checked only after all rounds, so that a later round writing over an earlier copy would be
    // seen.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(ReadFile(dir_ / names[round]),
                  "round=" + std::to_string(round) + "\nnot a property\n");
    }
    // The last update carried over round=2, dropped the line that holds no property and put new
    // before round by key order.
    EXPECT_EQ(ReadFile(store_), "new=v\nround=2\n");
}

// A store that exists but cannot be read must never be replaced: what it holds could not be
// carried over. The child gives up root, so that permissions count.
TEST_F(PropertyTest, UnreadableStoreIsReportedAndNeverReplaced) {
    struct Case {
        const char *what;
        int (*make)(const char *);
    };
    const Case cases[] = {
        {"directory", [](const char *p) { return mkdir(p, 0755); }},
        {"fifo", [](const char *p) { return mkfifo(p, 0644); }},
        {"link loop", [](const char *p) { return symlink(fs::path(p).filename().c_str(), p); }},
        {"no permission",
         [](const char *p) {
             std::ofstream(p) << "secret=1\n";
             return chmod(p, 0);
         }},
    };
    // Anyone may replace files in this folder, so the child could put a new store there even
    // without root. That the store survives is then the service's doing and not that of the
    // folder's permissions.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(store_, ec);
        ASSERT_EQ(c.make(store_.c_str()), 0);
        // lstat looks at the link itself; stat would try to follow the loop and fail.
        struct stat before {};
        ASSERT_EQ(lstat(store_.c_str(), &before), 0);
        const ChildResult r = InChild([] {
            // 77 keeps a failed setup apart from a failed check, here and in the other tests that
            // use it.
            if (!DropRootIfRoot()) return 77;
            const bool empty = Get("a", "d") == "d";
            // The read before it has already reported the fault. The refused set must add no
            // second line, which the line count below checks.
            return empty && property_set("a", "1") != 0 ? 0 : 1;
        });
        ASSERT_NE(r.status, 77) << "cannot give up root";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.rfind("libkr: cannot read property store " + store_.string() + ": ", 0),
                  0u)
            << r.err;
        EXPECT_EQ(CountLines(r.err), 1) << r.err;
        struct stat after {};
        ASSERT_EQ(lstat(store_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the store was replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    // The last case left a regular file of mode 0. It is made readable again to show that its
    // content is intact too.
    EXPECT_EQ(chmod(store_.c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(store_), "secret=1\n");
}

// A write that fails part way (here at a file-size limit) leaves the old store byte for byte.
TEST_F(PropertyTest, FailedWriteLeavesTheOldStore) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(property_set(("key." + std::to_string(i)).c_str(), "some value"), 0);
    }
    const std::string before = ReadFile(store_);
    ASSERT_GT(before.size(), 64u);
    const ChildResult r = InChild([] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
        errno = 0;
        return property_set("key.new", "v") != 0 && errno == EFBIG ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "libkr: cannot write property store " + store_.string() + ": " +
                         store_.string() + ".tmp: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(ReadFile(store_), before);
    EXPECT_FALSE(fs::exists(dir_ / "store.tmp"));
}

// The reader takes stores up to 16 MiB; the writer must never make one it would not take.
TEST_F(PropertyTest, WriteThatWouldPassTheSizeLimitIsRefused) {
    constexpr size_t kLimit = 16u * 1024u * 1024u;
    const std::string value(KR_PROPERTY_VALUE_LEN_MAX, 'v');
    std::string text;
    text.reserve(kLimit);
    char key[16];
    for (int i = 0;; ++i) {
        std::snprintf(key, sizeof key, "k%07d", i);  // lines of 101 bytes
        // A line is 8 bytes of key, '=', 91 of value and a line feed. 166111 such lines make
        // 16777211 bytes, which leaves 5 free: too few for the long property below, but enough for
        // the 4 bytes of "a=1\n" at the end.
        if (text.size() + 101 > kLimit) break;
        text.append(key).append("=").append(value).append("\n");
    }
    WriteFile(store_, text);
    ASSERT_EQ(Get("k0000000"), value);

    const std::string big_key(KR_PROPERTY_KEY_LEN_MAX, 'z');
    const ChildResult r = InChild([&] {
        errno = 0;
        return property_set(big_key.c_str(), value.c_str()) != 0 && errno == EFBIG ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << "a store the reader would refuse was written";
    EXPECT_EQ(r.err, "libkr: property store " + store_.string() +
                         " would grow past 16777216 bytes; " + big_key + " is not set\n");
    // Compared inside EXPECT_TRUE, so that a failure prints the short message and not two texts of
    // 16 MiB.
    EXPECT_TRUE(ReadFile(store_) == text) << "the store changed";
    EXPECT_EQ(Get("k0000000"), value);

    // What still fits is set.
    ASSERT_EQ(property_set("a", "1"), 0);
    EXPECT_EQ(Get("a"), "1");
    EXPECT_EQ(Get("k0000000"), value);
}

// A store path that is a symbolic link names the store it points to: updates reach that file,
// and both names take the same lock.
TEST_F(PropertyTest, SymlinkedStorePathUpdatesTheFileItNames) {
    const fs::path real = dir_ / "real.store";
    fs::create_symlink("hop", store_);           // relative links, through two hops,
    fs::create_symlink(real, dir_ / "hop");      // to a store that does not exist yet
    ASSERT_EQ(property_set("a", "1"), 0);
    EXPECT_TRUE(fs::is_symlink(store_)) << "the link was replaced";
    EXPECT_EQ(ReadFile(real), "a=1\n");
    // The lock is named after the file at the end of the links. Were it named after the path as
    // given, writers through the two names would hold different locks and could overwrite each
    // other's updates.
    EXPECT_TRUE(fs::exists(dir_ / "real.store.lock"));
    EXPECT_FALSE(fs::exists(dir_ / "store.lock"));

    // Writers through either name at once lose nothing.
    constexpr int kProcs = 6;
    constexpr int kKeysEach = 60;
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            // Even children go through the link, odd ones through the real path. The change stays
            // in the child's own environment.
            setenv("KR_PROPERTY_STORE", (p % 2 == 0 ? store_ : real).c_str(), 1);
            int failures = 0;
            for (int i = 0; i < kKeysEach; ++i) {
                const std::string key = "p" + std::to_string(p) + "." + std::to_string(i);
                if (property_set(key.c_str(), "v") != 0) ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(fs::is_symlink(store_));
    // The key set before the fork and 6 * 60 from the children, 361 in all; the same number must
    // be seen through both names.
    EXPECT_EQ(List().size(), static_cast<size_t>(1 + kProcs * kKeysEach));
    setenv("KR_PROPERTY_STORE", real.c_str(), 1);
    EXPECT_EQ(List().size(), static_cast<size_t>(1 + kProcs * kKeysEach));
}

// A writer that finds the lock held waits a bounded time, then fails and says why.
TEST_F(PropertyTest, WriterWaitsABoundedTimeForTheLock) {
    ASSERT_EQ(property_set("a", "1"), 0);
    const std::string before = ReadFile(store_);
    const int held = open((dir_ / "store.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    setenv("KR_PROPERTY_LOCK_WAIT_MS", "200", 1);
    const ChildResult timed_out = InChild([] {
        errno = 0;
        return property_set("b", "2") != 0 && errno == ETIMEDOUT ? 0 : 1;
    });
    EXPECT_EQ(timed_out.status, 0) << timed_out.err;
    EXPECT_EQ(timed_out.err, "libkr: property store " + store_.string() +
                                 " is locked by another writer; gave up after 200 ms\n");
    EXPECT_EQ(ReadFile(store_), before);

    // A lock released within the wait is taken: released only once the writer is seen waiting
    // for it, however slowly the writer got there.
    setenv("KR_PROPERTY_LOCK_WAIT_MS", "10000", 1);
    const Child waiting = StartChild([] { return property_set("b", "2") == 0 ? 0 : 1; });
    EXPECT_TRUE(WaitUntilBlockedOnLock(waiting, dir_ / "store.lock"))
        << "the writer ended without waiting for the lock";
    ASSERT_EQ(flock(held, LOCK_UN), 0);
    const ChildResult taken = FinishChild(waiting);
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(ReadFile(store_), "a=1\nb=2\n");
    close(held);
}

// A writer that gave up on the lock lives on in its process; the wait it left behind must not
// take the lock for good once the other writer lets go: a third writer gets it. The process
// also has a child that shares the open lock file of that wait, as a process forked meanwhile
// does. That child and the third writer are forked before the wait begins and the file is handed
// over a socket: qemu-arm has failed an assertion of its own (qemu_plugin_vcpu_init_hook) in a
// process forked beside the thread that waits in flock.
TEST_F(PropertyTest, WriterThatTimedOutInALongLivedProcessLeavesTheLockFree) {
    ASSERT_EQ(property_set("a", "1"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const Child sharer = StartChild([&] {
        if (!ReceiveFd(sv[1])) return 1;
        if (write(sv[1], "k", 1) != 1) return 1;  // holds the wait's open file from here on
        pause();                                   // until the end of the test
        return 0;
    });
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const Child third = StartChild([&] {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) return 2;
        setenv("KR_PROPERTY_LOCK_WAIT_MS", "5000", 1);
        return property_set("c", "3") == 0 ? 0 : 1;
    });
    close(go[0]);

    const fs::path lock = dir_ / "store.lock";
    const int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    setenv("KR_PROPERTY_LOCK_WAIT_MS", "200", 1);
    errno = 0;
    EXPECT_EQ(property_set("b", "2"), -1);  // in this process, which goes on running
    EXPECT_EQ(errno, ETIMEDOUT);

    // The descriptor of the abandoned wait: the other one open on the lock file.
    int waitFd = -1;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const int fd = std::atoi(e.path().filename().c_str());
        if (fd != held && fs::read_symlink(e.path(), ec) == lock) waitFd = fd;
    }
    ASSERT_GE(waitFd, 0) << "no descriptor of the wait open on " << lock;
    ASSERT_TRUE(SendFd(sv[0], waitFd));
    char byte;
    ASSERT_EQ(read(sv[0], &byte, 1), 1) << "the sharing child did not take the file";

    ASSERT_EQ(flock(held, LOCK_UN), 0);
    close(held);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    const ChildResult thirdDone = FinishChild(third);
    EXPECT_EQ(thirdDone.status, 0) << thirdDone.err;
    setenv("KR_PROPERTY_LOCK_WAIT_MS", "5000", 1);
    EXPECT_EQ(property_set("d", "4"), 0) << "this process's next writer";
    EXPECT_EQ(ReadFile(store_), "a=1\nc=3\nd=4\n");
    kill(sharer.pid, SIGTERM);
    FinishChild(sharer);
    close(sv[0]);
    close(sv[1]);
}

// What stands at "<store>.lock" is only ever a regular file to the writers: anything else fails
// the write at once, however long a writer may wait, and is left as it is.
TEST_F(PropertyTest, LockThatIsNotAFileFailsTheWriteAtOnce) {
    ASSERT_EQ(property_set("a", "1"), 0);
    const fs::path lock = dir_ / "store.lock";
    const std::string notFile = lock.string() + " is not a regular file";
    struct Case {
        const char *what;
        int (*make)(const char *);
        std::string reason;
    };
    const Case cases[] = {
        {"FIFO", [](const char *p) { return mkfifo(p, 0644); }, notFile},
        {"folder", [](const char *p) { return mkdir(p, 0755); },
         lock.string() + ": " + std::strerror(EISDIR)},
        {"character device", [](const char *p) { return mknod(p, S_IFCHR | 0644, makedev(1, 3)); },
         notFile},
    };
    setenv("KR_PROPERTY_LOCK_WAIT_MS", "3600000", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(lock, ec);
        const int made = c.make(lock.c_str());
        const int makeError = errno;
        if (made != 0 && makeError == EPERM && geteuid() != 0) {
            std::printf("skipped '%s': needs root, to make it\n", c.what);
            continue;
        }
        ASSERT_EQ(made, 0) << std::strerror(makeError);
        const ChildResult r = InChild([] { return property_set("b", "2") != 0 ? 0 : 1; });
        EXPECT_EQ(r.status, 0) << (r.status == 128 + SIGALRM ? "hung" : r.err);
        EXPECT_EQ(r.err, "libkr: cannot lock property store " + store_.string() + ": " + c.reason + "\n");
        EXPECT_EQ(ReadFile(store_), "a=1\n");
        EXPECT_FALSE(fs::exists(dir_ / "store.tmp"));
    }
}

// The lock needs no write access to its file: a lock file another user made, or one that is
// read-only, serves every user who may write the folder.
TEST_F(PropertyTest, LockFileThatOthersMadeServesEveryWriter) {
    ASSERT_EQ(property_set("a", "1"), 0);
    // Replacing the store takes write access to the folder, not to the old file. A child that has
    // given up root can therefore update a store that is root's and has mode 0644.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(store_.c_str(), 0644), 0);
    // As root the child below runs as another user; otherwise the lock file is made read-only.
    ASSERT_EQ(chmod((dir_ / "store.lock").c_str(), geteuid() == 0 ? 0644 : 0444), 0);
    const ChildResult r = InChild([] {
        if (!DropRootIfRoot()) return 77;
        return property_set("b", "2") == 0 ? 0 : 1;
    });
    ASSERT_NE(r.status, 77) << "cannot give up root";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(store_), "a=1\nb=2\n");
}

TEST_F(PropertyTest, ConcurrentWritersLoseNothing) {
    constexpr int kProcs = 8;
    constexpr int kKeysEach = 200;
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            int failures = 0;
            for (int i = 0; i < kKeysEach; ++i) {
                // No two writers share a key, so every set must survive. If two writers read the
                // same store and each put back its own version, the keys of the first would be
                // missing from the count below.
                char key[32], value[32];
                std::snprintf(key, sizeof key, "proc%d.key%03d", p, i);
                std::snprintf(value, sizeof value, "%d-%d", p, i);
                if (property_set(key, value) != 0) ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failure";
    }
    int rc = -1;
    const Props props = List(&rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(props.size(), static_cast<size_t>(kProcs * kKeysEach));
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kKeysEach; ++i) {
            char key[32], value[32];
            std::snprintf(key, sizeof key, "proc%d.key%03d", p, i);
            std::snprintf(value, sizeof value, "%d-%d", p, i);
            const auto it = props.find(key);
            ASSERT_NE(it, props.end()) << key << " was lost";
            EXPECT_EQ(it->second, value);
        }
    }
}

TEST_F(PropertyTest, WriterKilledAtAnyMomentLeavesOldOrNewStore) {
    constexpr int kOthers = 50;
    Props expected;
    for (int i = 0; i < kOthers; ++i) {
        const std::string key = "other." + std::to_string(i);
        const std::string value = "value " + std::to_string(i);
        ASSERT_EQ(property_set(key.c_str(), value.c_str()), 0);
        expected[key] = value;
    }
    ASSERT_EQ(property_set("crash.key", "v0"), 0);

    // The child publishes the number of its last completed update here.
    auto *done = static_cast<volatile int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(done, MAP_FAILED);
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    // From no delay at all, where the child may die before its first update, to 20 ms, so that the
    // kill lands at different steps of a write.
    std::uniform_int_distribution<int> delay_us(0, 20000);
    int last = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        *done = last;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Has no end of its own: the child leaves the loop only by a failed set or by the
            // parent's kill.
            for (int i = last + 1;; ++i) {
                const std::string value = "v" + std::to_string(i);
                if (property_set("crash.key", value.c_str()) != 0) _exit(1);
                *done = i;
            }
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        // SIGKILL lets no cleanup run. The next round's child has to get the lock again and cope
        // with any temporary file left here.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: a set failed";

        int rc = -1;
        Props props = List(&rc);
        ASSERT_EQ(rc, 0) << "the store no longer parses";
        // A lost key would give an empty value here, which matches neither of the accepted ones.
        const std::string value = props["crash.key"];
        // The mapping is shared across the fork, so the child's last store into it can still be
        // read after the child is dead.
        const int d = *done;
        // The child may be killed after the store was replaced but before it published the number:
        // with d = 7 the store may hold v7 or already v8. Anything older would be a completed
        // update that was lost.
        EXPECT_TRUE(value == "v" + std::to_string(d) || value == "v" + std::to_string(d + 1))
            << "value " << value << " after update " << d << " completed";
        props.erase("crash.key");
        EXPECT_EQ(props, expected);
        // Taken from the store and not from the counter, which may be one behind. The next round
        // thus starts with both equal, and its child's first set brings a value the store does not
        // have yet.
        last = std::stoi(value.substr(1));
    }
    munmap(const_cast<int *>(done), sizeof(int));
}

}  // namespace
