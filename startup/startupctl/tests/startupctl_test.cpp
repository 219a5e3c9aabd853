/*
 * Checks argument parsing and message sending against real System V queues. The parsing tests call
 * Parse through ParseArgs, which keeps the error text in memory. The sending tests go through
 * RunArgs into Main, so the exit code, the text on stderr and the messages in the queue can be
 * checked together. Queues are private and handed over by --msqid, except where a missing key is
 * the point. Waits are recorded instead of slept, unless a real listener thread has to get its
 * turn.
 */
#include "startupctl.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pub_msg.h"

namespace startupctl {
namespace {

// err holds all that Parse wrote there, so it can be non-empty with kOk too, as with the note
// about an unwatched slot.
struct Parsed {
    int rc;
    Options opts;
    std::string err;
};

// args is taken by value because argv points into its strings, which must live until Parse
// returns. Options keeps the request text in a std::string, so the result does not depend on args
// afterwards.
Parsed ParseArgs(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    Parsed p{};
    char *errText = nullptr;
    size_t errLen = 0;
    FILE *err = open_memstream(&errText, &errLen);
    FILE *out = fopen("/dev/null", "w");
    bool help = false;
    p.rc = Parse(static_cast<int>(argv.size()), argv.data(), &p.opts, out, err, &help);
    // The stream must be closed before errText is read: open_memstream sets the pointer and length
    // only on a flush or close. The buffer then belongs to the caller, hence the free below.
    fclose(err);
    fclose(out);
    p.err = errText;
    free(errText);
    return p;
}

TEST(StartupctlArgs, AcceptsTheTwoCommandsWithTheirOptions) {
    // Covers both spellings of an option value, a separate argument and "=", and options that
    // follow the positional arguments.
    Parsed p = ParseArgs({"heartbeat", "2", "--every", "0.5", "--count=3"});
    ASSERT_EQ(kOk, p.rc) << p.err;
    EXPECT_EQ(Command::Heartbeat, p.opts.command);
    EXPECT_EQ(2, p.opts.slot);
    EXPECT_DOUBLE_EQ(0.5, p.opts.everySeconds);
    EXPECT_EQ(3, p.opts.count);
    EXPECT_FALSE(p.opts.haveKey || p.opts.haveMsqid);

    p = ParseArgs({"heartbeat", "1"});
    ASSERT_EQ(kOk, p.rc);
    EXPECT_EQ(-1, p.opts.count);  // until killed

    // This key is above 0x7fffffff, so it passes only because keys are parsed as unsigned and then
    // cast to key_t.
    p = ParseArgs({"--key", "0xd6f78a1c", "update", "MTD now"});
    ASSERT_EQ(kOk, p.rc) << p.err;
    EXPECT_EQ(Command::Update, p.opts.command);
    EXPECT_EQ("MTD now", p.opts.text);
    EXPECT_EQ(static_cast<key_t>(0xd6f78a1cu), p.opts.key);

    // Without the "--", the text would be rejected as an unknown option.
    p = ParseArgs({"update", "--msqid", "42", "--", "--odd text"});
    ASSERT_EQ(kOk, p.rc) << p.err;
    EXPECT_EQ("--odd text", p.opts.text);
    EXPECT_EQ(42, p.opts.msqid);

    p = ParseArgs({"heartbeat", "4"});  // sent anyway, with a note: useful to test the supervisor
    EXPECT_EQ(kOk, p.rc);
    EXPECT_NE(std::string::npos, p.err.find("slots 1 to 3"));
}

TEST(StartupctlArgs, RejectsBadUsageWithAMessageAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // Several rows reach a check that number conversion alone would miss: strtod accepts "nan",
    // "3x" converts to 3 with a rest left over, and strtoull would wrap "-5" to a huge value
    // instead of failing. In "--every -1" the value is consumed although it starts with a dash, so
    // the complaint is about the range.
    const Case cases[] = {
        {{}, "a command is needed"},
        {{"reboot"}, "unknown command 'reboot'"},
        {{"heartbeat"}, "heartbeat wants exactly one SLOT"},
        {{"heartbeat", "1", "2"}, "heartbeat wants exactly one SLOT"},
        {{"heartbeat", "one"}, "SLOT must be a number, not 'one'"},
        {{"heartbeat", "99999999999"}, "SLOT must be a number"},
        {{"heartbeat", "1", "--every"}, "option --every needs a value"},
        {{"heartbeat", "1", "--every", "-1"}, "--every wants seconds"},
        {{"heartbeat", "1", "--every", "nan"}, "--every wants seconds"},
        {{"heartbeat", "1", "--count", "0"}, "--count wants at least 1 heartbeat"},
        {{"heartbeat", "1", "--count", "3x"}, "--count wants at least 1 heartbeat"},
        {{"heartbeat", "1", "--fast"}, "unknown option '--fast'"},
        {{"update"}, "update wants exactly one TEXT"},
        {{"update", "MTD", "--count", "2"}, "--every and --count belong to heartbeat"},
        {{"update", std::string(MSG_TEXT_SIZE + 1, 'M')}, "TEXT is longer than the 8180 bytes"},
        {{"--key", "-5", "update", "MTD"}, "--key wants a non-zero 32-bit queue key"},
        {{"--key", "0x1ffffffff", "update", "MTD"}, "--key wants a non-zero 32-bit queue key"},
        {{"--key", "1", "--msqid", "2", "update", "MTD"}, "exclude each other"},
    };
    for (const Case &c : cases) {
        Parsed p = ParseArgs(c.args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kUsageError, p.rc);
        EXPECT_NE(std::string::npos, p.err.find(c.message)) << p.err;
        EXPECT_NE(std::string::npos, p.err.find("usage: startupctl")) << p.err;
    }
    // A text of exactly the record's room is fine.
    EXPECT_EQ(kOk, ParseArgs({"update", std::string(MSG_TEXT_SIZE, 'M')}).rc);
}

// A private queue for one test, removed whatever happens.
class PrivateQueue {
public:
    // IPC_PRIVATE makes a new queue at each call, so tests cannot meet in one. On failure id_ is
    // negative, which the tests check before using the queue.
    explicit PrivateQueue(int mode = 0600) : id_(msgget(IPC_PRIVATE, IPC_CREAT | mode)) {}
    ~PrivateQueue() {
        // A System V queue outlives the process that made it, so it has to be removed explicitly.
        if (id_ >= 0) msgctl(id_, IPC_RMID, nullptr);
    }
    int id() const { return id_; }
    // Next message of any type, without waiting; payload size or -1.
    int Take(PubMsg *msg) const {
        // Type 0 takes the oldest message whatever its type. The size returned leaves out mtype: a
        // bare heartbeat counts 8 bytes, its two 32-bit fields.
        return static_cast<int>(msgrcv(id_, msg, MSG_MAXSIZE, 0, IPC_NOWAIT));
    }

private:
    int id_;
};

// Record needs ctx to point to a Sleeps, while Real ignores it. A null pointer therefore fits
// Real, or a run that ends before its first wait.
struct Sleeps {
    std::vector<double> seconds;
    static void Record(double s, void *ctx) { static_cast<Sleeps *>(ctx)->seconds.push_back(s); }
    static void Real(double s, void *) { usleep(static_cast<useconds_t>(s * 1e6)); }
};

// Main skips argv[0], so a program name goes in front; without it the first real argument would be
// lost.
int RunArgs(std::vector<std::string> args, Sleeps *sleeps, SleepFn sleep = Sleeps::Record) {
    args.insert(args.begin(), "startupctl");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    return Main(static_cast<int>(argv.size()), argv.data(), sleep, sleeps);
}

TEST(StartupctlSend, HeartbeatsGoOutCountTimesWithTheIntervalBetween) {
    PrivateQueue q;
    ASSERT_GE(q.id(), 0);
    Sleeps sleeps;
    EXPECT_EQ(kOk, RunArgs({"--msqid", std::to_string(q.id()), "heartbeat", "3", "--every", "2",
                            "--count", "3"},
                           &sleeps));
    // Three heartbeats have two gaps: Run does not sleep after the last one.
    EXPECT_EQ((std::vector<double>{2, 2}), sleeps.seconds);
    PubMsg msg;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(8, q.Take(&msg));
        EXPECT_EQ(MSG_TYPE_HEARTBEAT, msg.mtype);
        EXPECT_EQ(MSG_CLASS_HEARTBEAT, msg.msgClass);
        EXPECT_EQ(3, msg.msgCode);
    }
    EXPECT_EQ(-1, q.Take(&msg));
}

// The supervisor's listener stands blocked in its receive; it takes the request at once.
TEST(StartupctlSend, UpdateSendsTheTextWithoutItsTerminator) {
    PrivateQueue q;
    ASSERT_GE(q.id(), 0);
    PubMsg msg;
    int got = -1;
    std::thread listener([&] {
        // Flag 0 makes this receive block, so either side may come first. Run polls the queue
        // until its last reader changes or its message count is back to what it was before the
        // send.
        got = static_cast<int>(msgrcv(q.id(), &msg, MSG_MAXSIZE, MSG_TYPE_STARTUP, 0));
    });
    // Real waits: the listener may reach its receive only after the request was sent.
    EXPECT_EQ(kOk, RunArgs({"update", "MMC", "--msqid", std::to_string(q.id())}, nullptr,
                           Sleeps::Real));
    listener.join();
    // 8 bytes for the two 32-bit fields plus 3 for "MMC"; a terminator would make it 12.
    ASSERT_EQ(11, got);
    EXPECT_EQ(MSG_TYPE_STARTUP, msg.mtype);
    EXPECT_EQ(MSG_CLASS_STARTUP, msg.msgClass);
    EXPECT_EQ(MSG_STARTUP_UPDATE, msg.msgCode);
    EXPECT_EQ(0, memcmp(msg.msgText, "MMC", 3));
}

TEST(StartupctlSend, MissingQueueIsAnErrorNotASilentSuccess) {
    int gone;
    {
        // The inner scope removes the queue at its end, which leaves an id that was valid a moment
        // ago.
        PrivateQueue q;
        gone = q.id();
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(kQueueError, RunArgs({"--msqid", std::to_string(gone), "update", "MTD"}, nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("no queue with id " + std::to_string(gone))) << err;
}

// A queue that does not take what startupctl sends: one line naming the queue and the reason, and
// exit 1, at once, never a request or heartbeat reported as sent. The queue is filled by shrinking
// its room to one record; "no permission" needs a user who is not the queue's owner.
TEST(StartupctlSend, QueueThatTakesNothingIsAnError) {
    struct Case {
        const char *what;
        std::vector<std::string> args;  // after --msqid ID
        bool full;                      // else: a queue that others may read but not write
        std::string reason;
        // Waits expected in the child: two heartbeats are both tried although the first fails,
        // with one wait between them, while a failed update returns without waiting.
        size_t sleeps;
    };
    const std::vector<Case> cases = {
        {"update, full", {"update", "MMC"}, true, "the queue is full", 0},
        {"heartbeats, full", {"heartbeat", "2", "--count", "2", "--every", "1"}, true,
         "the queue is full", 1},
        {"update, no permission", {"update", "MMC"}, false, strerror(EACCES), 0},
        {"heartbeat, no permission", {"heartbeat", "1", "--count", "1"}, false, strerror(EACCES), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A queue its owner may not write takes another user: root, who can become one.
        if (!c.full && geteuid() != 0) {
            printf("skipped '%s': needs root\n", c.what);
            continue;
        }
        PrivateQueue q(c.full ? 0600 : 0644);
        ASSERT_GE(q.id(), 0);
        if (c.full) {
            struct msqid_ds ds;
            ASSERT_EQ(0, msgctl(q.id(), IPC_STAT, &ds));
            // The 8-byte filler uses up this room, so the next send gets EAGAIN.
            ds.msg_qbytes = 8;  // one heartbeat
            ASSERT_EQ(0, msgctl(q.id(), IPC_SET, &ds));
            PubMsg filler{};
            filler.mtype = 9;
            ASSERT_EQ(0, msgsnd(q.id(), &filler, 8, IPC_NOWAIT));
        }
        std::vector<std::string> args = {"--msqid", std::to_string(q.id())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        // Flushed before the fork so that the child does not inherit pending output and print it
        // again.
        fflush(nullptr);
        // A child process is used because giving up root cannot be undone in the test process, and
        // because the alarm then ends only the child.
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a send that waits for room fails the row
            dup2(fds[1], STDERR_FILENO);
            // The group goes first, since after setuid the process may no longer change it. Status
            // 77 keeps a failed switch apart from a failed expectation.
            if (!c.full && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
            Sleeps sleeps;
            const int rc = RunArgs(args, &sleeps);
            fflush(stderr);
            // The recorded waits exist only in the child's memory, so it compares them itself and
            // reports the verdict as its exit status.
            _exit(rc == kQueueError && sleeps.seconds.size() == c.sleeps ? 0 : 1);
        }
        // The parent's copy of the write end must be closed, or the read loop would never see the
        // end of the stream.
        close(fds[1]);
        std::string err;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_NE(77, WIFEXITED(status) ? WEXITSTATUS(status) : 0) << "cannot give up root";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << err;
        // Only the first line is compared, because the row with two heartbeats prints the message
        // twice.
        EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                  "startupctl: cannot send to the queue with id " + std::to_string(q.id()) + ": " +
                      c.reason + "\n");
        PubMsg msg;
        if (c.full) {
            EXPECT_EQ(8, q.Take(&msg)) << "the filler";
        }
        EXPECT_EQ(-1, q.Take(&msg)) << "something was sent";
    }
}

// Nothing listens: a queue that is missing (never made here), one whose last reader has ended,
// one that nobody takes the request from. One line saying so, exit 1, and no request left in a
// queue for a supervisor started later.
TEST(StartupctlSend, NoSupervisorListeningIsSaidAndLeavesNoRequest) {
    // A key of this test's own, missing: its queue must not exist afterwards either.
    const key_t missing = static_cast<key_t>(0x5c7d0000u | (static_cast<unsigned>(getpid()) & 0xffffu));
    ASSERT_LT(msgget(missing, 0), 0) << "the test's key is taken";
    char key[16];
    snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(missing));

    PrivateQueue unread, orphaned;
    ASSERT_GE(unread.id(), 0);
    ASSERT_GE(orphaned.id(), 0);
    // A reader that took one message and ended.
    PubMsg dummy{};
    dummy.mtype = 5;
    ASSERT_EQ(0, msgsnd(orphaned.id(), &dummy, 8, IPC_NOWAIT));
    // The child's receive records its process id as the queue's last reader, which is what
    // startupctl looks up.
    const pid_t reader = fork();
    if (reader == 0) _exit(msgrcv(orphaned.id(), &dummy, MSG_MAXSIZE, 5, IPC_NOWAIT) == 8 ? 0 : 1);
    int status = 0;
    // The child must be reaped here: a zombie still answers kill with signal 0, so the reader
    // would seem alive.
    ASSERT_EQ(reader, waitpid(reader, &status, 0));
    ASSERT_EQ(0, status);
    const std::string u = std::to_string(unread.id()), o = std::to_string(orphaned.id());

    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string first;
        const PrivateQueue *queue;  // must be empty afterwards
    };
    // Withdrawing the request makes this process the last reader of unread, and it is alive, so a
    // second update row on that queue would succeed. orphaned can serve two rows because a receive
    // that finds nothing leaves the last reader unchanged.
    const std::vector<Case> cases = {
        {"update, no queue", {"--key", key, "update", "MTD"},
         "no supervisor is listening: there is no queue with key " + std::string(key), nullptr},
        {"heartbeat, no queue", {"--key", key, "heartbeat", "1", "--count", "1"},
         "no supervisor is listening: there is no queue with key " + std::string(key), nullptr},
        {"update, never read", {"--msqid", u, "update", "MTD"},
         "no supervisor is listening on the queue with id " + u +
             ": the request was not taken within 10 s and is withdrawn",
         &unread},
        {"update, reader gone", {"--msqid", o, "update", "MTD"},
         "no supervisor is listening on the queue with id " + o + ": its last reader, process " +
             std::to_string(reader) + ", is gone",
         &orphaned},
        {"heartbeat, reader gone", {"--msqid", o, "heartbeat", "2", "--count", "1"},
         "no supervisor is listening on the queue with id " + o + ": its last reader, process " +
             std::to_string(reader) + ", is gone",
         &orphaned},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Recorded waits return at once, so the 10 s limits pass without real delay.
        Sleeps sleeps;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kQueueError, RunArgs(c.args, &sleeps));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("startupctl: " + c.first, err.substr(0, err.find('\n')));
        EXPECT_LT(msgget(missing, 0), 0) << "startupctl made the queue";
        if (c.queue != nullptr) {
            PubMsg msg;
            EXPECT_EQ(-1, c.queue->Take(&msg)) << "a request was left in the queue";
        }
    }
    // Failed EXPECTs do not end the test, so this still runs and removes a queue made by mistake,
    // which would otherwise trip a later run with the same key.
    const int made = msgget(missing, 0);
    if (made >= 0) msgctl(made, IPC_RMID, nullptr);
}

}  // namespace
}  // namespace startupctl
