// fwpack end to end: packages it makes pass the device's checks, packages made here with only the
// format, OpenSSL's DES and zlib's CRC-32 pass fwpack verify, and failures name the file and leave
// nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fwpack_run.h"

extern char **environ;

namespace {

using namespace fwpack_test;
using testing::HasSubstr;
using testsupport::pattern;
using testsupport::put32;

// The keys these tests make packages with: not the build's, so every run passes them explicitly.
const char kHeaderKey[] = "Hd8.k3y!";
const char *const kPartKeys[5] = {"uB00t-ky", "K3rn3l_k", "r00tFS#k", "App~key1", "eXt3nd k"};
const char *const kNames[5] = {"UBOOT", "KERNEL", "ROOTFS", "APP", "EXTEND"};
const char *const kImages[5] = {"uboot.bin", "kernel.bin", "rootfs.bin", "app.bin", "extend.bin"};

std::vector<std::string> keyArgs() {
    std::vector<std::string> a = {"--header-key", kHeaderKey};
    for (int i = 0; i < 5; ++i) {
        a.push_back("--key");
        a.push_back(std::string(kNames[i]) + "=" + kPartKeys[i]);
    }
    return a;
}

// DES-ECB and CRC-32 from OpenSSL and zlib, and the package layout written out by hand.
class IndependentPacker {
public:
    IndependentPacker() {
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        default_ = OSSL_PROVIDER_load(nullptr, "default");
        des_ = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    }
    ~IndependentPacker() {
        EVP_CIPHER_free(des_);
        OSSL_PROVIDER_unload(default_);
        OSSL_PROVIDER_unload(legacy_);
    }
    IndependentPacker(const IndependentPacker &) = delete;
    IndependentPacker &operator=(const IndependentPacker &) = delete;

    bool ready() const { return des_ != nullptr; }

    void encipher(uint8_t *data, size_t n, const char *key, bool forward = true) const {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int out = 0;
        EVP_CipherInit_ex(ctx, des_, nullptr, reinterpret_cast<const uint8_t *>(key), nullptr,
                          forward ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(n));
        EVP_CIPHER_CTX_free(ctx);
    }

    // Changes the plain header of a stored package and seals it again with a matching CRC.
    template <typename Change>
    void rewriteHeader(Bytes &pkg, Change change) const {
        Bytes header(pkg.begin(), pkg.begin() + 2368);
        encipher(header.data(), header.size(), kHeaderKey, false);
        change(header);
        put32(header, 16, 0);
        put32(header, 16, crc(header.data(), header.size()));
        encipher(header.data(), header.size(), kHeaderKey);
        std::copy(header.begin(), header.end(), pkg.begin());
    }

    static uint32_t crc(const uint8_t *data, size_t n) {
        return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
    }

    struct Part {
        int index;
        uint32_t offset;
        Bytes plain;
    };

    // A package of `total` bytes of filler with the given parts at their offsets.
    Bytes build(const std::vector<Part> &parts, size_t total) const {
        Bytes file = pattern(total, 77);
        Bytes header(2368, 0);
        memcpy(header.data(), "FIRMWARE88", 10);
        uint32_t mask = 0;
        for (const Part &p : parts) {
            const size_t d = 28 + 268 * static_cast<size_t>(p.index);
            put32(header, d, p.offset);
            put32(header, d + 4, static_cast<uint32_t>(p.plain.size()));
            put32(header, d + 8, crc(p.plain.data(), p.plain.size()));
            mask |= 1U << p.index;
            Bytes stored = p.plain;
            encipher(stored.data(), 4096, kPartKeys[p.index]);
            std::copy(stored.begin(), stored.end(), file.begin() + p.offset);
        }
        put32(header, 24, mask);
        put32(header, 16, crc(header.data(), header.size()));
        encipher(header.data(), header.size(), kHeaderKey);
        std::copy(header.begin(), header.end(), file.begin());
        return file;
    }

private:
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
    EVP_CIPHER *des_ = nullptr;
};

class Fwpack : public FolderTest {
protected:
    Fwpack() : FolderTest("fwpack_test") {}

    // fwpack with args and the test keys; prefix and fileLimit as runFwpack takes them.
    Result run(std::vector<std::string> args, bool withKeys = true,
               const std::vector<std::string> &prefix = {},
               rlim_t fileLimit = RLIM_INFINITY) const {
        if (withKeys) {
            const auto k = keyArgs();
            args.insert(args.end(), k.begin(), k.end());
        }
        return runFwpack(std::move(args), prefix, fileLimit);
    }

    // Plain parts on disk, and a package of them made by fwpack.
    Bytes writePart(const std::string &name, size_t size, uint32_t seed) const {
        Bytes b = pattern(size, seed);
        spit(path(name), b);
        return b;
    }
};

TEST_F(Fwpack, PackVerifyUnpackRoundTrip) {
    const Bytes uboot = writePart("u.img", 4096, 1);
    const Bytes kernel = writePart("k.img", 10000, 2);
    const Bytes app = writePart("a.img", 5003, 3);
    const std::string pkg = path("fw.pkg");
    Result r = run({"pack", "-o", pkg, "--app", path("a.img"), "--uboot", path("u.img"), "--kernel",
                 path("k.img")});
    ASSERT_EQ(r.status, 0) << r.err;

    r = run({"verify", pkg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Firmware maxLenght = 10000Bytes\n" + pkg + ": accepted, 3 parts\n");
    r = run({"verify", "--memory", pkg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pkg + ": accepted, 3 parts\n");

    r = run({"info", pkg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("magic:      \"FIRMWARE88\"\n"));
    EXPECT_THAT(r.out, HasSubstr("part mask:  0x0000000B (UBOOT KERNEL APP)\n"));
    char line[160];
    snprintf(line, sizeof line, "  KERNEL  offset %10d  size %10d  crc 0x%08X\n", 2368 + 4096, 10000,
             IndependentPacker::crc(kernel.data(), kernel.size()));
    EXPECT_THAT(r.out, HasSubstr(line));

    const fs::path out = path("images");
    r = run({"unpack", pkg, "-d", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(out), (std::set<std::string>{"uboot.bin", "kernel.bin", "app.bin"}));
    EXPECT_EQ(slurpBytes(out / "uboot.bin"), uboot);
    EXPECT_EQ(slurpBytes(out / "kernel.bin"), kernel);
    EXPECT_EQ(slurpBytes(out / "app.bin"), app);
}

// A package laid out as fwpack lays it out, made without any of the device's code, is the same
// file; one laid out differently (reverse order, gaps, trailing bytes) verifies too.
TEST_F(Fwpack, PackagesOfAnIndependentPackerVerify) {
    IndependentPacker packer;
    ASSERT_TRUE(packer.ready()) << "OpenSSL's legacy provider with DES-ECB is not available";
    const Bytes rootfs = writePart("r.img", 4096 * 3 + 5, 4);
    const Bytes extend = writePart("e.img", 4100, 5);

    ASSERT_EQ(run({"pack", "-o", path("ours.pkg"), "--rootfs", path("r.img"), "--extend",
                   path("e.img")})
                  .status,
              0);
    const Bytes same = packer.build({{2, 2368, rootfs}, {4, static_cast<uint32_t>(2368 + rootfs.size()), extend}},
                                    2368 + rootfs.size() + extend.size());
    EXPECT_TRUE(slurpBytes(path("ours.pkg")) == same) << "fwpack pack differs from the format";

    const Bytes other = packer.build({{4, 2368 + 100, extend}, {2, 20000, rootfs}}, 20000 + rootfs.size() + 333);
    spit(path("other.pkg"), other);
    for (const char *mode : {"", "--memory"}) {
        std::vector<std::string> args = {"verify", path("other.pkg")};
        if (*mode) {
            args.push_back(mode);
        }
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << mode << r.out << r.err;
    }
    ASSERT_EQ(run({"unpack", path("other.pkg"), "-d", path("x")}).status, 0);
    EXPECT_EQ(slurpBytes(path("x/rootfs.bin")), rootfs);
    EXPECT_EQ(slurpBytes(path("x/extend.bin")), extend);
}

TEST_F(Fwpack, PackFailuresNameTheFileAndLeaveNothing) {
    writePart("ok.img", 5000, 6);
    writePart("short.img", 4095, 7);
    fs::create_directory(path("adir"));
    spit(path("old.pkg"), Bytes{'o', 'l', 'd'});
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"part shorter than 4096 bytes",
         {"pack", "-o", path("old.pkg"), "--uboot", path("ok.img"), "--kernel", path("short.img")},
         path("short.img").string() + ": the KERNEL part is 4095 bytes long; a part needs at least 4096"},
        {"missing input",
         {"pack", "-o", path("new.pkg"), "--app", path("nope.img")},
         path("nope.img").string() + ": cannot read the APP part: No such file or directory"},
        {"input that is a folder",
         {"pack", "-o", path("new.pkg"), "--rootfs", path("adir")},
         path("adir").string() + ": the ROOTFS part is not a regular file"},
        {"output folder missing",
         {"pack", "-o", path("missing/new.pkg"), "--app", path("ok.img")},
         path("missing/new.pkg").string() + ": cannot write the package: No such file or directory"},
        {"output is a folder",
         {"pack", "-o", path("adir"), "--app", path("ok.img")},
         path("adir").string() + ": cannot write the package"},
    };
    const auto before = listing(dir_);
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
        EXPECT_EQ(listing(dir_), before) << c.what << ": output left behind";
        EXPECT_TRUE(fs::is_empty(path("adir"))) << c.what;
    }
    EXPECT_EQ(slurp(path("old.pkg")), "old") << "a failed pack replaced the earlier output";
}


// What fwpack reads that is not a file it can read: refused at once (a FIFO or a device must not
// block the open), with one line naming the path and the reason, and nothing left behind.
TEST_F(Fwpack, InputsThatAreNotFilesAreRefusedAtOnce) {
    writePart("k.img", 5000, 20);
    writePart("short.img", 100, 21);
    writePart("locked.img", 5000, 22);
    ASSERT_EQ(chmod(path("locked.img").c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0); // nobody may pass through, not read locked.img
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    fs::create_directory(path("adir"));
    fs::create_symlink(path("loop1"), path("loop2"));
    fs::create_symlink(path("loop2"), path("loop1"));
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                               "--regid=nogroup", "--clear-groups"};
    struct Case {
        const char *what;
        std::string input;
        bool notRegular; // reason is what the input is, else the open's error
        std::string reason;
        std::vector<std::string> prefix;
    };
    const std::vector<Case> cases = {
        {"FIFO", path("fifo"), true, "a FIFO", {}},
        {"folder", path("adir"), true, "a folder", {}},
        {"character device", "/dev/zero", true, "a character device", {}},
        {"socket", path("sock"), true, "a socket", {}},
        {"symbolic-link loop", path("loop1"), false, "Too many levels of symbolic links", {}},
        {"no permission", path("locked.img"), false, "Permission denied", asNobody},
    };
    const auto before = listing(dir_);
    const auto check = [&](const char *what, const std::vector<std::string> &args,
                           const std::vector<std::string> &prefix, const std::string &line) {
        const Result r = run(args, true, prefix);
        EXPECT_EQ(r.status, 1) << what << ": " << args[0]
                               << (r.status == 128 + SIGALRM ? " hung" : "") << "\n" << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "fwpack: " + line + "\n")
            << what << ": " << args[0];
        EXPECT_EQ(listing(dir_), before) << what << ": " << args[0] << ": a file left behind";
    };
    for (const Case &c : cases) {
        if (!c.prefix.empty() && geteuid() != 0) {
            std::printf("skipped '%s': needs root, to run fwpack as another user\n", c.what);
            continue;
        }
        const std::string package =
            c.input + ": " + (c.notRegular ? "not a regular file (" + c.reason + ")" : "cannot open: " + c.reason);
        const std::string part = c.input + ": " +
                                 (c.notRegular ? "the KERNEL part is not a regular file (" + c.reason + ")"
                                               : "cannot read the KERNEL part: " + c.reason);
        check(c.what, {"verify", c.input}, c.prefix, package);
        check(c.what, {"info", c.input}, c.prefix, package);
        if (c.prefix.empty()) {
            check(c.what, {"unpack", c.input, "-d", path("out")}, c.prefix, package);
        }
        check(c.what, {"pack", "-o", path("new.pkg"), "--kernel", c.input}, c.prefix, part);
    }
    // A file shorter than what it must hold.
    const std::string shortFile = path("short.img");
    check("short", {"verify", shortFile}, {}, shortFile + ": shorter than a package header (2368 bytes)");
    check("short", {"info", shortFile}, {}, shortFile + ": 100 bytes, shorter than a package header (2368 bytes)");
    check("short", {"unpack", shortFile, "-d", path("out")}, {},
          shortFile + ": shorter than a package header (2368 bytes)");
    check("short", {"pack", "-o", path("new.pkg"), "--kernel", shortFile}, {},
          shortFile + ": the KERNEL part is 100 bytes long; a part needs at least 4096");
    close(sock);
}


// Outputs that cannot be written whole: an error with a non-zero exit, and nothing at the output's
// name but what stood there before (a device node is never replaced by a rename).
TEST_F(Fwpack, OutputsThatCannotBeWrittenLeaveNothing) {
    writePart("k.img", 20000, 23);
    ASSERT_EQ(run({"pack", "-o", path("fw.pkg"), "--kernel", path("k.img")}).status, 0);
    // A node like /dev/full; an ordinary user can make none.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(mknod(path("dev").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    }
    fs::create_directory(path("out"));
    ASSERT_EQ(mkfifo(path("out/kernel.bin").c_str(), 0666), 0);
    fs::create_directory(path("small"));
    std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount"};
    if (geteuid() != 0) {
        unshare = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount"};
    }
    std::vector<std::string> fullFs = unshare;
    fullFs.insert(fullFs.end(), {"/bin/sh", "-c",
                                 "mount -t tmpfs -o size=12k fwpack-test \"$0\" || exit 77; \"$@\"; "
                                 "rc=$?; [ -z \"$(ls -A \"$0\")\" ] || echo left >&2; exit $rc",
                                 path("small").string()});
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> prefix;
        rlim_t fileLimit;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"pack over a device", {"pack", "-o", path("dev"), "--kernel", path("k.img")}, {}, RLIM_INFINITY, 1,
         path("dev").string() + ": cannot write the package: not a regular file"},
        {"unpack over a FIFO", {"unpack", path("fw.pkg"), "-d", path("out")}, {}, RLIM_INFINITY, 3,
         path("out/kernel.bin").string() + ": cannot write the KERNEL image: not a regular file"},
        {"pack past the file-size limit", {"pack", "-o", path("new.pkg"), "--kernel", path("k.img")}, {},
         10000, 1, path("new.pkg").string() + ": cannot write the package: File too large"},
        {"pack on a full file system", {"pack", "-o", path("small/new.pkg"), "--kernel", path("k.img")},
         fullFs, RLIM_INFINITY, 1,
         path("small/new.pkg").string() + ": cannot write the package: No space left on device"},
    };
    const auto before = listing(dir_);
    for (const Case &c : cases) {
        if (c.args[2] == path("dev") && !root) {
            std::printf("skipped '%s': needs root, to make the device node\n", c.what);
            continue;
        }
        const Result r = run(c.args, true, c.prefix, c.fileLimit);
        if (r.status == 77) {
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
        }
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, "fwpack: " + c.line + "\n") << c.what;
        EXPECT_THAT(r.out, testing::Not(testing::AnyOf(HasSubstr(" bytes, "), HasSubstr(".bin"))))
            << c.what << ": said done";
        EXPECT_EQ(listing(dir_), before) << c.what;
        EXPECT_EQ(listing(path("out")), std::set<std::string>{"kernel.bin"}) << c.what;
    }
    struct stat st {};
    if (root) {
        ASSERT_EQ(stat(path("dev").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
    }
    ASSERT_EQ(stat(path("out/kernel.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";

    const Result r = run({"pack", "-o", path("new.pkg")});
    EXPECT_EQ(r.status, 2) << "pack without parts";
    EXPECT_THAT(r.err, testing::StartsWith("fwpack: pack: no parts given"));
}

// An input cut short while fwpack reads it through its mapping: it says so, ends with 1 and
// removes every pending output. The cut comes as soon as fwpack creates its first output, which
// is well before it has read the 48 MiB part.
TEST_F(Fwpack, InputCutShortWhileReadIsReportedAndLeavesNothing) {
    const size_t big = 48u << 20;
    writePart("k.img", big, 24);
    const std::string pkg = path("fw.pkg");
    ASSERT_EQ(run({"pack", "-o", pkg, "--kernel", path("k.img")}).status, 0);
    fs::create_directory(path("out"));
    fs::create_directory(path("pkgout"));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        fs::path watched; // where the first output appears
        fs::path cut;     // what is cut short then
        off_t to;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unpack", {"unpack", pkg, "-d", path("out")}, path("out"), pkg, 2368,
         pkg + ": the package changed while it was read"},
        {"pack", {"pack", "-o", path("pkgout/new.pkg"), "--kernel", path("k.img")}, path("pkgout"),
         path("k.img"), 0, path("k.img").string() + ": the KERNEL part changed while it was read"},
    };
    for (const Case &c : cases) {
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, c.watched.c_str(), IN_CREATE), 0);
        std::vector<std::string> args = c.args;
        const auto k = keyArgs();
        args.insert(args.end(), k.begin(), k.end());
        args.insert(args.begin(), FWPACK_PROGRAM);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const fs::path err = path("pkgout/../.err");
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(errFd, 2);
            alarm(kHangSeconds);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(errFd);
        char events[4096];
        ASSERT_GT(read(watch, events, sizeof events), 0) << c.what;
        ASSERT_EQ(truncate(c.cut.c_str(), c.to), 0);
        close(watch);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string said = slurp(err);
        fs::remove(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << " " << status << "\n" << said;
        EXPECT_EQ(said.substr(0, said.find('\n') + 1), "fwpack: " + c.line + "\n") << c.what;
        EXPECT_TRUE(fs::is_empty(c.watched)) << c.what << ": an output was left";
    }
}

// KERNEL corrupt after a good UBOOT: the device's message, and no image at all from unpack.
TEST_F(Fwpack, RejectedPackagesWithTheDevicesMessages) {
    writePart("u.img", 4096, 8);
    const Bytes kernel = writePart("k.img", 6000, 9);
    ASSERT_EQ(run({"pack", "-o", path("fw.pkg"), "--uboot", path("u.img"), "--kernel", path("k.img")})
                  .status,
              0);
    Bytes bad = slurpBytes(path("fw.pkg"));
    bad[2368 + 4096 + 5000] ^= 0x40; // in KERNEL's plain tail
    spit(path("bad.pkg"), bad);
    Bytes plain = kernel;
    plain[5000] ^= 0x40;
    char message[96];
    snprintf(message, sizeof message, "KERNEL CRCERR,cal[0x%X] shouldbe[0x%X]\n",
             IndependentPacker::crc(plain.data(), plain.size()),
             IndependentPacker::crc(kernel.data(), kernel.size()));

    Result r = run({"verify", path("bad.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Firmware maxLenght = 6000Bytes\n" + std::string(message) +
                         path("bad.pkg").string() + ": rejected\n");

    // Into a folder that unpack makes (gone afterwards) and into one that was there (kept as it
    // was): no image of a rejected package is left either way.
    fs::create_directory(path("kept"));
    spit(path("kept/note.txt"), Bytes{'n'});
    for (const char *folder : {"out", "kept"}) {
        r = run({"unpack", path("bad.pkg"), "-d", path(folder)});
        EXPECT_EQ(r.status, 1) << folder;
        EXPECT_THAT(r.out, HasSubstr(message)) << folder;
    }
    EXPECT_FALSE(fs::exists(path("out"))) << "the folder made for a rejected package was left";
    EXPECT_EQ(listing(path("kept")), std::set<std::string>{"note.txt"});

    // Under the build's keys (no key options) the header is noise: a silent rejection by the
    // device, explained by fwpack.
    r = run({"verify", path("fw.pkg")}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, path("fw.pkg").string() + ": rejected\n");
    EXPECT_THAT(r.err, HasSubstr("the magic is not \"FIRMWARE88\""));

    spit(path("short.pkg"), Bytes(2367, 0));
    r = run({"verify", path("short.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("shorter than a package header"));
}

TEST_F(Fwpack, KeyOptionsSelectTheKeys) {
    writePart("a.img", 4096, 10);
    ASSERT_EQ(run({"pack", "-o", path("fw.pkg"), "--app", path("a.img")}).status, 0);
    // All keys but APP's as packed: APP's check fails with the device's message.
    std::vector<std::string> args = {"verify", path("fw.pkg")};
    for (const auto &k : keyArgs()) {
        args.push_back(k);
    }
    args.push_back("--key");
    args.push_back("app=Zz9Zz9Zz");
    Result r = run(args, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("APP CRCERR,cal[0x"));
    // A later --key for the same part wins, and names are taken in any case.
    args.push_back("--key=aPp=" + std::string(kPartKeys[3]));
    r = run(args, false);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Fwpack, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{"verify", "x", "--header-key", "seven77"}, "a key is exactly 8 printable ASCII characters"},
        {{"verify", "x", "--key", "KERNEL=nine99999"}, "a key is exactly 8 printable ASCII characters"},
        {{"verify", "x", "--key", "BOOT=12345678"}, "NAME one of UBOOT, KERNEL, ROOTFS, APP, EXTEND"},
        {{"verify", "x", "--header-key"}, "option '--header-key' needs a value"},
        {{"verify", "x", "--uboot", "f"}, "unknown option '--uboot'"},
        {{"pack", "--kernel", "a", "--kernel", "b", "-o", "p"}, "--kernel given twice"},
        {{"pack", "--kernel", "a"}, "the output is missing"},
        {{"unpack", "p"}, "the output folder is missing"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args, false);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    for (const char *command : {"pack", "info", "verify", "unpack"}) {
        const Result r = run({command, "--help"}, false);
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr(std::string("Usage: fwpack ") + command));
        EXPECT_THAT(r.out, HasSubstr("--key NAME=KEY"));
    }
    EXPECT_THAT(run({"--help"}, false).out, HasSubstr("Usage: fwpack COMMAND"));
}

// The device allocates its part read buffer by the largest size of the five descriptors, present
// or not: beyond its memory the allocation fails after the "maxLenght" line, and so does fwpack.
TEST_F(Fwpack, RefusesWhatTheDeviceCannotAllocate) {
    IndependentPacker packer;
    ASSERT_TRUE(packer.ready());
    const Bytes kernel = pattern(10000, 12);
    Bytes pkg = packer.build({{1, 2368, kernel}}, 2368 + kernel.size());
    spit(path("ok.pkg"), pkg);
    packer.rewriteHeader(pkg, [](Bytes &h) { put32(h, 28 + 268 * 4 + 4, 0x7FFFFFFF); });
    spit(path("huge.pkg"), pkg);
    const std::string huge = path("huge.pkg");
    const std::string ok = path("ok.pkg");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        const char *err;
    };
    const std::vector<Case> cases = {
        {{"verify", huge}, 1, "Firmware maxLenght = 2147483647Bytes\n" + huge + ": rejected\n",
         "cannot allocate its part read buffer of 2147483647 bytes (device memory 134217728 bytes)"},
        {{"unpack", huge, "-d", path("out")}, 1,
         "Firmware maxLenght = 2147483647Bytes\n" + huge + ": rejected\n", "cannot allocate"},
        // Memory mode needs no part buffer: the device flashes it from memory.
        {{"verify", "--memory", huge}, 0, huge + ": accepted, 1 part\n", ""},
        {{"verify", "--device-memory", "2G", huge}, 0,
         "Firmware maxLenght = 2147483647Bytes\n" + huge + ": accepted, 1 part\n", ""},
        // A present part beyond the device memory; and a package as large as the memory, which
        // the device reads part by part.
        {{"verify", "--device-memory", "9999", ok}, 1,
         "Firmware maxLenght = 10000Bytes\n" + ok + ": rejected\n", "(device memory 9999 bytes)"},
        {{"verify", "--memory", "--device-memory", "12368", ok}, 0,
         "Firmware maxLenght = 10000Bytes\n" + ok + ": accepted, 1 part\n",
         "do not fit the device memory (12368 bytes): the device reads it part by part"},
        {{"verify", "--memory", "--device-memory", "12369", ok}, 0, ok + ": accepted, 1 part\n", ""},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        std::string what;
        for (const std::string &a : c.args) {
            what += a + " ";
        }
        EXPECT_EQ(r.status, c.status) << what << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
    }
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_EQ(run({"verify", "--device-memory", "12X", ok}).status, 2);
}

// An accepted package whose images cannot be written: what failed is said, the exit status is
// its own, and nothing is left, also when a later image fails after earlier ones were in place.
TEST_F(Fwpack, OutputFailuresAreNotRejections) {
    writePart("u.img", 4096, 13);
    writePart("k.img", 20000, 14);
    writePart("a.img", 4096, 15);
    const std::string pkg = path("fw.pkg");
    ASSERT_EQ(run({"pack", "-o", pkg, "--uboot", path("u.img"), "--kernel", path("k.img"), "--app",
                   path("a.img")})
                  .status,
              0);

    // A file-size limit below the kernel image.
    Result r = run({"unpack", pkg, "-d", path("out")}, true, {}, 10000);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr(path("out/kernel.bin").string() +
                                 ": cannot write the KERNEL image: File too large"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("rejected")));
    EXPECT_FALSE(fs::exists(path("out")));

    // A folder stands at app.bin's place, which the last rename would fail on: refused when the
    // image is opened, and the images written before it go.
    fs::create_directories(path("kept/app.bin/inside"));
    r = run({"unpack", pkg, "-d", path("kept")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "fwpack: " + path("kept/app.bin").string() +
                         ": cannot write the APP image: Is a directory\n");
    EXPECT_EQ(listing(path("kept")), std::set<std::string>{"app.bin"});
    EXPECT_EQ(r.out, "Firmware maxLenght = 20000Bytes\n");

    // No space left and a read-only folder, on a small file system of a private mount namespace.
    std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount"};
    if (geteuid() != 0) {
        unshare = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount"};
    }
    fs::create_directory(path("small"));
    struct Case {
        const char *options;
        const char *dir;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"size=12k", "small/out", path("small/out/kernel.bin").string() +
                                      ": cannot write the KERNEL image: No space left on device"},
        {"ro", "small", path("small/uboot.bin").string() +
                            ": cannot write the UBOOT image: Read-only file system"},
        {"ro", "small/out", path("small/out").string() + ": cannot make the folder: Read-only file system"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> prefix = unshare;
        const std::string script = "mount -t tmpfs -o " + std::string(c.options) +
                                   " fwpack-test \"$0\" || exit 77; \"$@\"; rc=$?; "
                                   "echo \"left: $(ls -A \"$0\")\"; exit $rc";
        prefix.insert(prefix.end(), {"/bin/sh", "-c", script, path("small").string()});
        r = run({"unpack", pkg, "-d", path(c.dir)}, true, prefix);
        if (r.status == 77 || (r.status == 1 && r.err.rfind("unshare:", 0) == 0)) {
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
        }
        EXPECT_EQ(r.status, 3) << c.options << " " << c.dir << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.out, testing::EndsWith("left: \n")) << c.options << " " << c.dir;
        EXPECT_THAT(r.out, testing::Not(HasSubstr("rejected")));
    }
}

// Two parts over the same bytes: each image is what file mode reads for it, written whole before
// the next part is taken up (the writes cannot run ahead of the checks there).
TEST_F(Fwpack, OverlappingPartsUnpackAsFileModeSeesThem) {
    IndependentPacker packer;
    ASSERT_TRUE(packer.ready());
    const Bytes kernel = pattern(9000, 16);
    Bytes pkg = packer.build({{1, 2368, kernel}}, 2368 + kernel.size());
    // APP's head lies over the end of KERNEL's head and the start of its tail.
    const size_t appAt = 2368 + 3000;
    Bytes app(pkg.begin() + appAt, pkg.begin() + appAt + 6000); // the stored bytes there
    packer.encipher(app.data(), 4096, kPartKeys[3], false);
    packer.rewriteHeader(pkg, [&](Bytes &h) {
        put32(h, 24, (1U << 1) | (1U << 3));
        put32(h, 28 + 268 * 3, static_cast<uint32_t>(appAt));
        put32(h, 28 + 268 * 3 + 4, 6000);
        put32(h, 28 + 268 * 3 + 8, IndependentPacker::crc(app.data(), app.size()));
    });
    spit(path("overlap.pkg"), pkg);
    const Result r = run({"unpack", path("overlap.pkg"), "-d", path("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("APP overlaps KERNEL"));
    EXPECT_EQ(slurpBytes(path("out/kernel.bin")), kernel);
    EXPECT_EQ(slurpBytes(path("out/app.bin")), app);
}

// info shows each descriptor field as the header holds it: the offset unsigned, even past 2^31,
// the size signed, with a note where it cannot be a part's length.
TEST_F(Fwpack, InfoShowsDescriptorFieldsAsTheHeaderHoldsThem) {
    IndependentPacker packer;
    ASSERT_TRUE(packer.ready());
    Bytes pkg = packer.build({{1, 2368, pattern(4096, 12)}}, 2368 + 4096);
    packer.rewriteHeader(pkg, [](Bytes &h) {
        put32(h, 24, 0x1A); // KERNEL, APP, EXTEND
        put32(h, 28 + 268 * 3, 0x80000000U);
        put32(h, 28 + 268 * 3 + 4, 0xFFFFFFFFU);
        put32(h, 28 + 268 * 4, 0xFFFFFFFFU);
        put32(h, 28 + 268 * 4 + 4, 0x7FFFFFFFU);
        put32(h, 28 + 268 * 4 + 8, 0xFEDCBA98U);
    });
    spit(path("fw.pkg"), pkg);

    const Result r = run({"info", path("fw.pkg")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("(" + std::to_string(pkg.size()) + " bytes)\n"));
    EXPECT_THAT(r.out, HasSubstr("  APP     offset 2147483648  size         -1  crc 0x00000000  (size below 4096)\n"));
    EXPECT_THAT(r.out, HasSubstr("  EXTEND  offset 4294967295  size 2147483647  crc 0xFEDCBA98  "
                                 "(passes the end of the file)\n"));
}

TEST_F(Fwpack, InfoShowsAWrongHeaderCrc) {
    IndependentPacker packer;
    ASSERT_TRUE(packer.ready());
    Bytes pkg = packer.build({{1, 2368, pattern(4096, 11)}}, 2368 + 4096);
    // Re-encipher the header with one reserved byte changed and the CRC left as it was.
    Bytes header(pkg.begin(), pkg.begin() + 2368);
    EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, des, nullptr, reinterpret_cast<const uint8_t *>(kHeaderKey), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, header.data(), &n, header.data(), 2368);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    const uint32_t stored = header[16] | header[17] << 8 | header[18] << 16 | static_cast<uint32_t>(header[19]) << 24;
    header[2000] ^= 1;
    packer.encipher(header.data(), 2368, kHeaderKey);
    std::copy(header.begin(), header.end(), pkg.begin());
    spit(path("fw.pkg"), pkg);

    Result r = run({"info", path("fw.pkg")});
    EXPECT_EQ(r.status, 1);
    char line[96];
    snprintf(line, sizeof line, "header CRC: stored 0x%08X, computed 0x", stored);
    EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_THAT(r.out, HasSubstr("(MISMATCH)"));

    r = run({"verify", path("fw.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, testing::StartsWith("HEAD CRCERR,cal[0x"));
}

// fwpack with the calls that put its outputs in place failing on demand (tools/common's
// failing_calls: FAIL_FSYNC, FAIL_CLOSE_HIDDEN, FAIL_RENAME_TO, FSYNC_WAITS).
std::vector<std::string> failingCalls(const std::string &settings) {
    std::vector<std::string> args = {"/usr/bin/env", "LD_PRELOAD=" FAILING_CALLS_LIB,
                                      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    std::istringstream words(settings);
    for (std::string w; words >> w;) {
        args.push_back(w);
    }
    return args;
}

// What must never happen to files that are there already: an output written over an input, a
// failed unpack that leaves some images new and some gone, a sync or close failure said as
// done. Each row: the exit status, the first line said, and every file of the folder as it was
// (a symbolic link is followed; the file it names is replaced, the link stays).
TEST_F(Fwpack, OutputsNeverReplaceInputsAndFailedWritesKeepTheEarlierFiles) {
    writePart("u.img", 4096, 30);
    writePart("k.img", 6000, 31);
    writePart("a.img", 4096, 32);
    const std::string pkg = path("fw.pkg");
    ASSERT_EQ(run({"pack", "-o", pkg, "--uboot", path("u.img"), "--kernel", path("k.img"), "--app",
                   path("a.img")})
                  .status,
              0);
    ASSERT_EQ(run({"keygen", "-o", path("signing")}, false).status, 0);
    fs::create_hard_link(path("k.img"), path("hard.pkg"));
    fs::create_symlink("k.img", path("link.pkg"));
    fs::create_symlink("none/x.pkg", path("dangling.pkg"));
    // A package whose own name is that of its KERNEL image, unpacked into its own folder.
    fs::create_directory(path("self"));
    fs::copy_file(pkg, path("self/kernel.bin"));
    // A folder of earlier images.
    fs::create_directory(path("old"));
    for (const char *name : {"uboot.bin", "kernel.bin", "app.bin"}) {
        spit(path("old") / name, Bytes{'o', 'l', 'd'});
    }
    const std::string u = path("u.img"), k = path("k.img");
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::string preload; // a failing call, for failingCalls()
        int status;
        std::string first;
    };
    const std::vector<Row> rows = {
        {"pack over its own input", {"pack", "-o", u, "--uboot", u}, "", 1,
         u + ": cannot write the package: it is the UBOOT part's input " + u},
        {"pack over a hard link of an input", {"pack", "-o", path("hard.pkg"), "--uboot", u, "--kernel", k},
         "", 1, path("hard.pkg").string() + ": cannot write the package: it is the KERNEL part's input " + k},
        {"pack through a link to an input", {"pack", "-o", path("link.pkg"), "--kernel", k}, "", 1,
         path("link.pkg").string() + ": cannot write the package: it is the KERNEL part's input " + k},
        {"pack over its signing key", {"pack", "-o", path("signing.key"), "--kernel", k, "--sign", path("signing.key")},
         "", 1, path("signing.key").string() + ": cannot write the package: it is the signing key " + path("signing.key").string()},
        {"pack through a link to nothing", {"pack", "-o", path("dangling.pkg"), "--kernel", k}, "", 1,
         path("dangling.pkg").string() + ": cannot write the package: a symbolic link to a missing file"},
        {"unpack over the package", {"unpack", path("self/kernel.bin"), "-d", path("self")}, "", 3,
         path("self/kernel.bin").string() + ": cannot write the KERNEL image: it is the package being unpacked"},
        {"unpack whose last rename fails", {"unpack", pkg, "-d", path("old")}, "FAIL_RENAME_TO=app.bin", 3,
         path("old/app.bin").string() + ": cannot write: Input/output error"},
        {"unpack whose last rename fails, no hard links", {"unpack", pkg, "-d", path("old")},
         "FAIL_LINK=1 FAIL_RENAME_TO=app.bin", 3, path("old/app.bin").string() + ": cannot write: Input/output error"},
        {"unpack whose sync fails", {"unpack", pkg, "-d", path("old")}, "FAIL_FSYNC=1", 3,
         path("old/uboot.bin").string() + ": cannot write: Input/output error"},
        {"unpack whose close fails", {"unpack", pkg, "-d", path("old")}, "FAIL_CLOSE_HIDDEN=1", 3,
         path("old/uboot.bin").string() + ": cannot write: Input/output error"},
        {"pack whose sync fails", {"pack", "-o", pkg, "--kernel", k}, "FAIL_FSYNC=1", 1,
         pkg + ": cannot write the package: Input/output error"},
        {"pack whose close fails", {"pack", "-o", pkg, "--kernel", k}, "FAIL_CLOSE_HIDDEN=1", 1,
         pkg + ": cannot write the package: Input/output error"},
    };
    // Every file below the test's folder, with its contents.
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            const std::string name = fs::relative(e.path(), dir_).string();
            files[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                          : e.is_regular_file() ? slurp(e.path())
                                                : "folder";
        }
        return files;
    };
    for (const Row &r : rows) {
        const auto before = snapshot();
        const Result got = run(r.args, true, r.preload.empty() ? std::vector<std::string>{} : failingCalls(r.preload));
        EXPECT_EQ(got.status, r.status) << r.what << "\n" << got.err;
        EXPECT_EQ(got.err.substr(0, got.err.find('\n')), "fwpack: " + r.first) << r.what;
        EXPECT_THAT(got.out, testing::Not(testing::AnyOf(HasSubstr(" bytes, "), HasSubstr(".bin\n"))))
            << r.what << ": said done";
        EXPECT_TRUE(snapshot() == before) << r.what << ": files changed";
    }

    // Without hard links the earlier images move aside instead, and the new ones replace them.
    const Result moved = run({"unpack", pkg, "-d", path("old")}, true, failingCalls("FAIL_LINK=1"));
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(listing(path("old")), (std::set<std::string>{"uboot.bin", "kernel.bin", "app.bin"}));
    EXPECT_EQ(slurpBytes(path("old/kernel.bin")), slurpBytes(path("k.img")));

    // Through a link to a file that is no input: the file is replaced, the link stays.
    spit(path("target.pkg"), Bytes{'o', 'l', 'd'});
    fs::create_symlink("target.pkg", path("current.pkg"));
    const Result r = run({"pack", "-o", path("current.pkg"), "--kernel", k});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path("current.pkg")));
    EXPECT_EQ(fs::file_size(path("target.pkg")), 2368u + 6000u);
}

// SIGINT, SIGTERM or SIGHUP while the outputs are pending (fwpack waits in its first sync):
// the pending files and the folder made for them go, and fwpack ends by that signal.
TEST_F(Fwpack, SignalsRemoveThePendingOutputs) {
    writePart("k.img", 6000, 33);
    writePart("a.img", 4096, 34);
    const std::string pkg = path("fw.pkg");
    ASSERT_EQ(run({"pack", "-o", pkg, "--kernel", path("k.img"), "--app", path("a.img")}).status, 0);
    fs::create_directory(path("pkgout"));
    struct Row {
        const char *what;
        std::vector<std::string> args;
        fs::path out; // what must be as it was afterwards
        bool made;    // a folder made by the run
    };
    const std::vector<Row> rows = {
        {"pack", {"pack", "-o", path("pkgout/new.pkg"), "--kernel", path("k.img")}, path("pkgout"), false},
        {"unpack", {"unpack", pkg, "-d", path("images")}, path("images"), true},
    };
    for (const Row &row : rows) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string log = path("calls.log");
            fs::remove(log);
            std::vector<std::string> args = failingCalls("FSYNC_WAITS=1");
            args.insert(args.begin() + 1, "FAILING_CALLS_LOG=" + log);
            args.push_back(FWPACK_PROGRAM);
            args.insert(args.end(), row.args.begin(), row.args.end());
            const auto k = keyArgs();
            args.insert(args.end(), k.begin(), k.end());
            std::vector<char *> argv;
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(kHangSeconds);
                execv(argv[0], argv.data());
                _exit(127);
            }
            ASSERT_GT(pid, 0);
            // Until fwpack is in its sync; the 10 s alarm ends a run that never gets there.
            int status = 0;
            while (slurp(log).find("fsync") == std::string::npos && waitpid(pid, &status, WNOHANG) == 0) {
                usleep(10000);
            }
            kill(pid, sig);
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
                << row.what << " " << strsignal(sig) << ": status " << status;
            if (row.made) {
                EXPECT_FALSE(fs::exists(row.out)) << row.what << " " << strsignal(sig);
            } else {
                EXPECT_TRUE(fs::is_empty(row.out)) << row.what << " " << strsignal(sig);
            }
        }
    }
}

} // namespace
