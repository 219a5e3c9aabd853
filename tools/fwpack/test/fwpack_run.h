// What the fwpack tests share: a folder of their own for each test, files read and written whole,
// and fwpack run as a child whose output is caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/bytes.h"

namespace fwpack_test {

namespace fs = std::filesystem;
using testsupport::Bytes;

// Far above any normal run of fwpack here.
constexpr unsigned kHangSeconds = 10;

struct Result {
    int status;
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline Bytes slurpBytes(const fs::path &p) {
    const std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

// Replaces what stands at p (an output stream opened for writing always truncates).
inline void spit(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::set<std::string> listing(const fs::path &where) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(where)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// A fresh folder under /tmp, named after `prefix`, for each test; removed after it.
class FolderTest : public testing::Test {
protected:
    explicit FolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        std::string tmpl = "/tmp/" + prefix_ + ".XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string &name) const { return dir_ / name; }

    // fwpack with args, its output caught in the folder (and removed there after); prefix, when
    // given, is a program that runs it, and fileLimit a file-size limit of the child.
    Result runFwpack(std::vector<std::string> args, const std::vector<std::string> &prefix = {},
                     rlim_t fileLimit = RLIM_INFINITY) const {
        args.insert(args.begin(), FWPACK_PROGRAM);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const fs::path out = dir_ / ".stdout";
        const fs::path err = dir_ / ".stderr";
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(outFd, 1);
            dup2(errFd, 2);
            const struct rlimit limit = {fileLimit, fileLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            alarm(kHangSeconds); // a run that hangs ends as 128 + SIGALRM
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(outFd);
        close(errFd);
        EXPECT_GT(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out),
                 slurp(err)};
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    fs::path dir_;

private:
    std::string prefix_;
};

}  // namespace fwpack_test
