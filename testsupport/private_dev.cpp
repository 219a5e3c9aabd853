// Linked into every test program: run as root, the program starts again through private_dev.sh,
// in a mount namespace whose /dev and /tmp are its own. The nodes, FIFOs and fixed /tmp paths the
// tests hand the tools are then theirs alone, whether the program runs under ctest or by hand, and
// a broken tool can never replace the machine's /dev/full.
//
// It runs before main, while the program has a single thread, and takes its own command line from
// /proc (which qemu-arm answers with the emulated program's).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string Link(const char *path) {
    char buf[4096];
    const ssize_t n = readlink(path, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "private_dev: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

struct EnterPrivateDevices {
    EnterPrivateDevices() {
        if (geteuid() != 0) return;  // cannot touch the machine's nodes; root-only rows skip
        const char *inside = std::getenv("CAMDEV_PRIVATE_DEV");
        const std::string ns = Link("/proc/self/ns/mnt");
        if (inside != nullptr && !ns.empty() && ns == inside) return;

        const std::string exe = Link("/proc/self/exe");
        if (exe.empty()) Fail("cannot read /proc/self/exe");
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> args = {"/bin/sh", CAMDEV_PRIVATE_DEV_SCRIPT};
        const std::string emulator = CAMDEV_TEST_EMULATOR;
        for (size_t at = 0; at < emulator.size();) {
            const size_t end = std::min(emulator.find(' ', at), emulator.size());
            if (end > at) args.push_back(emulator.substr(at, end - at));
            at = end + 1;
        }
        args.push_back(exe);
        // Arguments after argv[0], which the exec above replaces by the program's own path.
        size_t at = cmdline.find('\0');
        while (at != std::string::npos && at + 1 < cmdline.size()) {
            const size_t end = cmdline.find('\0', at + 1);
            args.push_back(cmdline.substr(at + 1, end - at - 1));
            at = end;
        }
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        execv(argv[0], argv.data());
        Fail("cannot start " CAMDEV_PRIVATE_DEV_SCRIPT);
    }
};

const EnterPrivateDevices enter;

}  // namespace
