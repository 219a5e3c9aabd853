// The program's command line: the real toolbox, run under its three names, by path, by link and
// with the "@" forms, against a private property store.
#include "kr/property.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What one finished child left: its exit code, or 128 plus the signal number when a signal ended
// it, and the full text of both output streams.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so comparing contents alone does not tell
// a missing file from an empty one.
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ToolboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a modifiable array.
        char tmpl[] = "/tmp/toolbox-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "bin");
        // "foo" is the name of no tool; it serves the unknown-name cases and shows that "@" works
        // under such a name.
        for (const char *name : {"toolbox", "getprop", "setprop", "foo"}) {
            fs::create_symlink(TOOLBOX_PROGRAM, dir_ / "bin" / name);
        }
        setenv("KR_PROPERTY_STORE", (dir_ / "store").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KR_PROPERTY_STORE");
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Link(const char *name) const { return (dir_ / "bin" / name).string(); }

    // Runs the file at exe with the given argument vector, argument 0 included; prefix, when
    // given, is a program that runs it, and file_limit a file-size limit of the child.
    Result Run(const std::string &exe, const std::vector<std::string> &args,
               const std::vector<std::string> &prefix = {},
               rlim_t file_limit = RLIM_INFINITY) const {
        // Both files are truncated by the next run, so their text is copied into the Result before
        // Run returns.
        const fs::path out = dir_ / "stdout";
        const fs::path err = dir_ / "stderr";
        std::vector<std::string> command;
        // An empty TOOLBOX_EMULATOR means the program runs directly. Otherwise the emulator is the
        // program executed, and "-0" carries the argument 0 that the tool shall see: {"getprop",
        // "a"} becomes emulator -0 getprop exe a.
        const std::string emulator = TOOLBOX_EMULATOR;
        if (!emulator.empty()) {
            command = {emulator, "-0", args.empty() ? "" : args[0], exe};
            command.insert(command.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
        } else {
            command = args;
        }
        std::string file = emulator.empty() ? exe : emulator;
        // The prefix program starts whatever its arguments name, so the command must begin with a
        // path it can execute. Without an emulator this replaces args[0] by exe, and a chosen
        // argument 0 is lost; prefixed runs therefore pass a link whose own name selects the tool.
        // In that case args must not be empty, as command[0] is written.
        if (!prefix.empty()) {
            if (emulator.empty()) command[0] = exe;
            else command[0] = emulator;
            command.insert(command.begin(), prefix.begin(), prefix.end());
            file = prefix[0];
        }
        // These pointers borrow the strings in command, which must stay unchanged until the exec.
        // The closing null is what ends the vector for execvp.
        std::vector<char *> argv;
        for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            // Set after the output files are opened, but it binds writes to them as well, so a
            // limit must leave room for the expected messages. Soft and hard limit are the same,
            // so an unprivileged child cannot raise it again.
            const rlimit limit{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            // The pending alarm survives the exec, and its default action then ends the tool with
            // SIGALRM, which Run reports as 128 + 14 = 142.
            alarm(30);  // a program that hangs fails its case instead of the whole run
            execvp(file.c_str(), argv.data());
            // Reached when the exec failed. _exit skips the exit handlers and stream buffers
            // copied from the test process; 127 is the shell's status for a command not found.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(out),
                ReadFile(err)};
    }
    // Runs the program itself under argument 0 name, as a shell would with exec -a.
    Result RunAs(const std::string &name, const std::vector<std::string> &args,
                 const std::vector<std::string> &prefix = {},
                 rlim_t file_limit = RLIM_INFINITY) const {
        // The file executed is the same for each name, so without a prefix the choice of tool
        // rests on argument 0 alone.
        std::vector<std::string> v{name};
        v.insert(v.end(), args.begin(), args.end());
        return Run(TOOLBOX_PROGRAM, v, prefix, file_limit);
    }

    // What the test folder holds, but for the output files of Run.
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name != "stdout" && name != "stderr") names.insert(name);
        }
        return names;
    }

    fs::path dir_;
};

// Compares both streams in full, so an unexpected warning on standard error fails a case even when
// its status and output are right.
void ExpectResult(const Result &r, int status, const std::string &out, const std::string &err,
                  const std::string &what) {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
}

const char kListing[] = "[a.b]: [2]\n[a]: [1]\n[z]: [last]\n";
const char kUsage[] = "usage: setprop <key> <value>\n";

TEST_F(ToolboxTest, CommandLines) {
    ASSERT_EQ(property_set("a", "1"), 0);
    ASSERT_EQ(property_set("a.b", "2"), 0);
    ASSERT_EQ(property_set("z", "last"), 0);
    // Taken after the three properties are set, so the comparison at the end covers just what the
    // command lines did.
    const std::string store_before = ReadFile(dir_ / "store");

    // argv includes argument 0. A status of 255 is the dispatcher's -1 cut to the eight bits an
    // exit status keeps.
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // Listing: sorted by the whole line, so "[a.b]" ('.' < ']') comes before "[a]".
        {{"getprop"}, 0, kListing, ""},
        {{"/usr/local/sbin/getprop"}, 0, kListing, ""},
        {{"getprop", "a"}, 0, "1\n", ""},
        {{"getprop", "unset"}, 0, "\n", ""},
        {{"getprop", "unset", "DEF"}, 0, "DEF\n", ""},
        {{"getprop", "unset", "DEF", "more", "args"}, 0, "DEF\n", ""},
        {{"getprop", "a", "DEF"}, 0, "1\n", ""},
        {{"setprop"}, 1, "", kUsage},
        {{"setprop", "k"}, 1, "", kUsage},
        {{"setprop", "k", "v", "w"}, 1, "", kUsage},
        {{"toolbox"}, 0, "Toolbox!\n", ""},
        {{"toolbox", "toolbox"}, 0, "Toolbox!\n", ""},
        {{"toolbox", "getprop", "a"}, 0, "1\n", ""},
        {{"toolbox", "setprop", "k"}, 1, "", kUsage},
        {{"toolbox", "nosuch"}, 255, "nosuch: no such tool\n", ""},
        // A first argument "@"NAME shifts before anything else: toolbox @getprop lists.
        {{"toolbox", "@getprop"}, 0, kListing, ""},
        // ...but after the toolbox tool's own shift only the new argument 1 is examined.
        {{"foo", "@toolbox", "@getprop"}, 255, "@getprop: no such tool\n", ""},
        {{"toolbox", "toolbox", "@getprop", "a"}, 0, "1\n", ""},
        {{"foo", "@getprop", "a"}, 0, "1\n", ""},
        {{"foo", "@nosuch", "x"}, 255, "@nosuch: no such tool\n", ""},
        {{"foo", "@"}, 255, "@: no such tool\n", ""},
        {{"foo", "@/bin/getprop"}, 255, "@/bin/getprop: no such tool\n", ""},
        {{"foo"}, 255, "foo: no such tool\n", ""},
        {{"/some/dir/foo", "a"}, 255, "/some/dir/foo: no such tool\n", ""},
        {{"GETPROP"}, 255, "GETPROP: no such tool\n", ""},
        {{"getprop/"}, 255, "getprop/: no such tool\n", ""},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &a : c.argv) what += "'" + a + "' ";
        // RunAs takes argument 0 separately from the rest, so the row is split here; each row
        // therefore needs at least one element.
        const std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
        ExpectResult(RunAs(c.argv[0], args), c.status, c.out, c.err, what);
    }
    EXPECT_EQ(ReadFile(dir_ / "store"), store_before) << "no case above may change the store";
}

// Here the executed file and argument 0 are both the full link path, so the tool is found from the
// part after the last slash. The order counts: the last line reads the "b" that the setprop link
// stored two steps before.
TEST_F(ToolboxTest, RunsByLinkName) {
    ASSERT_EQ(property_set("a", "1"), 0);
    ExpectResult(Run(Link("getprop"), {Link("getprop"), "a"}), 0, "1\n", "", "getprop link");
    ExpectResult(Run(Link("toolbox"), {Link("toolbox")}), 0, "Toolbox!\n", "", "toolbox link");
    ExpectResult(Run(Link("setprop"), {Link("setprop"), "b", "2"}), 0, "", "", "setprop link");
    ExpectResult(Run(Link("foo"), {Link("foo")}), 255, Link("foo") + ": no such tool\n", "",
                 "foo link");
    ExpectResult(Run(Link("foo"), {Link("foo"), "@getprop", "b"}), 0, "2\n", "", "foo @getprop");
}

// The steps build on one another. Nothing has been stored at the first listing, so it prints no
// line at all. "sys.k" is set twice, and the final listing must show it once with the second
// value.
TEST_F(ToolboxTest, SetpropStoresWhatGetpropReads) {
    ExpectResult(RunAs("getprop", {}), 0, "", "", "empty store lists nothing");
    ExpectResult(RunAs("setprop", {"sys.k", "hello world"}), 0, "", "", "setprop");
    ExpectResult(RunAs("foo", {"@setprop", "sys.at", "x"}), 0, "", "", "@setprop");
    ExpectResult(RunAs("toolbox", {"setprop", "sys.k", "again"}), 0, "", "", "toolbox setprop");
    ExpectResult(RunAs("getprop", {"sys.k"}), 0, "again\n", "", "read back");
    ExpectResult(RunAs("getprop", {}), 0, "[sys.at]: [x]\n[sys.k]: [again]\n", "", "listing");
}

TEST_F(ToolboxTest, SetpropReportsRefusals) {
    // One character beyond the longest value the property service accepts.
    const std::string too_long(KR_PROPERTY_VALUE_LEN_MAX + 1, 'v');
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"bad=key", "v"}, {"", "v"}, {"k", too_long}, {"k", "two\nlines"}}) {
        // The label is the key, which is empty for the second row and "k" for the last two.
        ExpectResult(RunAs("setprop", args), 1, "", "could not set property\n", args[0]);
    }
    // No successful write comes first in this test, so a store file here could come only from a
    // refused call.
    EXPECT_FALSE(fs::exists(dir_ / "store"));
}

TEST_F(ToolboxTest, SetpropGivesUpOnALockHeldTooLong) {
    ASSERT_EQ(property_set("a", "1"), 0);
    const fs::path lock = dir_ / "store.lock";
    // There is no O_CREAT: the open relies on the property_set above having left the lock file
    // behind. O_CLOEXEC drops the descriptor in the child at exec, so the child does not keep a
    // share of this lock.
    const int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock locks belong to the open file description, so the tool's own open of the same file
    // conflicts with this one.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The child inherits this wait of 100 ms, and the expected message repeats the number.
    setenv("KR_PROPERTY_LOCK_WAIT_MS", "100", 1);
    const Result r = RunAs("setprop", {"b", "2"});
    unsetenv("KR_PROPERTY_LOCK_WAIT_MS");
    // Closing the last descriptor releases the lock; it happens after the child has ended, so the
    // lock is held for the child's whole run.
    close(held);
    ExpectResult(r, 1, "",
                 "libkr: property store " + (dir_ / "store").string() +
                     " is locked by another writer; gave up after 100 ms\ncould not set property\n",
                 "held lock");
    EXPECT_EQ(ReadFile(dir_ / "store"), "a=1\n");
}

// What the tools meet instead of a store they can use: each is said in one line that names the
// path and the reason, at once (a FIFO must not block), setprop fails with 1, getprop still ends
// with 0 and its default, and nothing is left behind or replaced.
TEST_F(ToolboxTest, HostileStoresAreReportedAtOnceAndLeaveNothing) {
    const fs::path store = dir_ / "store";
    const fs::path lock = dir_ / "store.lock";
    const std::string s = store.string();
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);  // nobody may pass through, not read the store
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                                "--regid=nogroup", "--clear-groups"};
    struct Case {
        const char *what;
        std::function<int()> make;  // puts the hostile thing in place
        std::string reason;         // the line both tools say ("" for getprop: none)
        bool get_reads_it;          // getprop meets it too (the store, not the lock)
        std::vector<std::string> prefix;
    };
    int sock = -1;
    const std::vector<Case> cases = {
        {"FIFO", [&] { return mkfifo(s.c_str(), 0644); },
         "libkr: cannot read property store " + s + ": not a regular file", true, {}},
        {"folder", [&] { return mkdir(s.c_str(), 0755); },
         "libkr: cannot read property store " + s + ": not a regular file", true, {}},
        {"character device", [&] { return mknod(s.c_str(), S_IFCHR | 0644, makedev(1, 3)); },
         "libkr: cannot read property store " + s + ": not a regular file", true, {}},
        {"socket",
         [&] {
             sock = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.c_str());
             return bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
         },
         "libkr: cannot read property store " + s + ": not a regular file", true, {}},
        {"symbolic-link loop", [&] { return symlink("store", s.c_str()); },
         "libkr: cannot read property store " + s + ": " + std::strerror(ELOOP), true, {}},
        {"no permission",
         [&] {
             std::ofstream(store) << "a=1\n";
             return chmod(s.c_str(), 0600);
         },
         "libkr: cannot read property store " + s + ": " + std::strerror(EACCES), true, as_nobody},
        {"lock is a FIFO", [&] { return mkfifo(lock.c_str(), 0644); },
         "libkr: cannot lock property store " + s + ": " + lock.string() + " is not a regular file",
         false, {}},
        {"lock is a device", [&] { return mknod(lock.c_str(), S_IFCHR | 0644, makedev(1, 3)); },
         "libkr: cannot lock property store " + s + ": " + lock.string() + " is not a regular file",
         false, {}},
    };
    const auto first_line = [](const std::string &text) { return text.substr(0, text.find('\n')); };
    setenv("KR_PROPERTY_LOCK_WAIT_MS", "3600000", 1);  // only a wait that never starts passes
    // The unprivileged rows need a tree that nobody may run from (a clone under /root is not).
    const Result probe = Run(Link("getprop"), {Link("getprop"), "k", "d"}, as_nobody);
    const bool nobody_runs = probe.status == 0 && probe.out == "d\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.prefix.empty() && geteuid() != 0) {
            std::printf("skipped '%s': needs root, to run the tools as another user\n", c.what);
            continue;
        }
        if (!c.prefix.empty() && !nobody_runs) {
            std::printf("skipped '%s': the tools cannot run as nobody here (%s)\n", c.what,
                        probe.err.substr(0, probe.err.find('\n')).c_str());
            continue;
        }
        std::error_code ec;
        fs::remove_all(store, ec);
        fs::remove_all(lock, ec);
        if (c.get_reads_it) std::ofstream(lock).flush();  // as any earlier writer leaves it
        const int made = c.make();
        const int make_error = errno;
        if (made != 0 && make_error == EPERM && geteuid() != 0) {
            std::printf("skipped '%s': needs root, to make it\n", c.what);
            continue;
        }
        ASSERT_EQ(made, 0) << std::strerror(make_error);
        const auto before = Listing();
        struct stat was {};
        ASSERT_EQ(lstat(s.c_str(), &was) == 0 || errno == ENOENT, true);

        const Result set = Run(Link("setprop"), {Link("setprop"), "k", "v"}, c.prefix);
        EXPECT_EQ(set.status, 1) << (set.status == 128 + SIGALRM ? "hung" : set.err);
        EXPECT_EQ(set.out, "");
        EXPECT_EQ(set.err, c.reason + "\ncould not set property\n");
        if (c.get_reads_it) {
            const Result get = Run(Link("getprop"), {Link("getprop"), "k", "dflt"}, c.prefix);
            EXPECT_EQ(get.status, 0) << (get.status == 128 + SIGALRM ? "hung" : get.err);
            EXPECT_EQ(get.out, "dflt\n");
            EXPECT_EQ(first_line(get.err), c.reason);
        }
        EXPECT_EQ(Listing(), before) << "a file was left behind or removed";
        struct stat is {};
        if (lstat(s.c_str(), &is) == 0) {
            EXPECT_EQ(is.st_ino, was.st_ino) << "the store was replaced";
        }
    }
    unsetenv("KR_PROPERTY_LOCK_WAIT_MS");
    if (sock >= 0) close(sock);
}

// A store write that cannot be finished (a full file system, a file-size limit) fails setprop
// with the reason and leaves the store as it was, with no temporary file beside it.
TEST_F(ToolboxTest, SetpropThatCannotWriteTheStoreLeavesItAsItWas) {
    const fs::path small = dir_ / "small";
    fs::create_directory(small);
    setenv("KR_PROPERTY_STORE", (small / "store").c_str(), 1);
    const std::string store = (small / "store").string();
    // About 14 KiB of properties on a 16 KiB file system: no room for the next store beside it.
    const std::string script =
        "mount -t tmpfs -o size=16k toolbox-test \"$0\" || exit 77; i=0; "
        "while [ $i -lt 300 ]; do printf 'key%03d=%040d\\n' $i $i; i=$((i+1)); done > \"$0/store\"; "
        "cp \"$0/store\" \"$0/../before\" || exit 77; \"$@\"; rc=$?; "
        "cmp -s \"$0/store\" \"$0/../before\" && echo same; echo \"left: $(ls -A \"$0\" | tr '\\n' ' ')\"; "
        "rm -f \"$0/../before\"; exit $rc";
    // An ordinary user mounts in a user namespace of its own, where it is root.
    std::vector<std::string> full = {"/usr/bin/unshare", "--mount"};
    if (geteuid() != 0) full = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount"};
    full.insert(full.end(), {"/bin/sh", "-c", script, small.string()});
    const Result r = Run(Link("setprop"), {Link("setprop"), "key999", "v"}, full);
    if (r.status == 77 || (r.status == 1 && r.err.rfind("unshare:", 0) == 0)) {
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "libkr: cannot write property store " + store + ": " + store + ".tmp: " +
                         std::strerror(ENOSPC) +
                         "\ncould not set property\n");
    EXPECT_EQ(r.out, "same\nleft: store store.lock \n");

    // A file-size limit between the store and the store with one property more (and above
    // what the tools say on standard error, which the limit also counts).
    const std::string value(80, 'v');
    for (const char *key : {"a", "c", "d"}) ASSERT_EQ(RunAs("setprop", {key, value}).status, 0);
    const std::string before = ReadFile(small / "store");
    ASSERT_EQ(before.size(), 3 * 83u);
    const Result limited = RunAs("setprop", {"b", value}, {}, 300);
    EXPECT_EQ(limited.status, 1) << limited.err;
    EXPECT_EQ(limited.err, "libkr: cannot write property store " + store + ": " + store + ".tmp: " +
                               std::strerror(EFBIG) + "\ncould not set property\n");
    EXPECT_EQ(ReadFile(small / "store"), before);
    EXPECT_FALSE(fs::exists(small / "store.tmp"));
}

// The key takes 127 characters and the brackets, colon and space around it 5, so the value starts
// after 132 and 7 of its characters fit. The closing bracket is cut off too.
TEST_F(ToolboxTest, ListingLinesAreCutAt139Characters) {
    const std::string key(127, 'k');
    const std::string value(KR_PROPERTY_VALUE_LEN_MAX, 'v');
    ASSERT_EQ(property_set(key.c_str(), value.c_str()), 0);
    ASSERT_EQ(property_set("short", "1"), 0);
    const std::string line = ("[" + key + "]: [" + value + "]").substr(0, 139);
    ExpectResult(RunAs("getprop", {}), 0, line + "\n[short]: [1]\n", "", "long line");
    // Reading one key does not go through the listing's line buffer, so the value comes back
    // uncut.
    ExpectResult(RunAs("getprop", {key}), 0, value + "\n", "", "whole value");
}

TEST_F(ToolboxTest, ListsManyPropertiesInLineOrder) {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        // Keys with characters on both sides of ']' so line order differs from key order.
        const char *suffix = i % 3 == 0 ? "^" : i % 3 == 1 ? "." : "";
        // 7919 has no common factor with 300, so the 300 products give 300 different numbers in
        // scattered order. For i = 1 the remainder is 119 and the key "p119.".
        const std::string key = "p" + std::to_string(i * 7919 % 300) + suffix;
        const std::string value = std::to_string(i);
        ASSERT_EQ(property_set(key.c_str(), value.c_str()), 0);
        lines.push_back("[" + key + "]: [" + value + "]");
    }
    // std::string compares bytes as unsigned values, as strcmp does in the tool, so both sides
    // sort alike.
    std::sort(lines.begin(), lines.end());
    std::string expected;
    for (const std::string &l : lines) expected += l + "\n";
    ExpectResult(RunAs("getprop", {}), 0, expected, "", "300 properties");
}

// A line without "=" makes the store unreadable as a whole. getprop still ends with 0, names the
// path on standard error and must leave the damaged file untouched for inspection.
TEST_F(ToolboxTest, DamagedStoreListsAsEmptyAndSaysSo) {
    std::ofstream(dir_ / "store") << "no equals sign\n";
    const Result r = RunAs("getprop", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find((dir_ / "store").string()), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "store"), "no equals sign\n");
}

// The real setprop from many processes at once: every update lands, none is lost to a race.
TEST_F(ToolboxTest, ConcurrentSetpropsLoseNothing) {
    constexpr int kProcs = 8;
    constexpr int kKeysEach = 200;
    const std::string emulator = TOOLBOX_EMULATOR;
    // This becomes part of a shell command, so the emulator form is spelled out as words, with "-0
    // setprop" choosing the tool.
    const std::string setprop =
        emulator.empty() ? Link("setprop") : emulator + " -0 setprop " + TOOLBOX_PROGRAM;
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        // Each process writes keys of its own, such as proc3.key7 with the value 3-7, so a missing
        // one points to an overwritten update and not to a shared key. The loop stops at the first
        // setprop that fails.
        const std::string script = "i=0; while [ $i -lt " + std::to_string(kKeysEach) +
                                   " ]; do " + setprop + " proc" + std::to_string(p) +
                                   ".key$i " + std::to_string(p) + "-$i || exit 1; i=$((i+1)); done";
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    // Waiting begins after the last fork, so the eight loops can overlap. A child that fails is
    // noted without stopping the wait for the others.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a setprop failed";
    }
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kKeysEach; ++i) {
            const std::string key = "proc" + std::to_string(p) + ".key" + std::to_string(i);
            char value[KR_PROPERTY_VALUE_MAX] = {};
            // The default makes a lost key visible: the comparison then shows "<lost>" in place of
            // the expected value, for each of the 8 * 200 = 1600 keys.
            property_get(key.c_str(), value, "<lost>");
            EXPECT_EQ(std::string(value), std::to_string(p) + "-" + std::to_string(i)) << key;
        }
    }
}

// setprop against a store it must not touch, or whose neighbours it cannot use: the exit
// status, the first line, and the folder as it was (no lock file made beside a store that is
// refused). A problem with "<store>.tmp" or "<store>.lock" names that file, and a store of 2 GiB
// or more says so rather than "Value too large for defined data type".
TEST_F(ToolboxTest, SetpropRefusesBeforeItMakesAnything) {
    const fs::path store = dir_ / "store";
    const std::string s = store.string();
    const bool root = geteuid() == 0;  // device nodes: this test's own, in its private /tmp
    struct Case {
        const char *what;
        std::function<int()> make;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"FIFO", [&] { return mkfifo(s.c_str(), 0644); },
         "libkr: cannot read property store " + s + ": not a regular file"},
        {"folder", [&] { return mkdir(s.c_str(), 0755); },
         "libkr: cannot read property store " + s + ": not a regular file"},
        {"character device",
         [&] { return root ? mknod(s.c_str(), S_IFCHR | 0644, makedev(1, 7)) : -2; },
         "libkr: cannot read property store " + s + ": not a regular file"},
        {"2 GiB", [&] { return truncate64((std::ofstream(store).flush(), s.c_str()), 2LL << 30); },
         "libkr: cannot read property store " + s +
             ": too large (2 GiB or more; a store holds at most 16777216 bytes)"},
        {"temporary file is a folder",
         [&] {
             std::ofstream(store) << "a=1\n";
             return mkdir((s + ".tmp").c_str(), 0755);
         },
         "libkr: cannot write property store " + s + ": " + s + ".tmp: " + std::strerror(EISDIR)},
        {"lock is a link to nowhere", [&] { return symlink("none/x", (s + ".lock").c_str()); },
         "libkr: cannot lock property store " + s + ": " + s + ".lock: " + std::strerror(ELOOP)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *name : {"store", "store.lock", "store.tmp"}) {
            std::error_code ec;
            fs::remove_all(dir_ / name, ec);
        }
        const int made = c.make();
        if (made == -2) {
            std::printf("skipped '%s': device nodes need root\n", c.what);
            continue;
        }
        ASSERT_EQ(made, 0) << std::strerror(errno);
        const auto before = Listing();
        const Result set = RunAs("setprop", {"k", "v"});
        EXPECT_EQ(set.status, 1) << (set.status == 128 + SIGALRM ? "hung" : set.err);
        EXPECT_EQ(set.err.substr(0, set.err.find('\n')), c.first);
        auto after = Listing();
        // Beside a store it may write, a writer leaves its lock file; beside no other.
        if (before.count("store.lock") == 0 && c.first.find("cannot read") == std::string::npos)
            after.erase("store.lock");
        EXPECT_EQ(after, before) << "a file was made or removed";
    }
    std::error_code ec;
    fs::remove(store, ec);
}

// The listing of a store with odd keys and values, in both the service's form and a hand-edited
// one, against the lines formatted with snprintf into 140 bytes, sorted by qsort with strcmp and
// printed with puts: the listing as the device's callers know it, byte for byte.
TEST_F(ToolboxTest, ListingOfOddKeysIsTheFormattedSortByteForByte) {
    const std::string long_key(200, 'L');
    const std::vector<std::pair<std::string, std::string>> props = {
        {"a", "1"},
        {"a.b", "2"},
        {"a]", "close"},
        {"a^", "caret"},
        {"a]: [", "fake"},
        {"a]: [1]", "a line that begins with another"},
        {"[", "open"},
        {"]", ""},
        {"sp ace", " v "},
        {"eq", "x=y=z"},
        {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"},
        {"~\x80\xff", "high"},
        {long_key + "1", "cut"},
        {long_key + "2", "cut too"},
        {long_key, "v"},
        {std::string(255, 'k'), std::string(KR_PROPERTY_VALUE_LEN_MAX, 'v')},
    };
    std::vector<std::string> lines;
    for (const auto &[key, value] : props) {
        char line[140];
        std::snprintf(line, sizeof line, "[%s]: [%s]", key.c_str(), value.c_str());
        lines.push_back(line);
    }
    std::vector<const char *> order;
    for (const std::string &l : lines) order.push_back(l.c_str());
    std::qsort(order.data(), order.size(), sizeof(char *), [](const void *a, const void *b) {
        return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
    });
    std::string expected;
    for (const char *l : order) expected += std::string(l) + "\n";

    struct Form {
        const char *what;
        std::string text;
    };
    std::string sorted, edited;
    std::vector<std::pair<std::string, std::string>> by_key = props;
    std::sort(by_key.begin(), by_key.end());
    for (const auto &[key, value] : by_key) sorted += key + "=" + value + "\n";
    // Reversed, with CR LF ends and a last line without its line feed.
    for (auto it = by_key.rbegin(); it != by_key.rend(); ++it) {
        edited += it->first + "=" + it->second + "\r\n";
    }
    edited.resize(edited.size() - 2);
    for (const Form &form : {Form{"service's form", sorted}, Form{"edited by hand", edited}}) {
        SCOPED_TRACE(form.what);
        std::ofstream(dir_ / "store", std::ios::binary) << form.text;
        const Result r = RunAs("getprop", {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
    }
}

}  // namespace
