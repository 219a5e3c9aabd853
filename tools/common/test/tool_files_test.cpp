// The tools' output file: complete or absent, synced before it is renamed into place, removed
// when the run is cut short, and never written over an input or through a link to nowhere.
#include "pending_files.h"
#include "tool_files.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// What the seam saw: each call, in order, and the inode of the file each fsync was given.
struct Seen {
    std::vector<std::string> calls;
    ino_t synced = 0;
    int fsync_error = 0;
    int rename_error = 0;
};
Seen g_seen;

int record_fsync(int fd)
{
    g_seen.calls.push_back("fsync");
    struct stat st;
    if (fstat(fd, &st) == 0)
        g_seen.synced = st.st_ino;
    if (g_seen.fsync_error) {
        errno = g_seen.fsync_error;
        return -1;
    }
    return fsync(fd);
}

int record_rename(const char *from, const char *to)
{
    g_seen.calls.push_back("rename");
    if (g_seen.rename_error) {
        errno = g_seen.rename_error;
        return -1;
    }
    return rename(from, to);
}

const toolfiles::FileCalls kRecorded = {record_fsync, record_rename};

class ToolFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tool_files_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_seen = Seen();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const char *name) const { return dir_ / name; }

    std::set<std::string> listing() const
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        return names;
    }

    // Writes text to target through an Output with the recording seam; the commit's result.
    bool write(const fs::path &target, const std::string &text, std::string &why)
    {
        toolfiles::Output out(kRecorded);
        if (!out.open(target.c_str(), why))
            return false;
        fputs(text.c_str(), out.stream());
        return out.commit(why);
    }

    fs::path dir_;
};

TEST_F(ToolFiles, CommitSyncsTheFileThenRenamesIt)
{
    std::string why;
    ASSERT_TRUE(write(path("out.txt"), "new\n", why)) << why;
    EXPECT_EQ(slurp(path("out.txt")), "new\n");
    EXPECT_EQ(g_seen.calls, (std::vector<std::string>{"fsync", "rename"}));
    struct stat st;
    ASSERT_EQ(stat(path("out.txt").c_str(), &st), 0);
    EXPECT_EQ(g_seen.synced, st.st_ino)
        << "the file synced is not the file renamed into place";
    EXPECT_EQ(listing(), std::set<std::string>{"out.txt"});
}

// A failed sync or rename: commit says why, the earlier file stays whole, no temporary is left.
TEST_F(ToolFiles, FailedSyncOrRenameLeavesTheTargetAsItWas)
{
    struct Case {
        const char *what;
        int fsync_error, rename_error;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"sync", EIO, 0, {"fsync"}},
        {"rename", 0, EXDEV, {"fsync", "rename"}},
    };
    for (const Case &c : cases) {
        spit(path("out.txt"), "old\n");
        g_seen = Seen();
        g_seen.fsync_error = c.fsync_error;
        g_seen.rename_error = c.rename_error;
        std::string why;
        EXPECT_FALSE(write(path("out.txt"), "new\n", why)) << c.what;
        EXPECT_EQ(why, strerror(c.fsync_error ? c.fsync_error : c.rename_error)) << c.what;
        EXPECT_EQ(g_seen.calls, c.calls) << c.what;
        EXPECT_EQ(slurp(path("out.txt")), "old\n") << c.what;
        EXPECT_EQ(listing(), std::set<std::string>{"out.txt"}) << c.what << ": a temporary left";
    }
}

TEST_F(ToolFiles, AnOutputNeverCommittedLeavesNothing)
{
    spit(path("out.txt"), "old\n");
    {
        toolfiles::Output out;
        std::string why;
        ASSERT_TRUE(out.open(path("out.txt").c_str(), why)) << why;
        fputs("half", out.stream());
        fflush(out.stream());
        EXPECT_EQ(listing().size(), 2u) << "no temporary file beside the target";
    }
    EXPECT_EQ(listing(), std::set<std::string>{"out.txt"});
    EXPECT_EQ(slurp(path("out.txt")), "old\n");
}

// A replaced file keeps its permissions, a private one included; a new one is 0644.
TEST_F(ToolFiles, PermissionsOfReplacedAndNewOutputs)
{
    struct Case {
        const char *name;
        int before; // -1: no earlier file
        mode_t after;
    };
    const Case cases[] = {
        {"private.txt", 0600, 0600},
        {"shared.txt", 0664, 0664},
        {"new.txt", -1, 0644},
    };
    for (const Case &c : cases) {
        if (c.before >= 0) {
            spit(path(c.name), "old\n");
            ASSERT_EQ(chmod(path(c.name).c_str(), static_cast<mode_t>(c.before)), 0);
        }
        std::string why;
        ASSERT_TRUE(write(path(c.name), "new\n", why)) << c.name << ": " << why;
        struct stat st;
        ASSERT_EQ(stat(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
    }
}

// A link is followed to the file it names, which is replaced; the link stays. A link that names
// nothing or loops, and an output that is an input under another name, are refused, and nothing
// is written anywhere.
TEST_F(ToolFiles, LinksAndInputsAsOutputs)
{
    spit(path("file.txt"), "old\n");
    fs::create_directory(path("sub"));
    spit(path("sub/real.txt"), "old\n");
    fs::create_symlink("sub/real.txt", path("link.txt"));
    fs::create_symlink("sub/none.txt", path("dangling.txt"));
    fs::create_symlink("loop-b", path("loop-a"));
    fs::create_symlink("loop-a", path("loop-b"));
    fs::create_symlink("sub", path("dirlink"));
    fs::create_hard_link(path("file.txt"), path("hard.txt"));

    std::string why;
    ASSERT_TRUE(write(path("link.txt"), "new\n", why)) << why;
    EXPECT_TRUE(fs::is_symlink(path("link.txt"))) << "the link was replaced by a file";
    EXPECT_EQ(slurp(path("sub/real.txt")), "new\n");
    EXPECT_EQ(fs::directory_iterator(path("sub"))->path().filename(), "real.txt");

    struct Case {
        const char *target;
        std::vector<const char *> inputs;
        std::string why;
    };
    const std::string input = path("file.txt").string();
    const Case cases[] = {
        {"dangling.txt", {}, "a symbolic link to a missing file"},
        {"loop-a", {}, strerror(ELOOP)},
        {"dirlink", {}, "not a regular file (a directory)"},
        {"hard.txt", {input.c_str()}, "the same file as the input " + input},
        {"file.txt", {input.c_str()}, "the same file as the input " + input},
    };
    const auto before = listing();
    for (const Case &c : cases) {
        toolfiles::Output out;
        std::string why;
        EXPECT_FALSE(out.open(path(c.target).c_str(), why, {c.inputs.empty() ? nullptr : c.inputs[0]}))
            << c.target;
        EXPECT_EQ(why, c.why) << c.target;
        EXPECT_EQ(listing(), before) << c.target;
    }
    EXPECT_EQ(slurp(path("file.txt")), "old\n");
    EXPECT_FALSE(fs::exists(path("sub/none.txt")));
}

// Cut short by a signal: the pending output goes, the process ends by that signal.
TEST_F(ToolFiles, SignalsRemoveThePendingOutput)
{
    spit(path("out.txt"), "old\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            toolfiles::remove_pending_on_signals();
            toolfiles::Output out;
            std::string why;
            if (!out.open(path("out.txt").c_str(), why))
                _exit(3);
            fputs("half", out.stream());
            fflush(out.stream());
            raise(sig);
            _exit(4); // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << " " << status;
        EXPECT_EQ(listing(), std::set<std::string>{"out.txt"}) << strsignal(sig);
        EXPECT_EQ(slurp(path("out.txt")), "old\n");
    }
}

} // namespace
