// iqtool end to end: the built program on texts made here.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// status is the exit code, or -1 when the pipe could not be opened or the command did not exit
// normally; out holds standard output and standard error in one text.
struct Result {
    int status;
    std::string out;
};

// args go through the shell unquoted, so a path in them must hold no blanks or shell characters;
// the fixture's folder and file names keep to that.
Result iqtool(const std::string &args)
{
    const std::string cmd = std::string(IQTOOL_PROGRAM) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{-1, ""};
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Read to end of file before pclose, which closes the pipe: closing it sooner would cut the
    // output and could end the program with SIGPIPE, which would change the status as well.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Each test gets a folder of its own with default.txt, the text the program itself writes; the
// other inputs are made by editing that text, so they follow the program's defaults.
class IqTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/iqtool_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A failed assertion here also keeps the test's body from running, so no test works on an
        // empty default text.
        ASSERT_EQ(iqtool("defaults " + path("default.txt")).status, 0);
        std::ifstream in(path("default.txt"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        defaults_ = ss.str();
    }
    void TearDown() override
    {
        // With an error code remove_all does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the program gets its path. Binary mode keeps the \r\n line ends as they
        // are.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    // Replaces the first occurrence only. When from is missing the test is marked failed, but goes
    // on with the unedited text.
    std::string edited(const std::string &from, const std::string &to) const
    {
        std::string t = defaults_;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            t.replace(at, from.size(), to);
        return t;
    }
    std::string dir_;
    std::string defaults_;
};

TEST_F(IqTool, DefaultsMatchStandardOutputAndCheckClean)
{
    Result out = iqtool("defaults");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, defaults_);
    // 11 is the length of the section name with its brackets (9) and of \r\n (2).
    EXPECT_EQ(defaults_.compare(0, 11, "[VERSION]\r\n"), 0);

    Result check = iqtool("check " + path("default.txt"));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("loaded AE_TARGET\n"), std::string::npos);
    EXPECT_NE(check.out.find("missing FACTORY_CCM_DELTA\n"), std::string::npos) << "never written";
    EXPECT_NE(check.out.find(" 0 refused, "), std::string::npos) << check.out;
}

TEST_F(IqTool, CheckListsRefusedItemsWithTheirLine)
{
    const std::string text = edited("AE_TARGET=200\r\n", "AE_TARGET=300\r\nAE_BOGUS=1\r\n");
    const size_t line = std::count(text.begin(), text.begin() + text.find("AE_TARGET="), '\n') + 1;
    Result r = iqtool("check " + write("bad.txt", text));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("refused AE_TARGET (line " + std::to_string(line) +
                         "): value out of range for its type\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unknown AE_BOGUS (line " + std::to_string(line + 1) + ")\n"),
              std::string::npos) << r.out;
}

TEST_F(IqTool, CheckFailsOnAVersionMismatch)
{
    Result r = iqtool("check " + write("v5.txt", edited("IQ_VERSION_MAJOR=4", "IQ_VERSION_MAJOR=5")));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[error!!!] Version not match!! IQ file major version=5  XML version=4.6\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version mismatch"), std::string::npos);
}

TEST_F(IqTool, DiffListsTheItemsThatDiffer)
{
    const std::string b = write("b.txt", edited("AE_SPEED=6", "AE_SPEED=9"));
    Result r = iqtool("diff " + path("default.txt") + " " + b);
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so an additional differing item would fail too. One item is
    // counted as "item", none as "items".
    EXPECT_EQ(r.out, "AE_SPEED\n  " + path("default.txt") + ": 6\n  " + b + ": 9\n1 item differ\n");
    Result same = iqtool("diff " + path("default.txt") + " " + path("default.txt"));
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "0 items differ\n");
}

TEST_F(IqTool, DiffShowsRefusedValuesAndNamesTheMismatchingFile)
{
    // 300 does not fit AE_TARGET: the default stays in place, but the item is not the same as
    // the other text's default.
    const std::string text = edited("AE_TARGET=200\r\n", "AE_TARGET=300\r\n");
    const size_t line = std::count(text.begin(), text.begin() + text.find("AE_TARGET="), '\n') + 1;
    const std::string bad = write("bad.txt", text);
    Result r = iqtool("diff " + path("default.txt") + " " + bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "AE_TARGET\n  " + path("default.txt") + ": 200\n  " + bad +
                         ": (refused, line " + std::to_string(line) +
                         ": value out of range for its type)\n1 item differ\n");

    const std::string v5 = write("v5.txt", edited("IQ_VERSION_MAJOR=4", "IQ_VERSION_MAJOR=5"));
    // Both orders are run, since either file may be the mismatching one; the last check makes sure
    // that the matching file is not blamed.
    for (const auto &args : {path("default.txt") + " " + v5, v5 + " " + path("default.txt")}) {
        Result m = iqtool("diff " + args);
        EXPECT_EQ(m.status, 2) << args;
        EXPECT_NE(m.out.find("iqtool: " + v5 + ": version mismatch"), std::string::npos) << m.out;
        EXPECT_EQ(m.out.find("iqtool: " + path("default.txt") + ": version mismatch"),
                  std::string::npos) << m.out;
    }
}

TEST_F(IqTool, HelpAndErrors)
{
    // says is looked for anywhere in the output, so a case can give just the start of a message
    // when the rest depends on the system.
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--help", 0, "usage: iqtool defaults [FILE]"},
        {"", 2, "iqtool: no command given"},
        {"frobnicate", 2, "iqtool: unknown command 'frobnicate'"},
        {"check", 2, "iqtool: wrong number of arguments for check"},
        {"diff a", 2, "iqtool: wrong number of arguments for diff"},
        {"check " + path("nope.txt"), 2, "iqtool: cannot read " + path("nope.txt") + ": No such file"},
        {"defaults " + path("no/such/dir.txt"), 2, "iqtool: cannot create"},
    };
    for (const Case &c : cases) {
        Result r = iqtool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
}

} // namespace
