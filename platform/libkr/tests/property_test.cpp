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
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using Props = std::map<std::string, std::string>;

void Collect(const char *key, const char *value, void *cookie) {
    (*static_cast<Props *>(cookie))[key] = value;
}

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Get(const char *key, const char *def = "") {
    char value[KR_PROPERTY_VALUE_MAX];
    property_get(key, value, def);
    return value;
}

struct ChildResult {
    int status;       // exit code, or 128 + signal
    std::string err;  // everything the child wrote to standard error
};

// Runs body in a child process, so that the service's once-per-process report can be seen anew.
template <class Body>
ChildResult InChild(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        const int rc = body();
        std::fflush(stderr);
        _exit(rc);
    }
    close(fds[1]);
    ChildResult result{-1, ""};
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

class PropertyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/libkr-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        store_ = dir_ / "store";
        setenv("KR_PROPERTY_STORE", store_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KR_PROPERTY_STORE");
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
    EXPECT_EQ(ReadFile(store_), "sys.a=one\nsys.b=2\nsys.c=\n");
}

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
        errno = 0;
        EXPECT_NE(property_set(c.key, c.value), 0) << (c.key ? c.key : "(null)");
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ReadFile(store_), before);
}

TEST_F(PropertyTest, GetAlwaysLeavesATerminatedValueInTheBuffer) {
    char buf[KR_PROPERTY_VALUE_MAX + 8];
    std::memset(buf, '#', sizeof buf);
    const std::string long_default(300, 'd');
    EXPECT_EQ(property_get("unset", buf, long_default.c_str()), KR_PROPERTY_VALUE_LEN_MAX);
    EXPECT_EQ(std::string(buf), std::string(KR_PROPERTY_VALUE_LEN_MAX, 'd'));
    EXPECT_EQ(std::string(buf + KR_PROPERTY_VALUE_MAX, 8), "########") << "wrote past 92 bytes";

    EXPECT_EQ(property_get("unset", buf, nullptr), 0);
    EXPECT_EQ(buf[0], '\0');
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
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(property_set("k", "w"), 0);
    ASSERT_EQ(stat(store_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "an update replaces the file as a whole";
}

TEST_F(PropertyTest, LeftoverTemporaryFileOfAKilledWriterIsReplaced) {
    ASSERT_EQ(property_set("a", "1"), 0);
    WriteFile(dir_ / "store.tmp", "half a sto");
    ASSERT_EQ(property_set("b", "2"), 0);
    EXPECT_EQ(ReadFile(store_), "a=1\nb=2\n");
    EXPECT_FALSE(fs::exists(dir_ / "store.tmp"));
}

TEST_F(PropertyTest, SetFailsWhenTheFolderIsMissing) {
    setenv("KR_PROPERTY_STORE", (dir_ / "no-such-dir" / "store").c_str(), 1);
    EXPECT_NE(property_set("a", "1"), 0);
}

TEST_F(PropertyTest, DamagedStoreReadsEmptyIsReportedOnceAndKeptWhenReplaced) {
    const std::string damaged = "a=1\nb=2\nc";
    WriteFile(store_, damaged);
    const ChildResult reads = InChild([] {
        char value[KR_PROPERTY_VALUE_MAX];
        int calls = 0;
        property_get("a", value, "dflt");
        const bool got_default = std::strcmp(value, "dflt") == 0;
        property_get("b", value, "");
        const int rc = property_list(
            [](const char *, const char *, void *c) { ++*static_cast<int *>(c); }, &calls);
        return got_default && rc == -1 && calls == 0 ? 0 : 1;
    });
    EXPECT_EQ(reads.status, 0) << "a damaged store must read as an empty one";
    EXPECT_EQ(reads.err, "libkr: property store " + store_.string() +
                             " does not parse: last line is not complete at line 3; it reads as "
                             "empty and is kept as " +
                             store_.string() + ".damaged when a property is set\n");
    EXPECT_EQ(ReadFile(store_), damaged) << "reading must not touch a damaged store";

    const ChildResult set = InChild([] { return property_set("new", "v") == 0 ? 0 : 1; });
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 1) << set.err;
    EXPECT_EQ(ReadFile(store_), "new=v\n");
    EXPECT_EQ(ReadFile(dir_ / "store.damaged"), damaged);
}

TEST_F(PropertyTest, UnreadableStoreIsReportedAndNeverReplaced) {
    struct Case {
        const char *what;
        int (*make)(const char *);
    };
    const Case cases[] = {
        {"directory", [](const char *p) { return mkdir(p, 0755); }},
        {"fifo", [](const char *p) { return mkfifo(p, 0644); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(store_, ec);
        ASSERT_EQ(c.make(store_.c_str()), 0);
        const ChildResult r = InChild([] {
            const bool empty = Get("a", "d") == "d";
            return empty && property_set("a", "1") != 0 ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("libkr: cannot read property store " + store_.string()),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::is_regular_file(store_));
    }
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
    std::uniform_int_distribution<int> delay_us(0, 20000);
    int last = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        *done = last;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = last + 1;; ++i) {
                const std::string value = "v" + std::to_string(i);
                if (property_set("crash.key", value.c_str()) != 0) _exit(1);
                *done = i;
            }
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: a set failed";

        int rc = -1;
        Props props = List(&rc);
        ASSERT_EQ(rc, 0) << "the store no longer parses";
        const std::string value = props["crash.key"];
        const int d = *done;
        EXPECT_TRUE(value == "v" + std::to_string(d) || value == "v" + std::to_string(d + 1))
            << "value " << value << " after update " << d << " completed";
        props.erase("crash.key");
        EXPECT_EQ(props, expected);
        last = std::stoi(value.substr(1));
    }
    munmap(const_cast<int *>(done), sizeof(int));
}

}  // namespace
