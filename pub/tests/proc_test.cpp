// The process runner with real children through /bin/sh -c.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pub_proc.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Runs real shell commands through the process runner and checks their output, their wait status
// and the handling of bad arguments. Files that commands write go into a TempDir, which is deleted
// with its contents at the end of the test, and are read back with readFile(). Streams are read to
// their end with readAll() before Pub_pclose collects the child's status. One test starts this
// program again under a small descriptor limit, because the runner's table of children is sized
// only once per process.
class TempDir {
public:
    TempDir() { mkdtemp(path_); }
    ~TempDir()
    {
        // Uses the C library's own system(), so clearing up does not depend on the runner under
        // test.
        std::string cmd = std::string("rm -r ") + path_;
        std::system(cmd.c_str());
    }
    // A copy would delete the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const { return std::string(path_) + "/" + name; }

private:
    char path_[32] = "/tmp/pub_proc_XXXXXX";
};

// Reads until end of file, which on a pipe comes only when all writing ends are closed; it
// therefore waits for the command to finish its output.
std::string readAll(FILE *stream)
{
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0)
        out.append(buf, n);
    return out;
}

std::string readFile(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    // A text no command here writes, so a file that was never made differs from an empty one.
    if (f == nullptr)
        return "<missing>";
    std::string out = readAll(f);
    std::fclose(f);
    return out;
}

} // namespace

TEST(PubProc, OpenMaxIsTheSystemsLimitAndStaysCached)
{
    // sysconf returns -1 when there is no fixed limit, and 1024 is then the expected value. The
    // second call must give the same answer from the stored one.
    errno = 0;
    long limit = sysconf(_SC_OPEN_MAX);
    int want = limit >= 0 ? static_cast<int>(limit) : 1024;
    EXPECT_EQ(want, Pub_openMax());
    EXPECT_EQ(want, Pub_openMax());
}

TEST(PubProc, PopenReadsTheCommandsOutput)
{
    FILE *stream = Pub_popen("echo one; echo two >&2; echo three", "r");
    ASSERT_NE(nullptr, stream);
    // "two" went to the command's stderr, which is not part of the stream.
    EXPECT_EQ("one\nthree\n", readAll(stream));
    int status = Pub_pclose(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(PubProc, PopenWritesToTheCommandsInput)
{
    TempDir dir;
    std::string out = dir.file("out");
    FILE *stream = Pub_popen(("cat > " + out + "; exit 3").c_str(), "w");
    ASSERT_NE(nullptr, stream);
    std::fputs("to the child\n", stream);
    // Closing must flush the text and end cat's input before it waits for the child, or both would
    // wait for each other. When it returns the file is complete. The child's exit code of 3 comes
    // back inside a wait status.
    int status = Pub_pclose(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_EQ("to the child\n", readFile(out));
}

TEST(PubProc, ChildrenDoNotHoldTheParentsOtherPipes)
{
    FILE *first = Pub_popen("cat > /dev/null", "w");
    ASSERT_NE(nullptr, first);
    // If a later child held this descriptor too, closing the first stream would not end cat's
    // input and its Pub_pclose would hang.
    const int firstFd = fileno(first);
    // The second command lists its own descriptors; the first stream's end must not be there.
    FILE *second = Pub_popen("ls /proc/$$/fd", "r");
    ASSERT_NE(nullptr, second);
    // The line feeds on both sides make the search match whole lines, so descriptor 5 is not found
    // in 15; the one added in front covers the first line.
    std::string listed = "\n" + readAll(second);
    EXPECT_EQ(std::string::npos, listed.find("\n" + std::to_string(firstFd) + "\n")) << listed;
    EXPECT_EQ(0, Pub_pclose(second));
    EXPECT_EQ(0, Pub_pclose(first));
}

// The shell itself starts, so Pub_popen succeeds and the failure appears only in the status as
// 127. Pub_runShell hands that status on, while Pub_system returns 0 all the same.
TEST(PubProc, CommandThatCannotRunExitsWith127)
{
    FILE *stream = Pub_popen("/nonexistent/pub-proc-test 2>/dev/null", "r");
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ("", readAll(stream));
    int status = Pub_pclose(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(127, WEXITSTATUS(status));

    status = Pub_runShell("/nonexistent/pub-proc-test 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(127, WEXITSTATUS(status));

    CaptureStdout();
    EXPECT_EQ(0, Pub_system("/nonexistent/pub-proc-test 2>/dev/null"));
    EXPECT_EQ("", GetCapturedStdout());
}

TEST(PubProc, PopenRefusesAnyOtherType)
{
    for (const char *type : {"", "rw", "r+", "x", "R"}) {
        SCOPED_TRACE(type);
        // Cleared so that an EINVAL left by the previous type cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(nullptr, Pub_popen("true", type));
        EXPECT_EQ(EINVAL, errno);
    }
    errno = 0;
    EXPECT_EQ(nullptr, Pub_popen("true", nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST(PubProc, PcloseRefusesAForeignStreamAndLeavesItOpen)
{
    // The table exists once any stream was opened.
    FILE *own = Pub_popen("true", "r");
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(0, Pub_pclose(own));

    FILE *foreign = std::fopen("/dev/null", "r");
    ASSERT_NE(nullptr, foreign);
    EXPECT_EQ(-1, Pub_pclose(foreign));
    // F_GETFD fails on a closed descriptor, so this shows that the refused call left the stream
    // alone.
    EXPECT_NE(-1, fcntl(fileno(foreign), F_GETFD));
    EXPECT_EQ(0, std::fclose(foreign));
    EXPECT_EQ(-1, Pub_pclose(nullptr));
}

// The table is sized by the descriptor limit when first used; a limit raised later hands out
// descriptors past its end, which neither Pub_popen nor Pub_pclose may index. The table of this
// process is long made, so the case runs again in a fresh copy of this program that starts
// under a small limit.
TEST(PubProc, DescriptorsBeyondTheChildTableAreRefused)
{
    constexpr int kSmallLimit = 64;
    // The variable tells the two runs apart: without it this is the parent, which starts the copy
    // and judges its exit code; with it this is the copy, which goes on to the real checks below.
    if (std::getenv("PUB_PROC_SMALL_TABLE") == nullptr) {
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit small{};
            getrlimit(RLIMIT_NOFILE, &small);
            // Only the soft limit is lowered. The hard limit stays, so the copy can raise its own
            // again without privilege.
            small.rlim_cur = kSmallLimit;
            setrlimit(RLIMIT_NOFILE, &small);
            setenv("PUB_PROC_SMALL_TABLE", "1", 1);
            const char *filter = "--gtest_filter=PubProc.DescriptorsBeyondTheChildTableAreRefused";
            char self[PATH_MAX] = {};
            // readlink adds no NUL; the zeroed array and the byte held back supply it.
            if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
                _exit(77);
            execl(self, self, filter, static_cast<char *>(nullptr));
            // A device build under user-mode emulation runs again only through the emulator.
            execlp("qemu-arm", "qemu-arm", self, filter, static_cast<char *>(nullptr));
            _exit(77);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "this program cannot run itself again here";
        EXPECT_EQ(0, WEXITSTATUS(status));
        return;
    }

    // The first use makes the table while the limit is still 64, so it covers descriptors 0 to 63.
    FILE *own = Pub_popen("true", "r");
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(0, Pub_pclose(own));
    ASSERT_EQ(kSmallLimit, Pub_openMax());

    rlimit raised{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &raised));
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    ASSERT_GT(raised.rlim_cur, static_cast<rlim_t>(kSmallLimit + 4));

    // Occupy every descriptor the table covers, so that new ones lie past it.
    std::vector<int> filler;
    int fd;
    // open hands out the lowest free number, so the first descriptor at or above 64 means that 0
    // to 63 are all taken.
    while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < kSmallLimit)
        filler.push_back(fd);
    ASSERT_GE(fd, kSmallLimit);
    filler.push_back(fd);

    errno = 0;
    EXPECT_EQ(nullptr, Pub_popen("true", "r"));
    // The pipe's descriptors now lie beyond the table, and Pub_popen reports that as if the
    // process had run out of descriptors.
    EXPECT_EQ(EMFILE, errno);

    // Wraps the first descriptor past the table; Pub_pclose must refuse it by its number before
    // looking up a child.
    FILE *beyond = fdopen(fd, "r");
    ASSERT_NE(nullptr, beyond);
    EXPECT_EQ(-1, Pub_pclose(beyond));
}

TEST(PubProc, SystemRunsTheCommandAndHidesItsStatus)
{
    TempDir dir;
    std::string marker = dir.file("ran");
    EXPECT_EQ(0, Pub_system(("echo yes > " + marker + "; exit 5").c_str()));
    EXPECT_EQ("yes\n", readFile(marker));

    int status = Pub_runShell("exit 5");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(5, WEXITSTATUS(status));

    // The two treat a null command differently: Pub_system calls it an error, while Pub_runShell
    // answers 1.
    EXPECT_EQ(-1, Pub_system(nullptr));
    EXPECT_EQ(1, Pub_runShell(nullptr));
}

// Each piece read replaces the one before, so the last stays. With size 4 the long line is read as
// "abc", "def" and "gh\n". Size 1 leaves room for the NUL only, so any output empties the buffer,
// while a command without output leaves it untouched. The call returns 0 in all these cases.
TEST(PubProc, CmdLastLineKeepsTheLastLine)
{
    struct Case {
        const char *cmd;
        int bufSize;
        const char *want;
    };
    const Case cases[] = {
        {"printf 'first\\nsecond\\n'", 64, "second\n"},
        {"printf 'first\\nno line feed'", 64, "no line feed"},
        {"true", 64, "untouched"},
        // Pieces of bufSize - 1 characters: the last piece of a long line is what stays.
        {"printf 'abcdefgh\\n'", 4, "gh\n"},
        {"printf 'abc'", 1, ""},
        {"true", 1, "untouched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        char buf[64] = "untouched";
        EXPECT_EQ(0, Pub_cmdLastLine(c.cmd, c.bufSize, buf));
        EXPECT_STREQ(c.want, buf);
    }
}

TEST(PubProc, CmdLastLineRefusesMissingArguments)
{
    char buf[8] = "kept";
    EXPECT_EQ(-1, Pub_cmdLastLine(nullptr, sizeof buf, buf));
    EXPECT_EQ(-1, Pub_cmdLastLine("true", 0, buf));
    EXPECT_EQ(-1, Pub_cmdLastLine("true", -1, buf));
    EXPECT_EQ(-1, Pub_cmdLastLine("true", sizeof buf, nullptr));
    // The refusals must come before anything is written, so the caller's text is still whole.
    EXPECT_STREQ("kept", buf);
}
