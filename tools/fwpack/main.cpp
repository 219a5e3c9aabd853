// fwpack: makes and inspects firmware packages of the camera device, with the device's own DES,
// CRC-32 and package checks.
//
//   fwpack pack -o OUT [--uboot F] [--kernel F] [--rootfs F] [--app F] [--extend F]
//   fwpack info PKG
//   fwpack verify PKG [--memory] [--device-memory SIZE]
//   fwpack unpack PKG -d DIR [--memory] [--device-memory SIZE]
//   fwpack keygen --out NAME
//   fwpack sign --key PRIVATE [--version N] PKG
//
// Every command takes --header-key KEY and --key NAME=KEY for packages made with other keys than
// the build's. Outputs are written beside their final name and renamed into place only when
// complete, so a failed run leaves nothing behind. verify and unpack read the package through a
// private mapping: each part is deciphered in place and written out from there, in one pass.
#include "fwpack.h"

#include "fault.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace fwpack {
namespace {

const char kMainHelp[] =
    "Usage: fwpack COMMAND [OPTIONS]\n"
    "Make and inspect firmware packages of the camera device.\n"
    "\n"
    "Commands:\n"
    "  pack -o OUT [--uboot F] [--kernel F] [--rootfs F] [--app F] [--extend F]\n"
    "                      make a package from plain part images\n"
    "  info PKG            show the deciphered header\n"
    "  verify PKG [--key PUBLIC]\n"
    "                      apply the device's checks, with the device's messages; with a\n"
    "                      public key, as a device holding it does\n"
    "  unpack PKG -d DIR   verify, then write each plain part to DIR/<part>.bin\n"
    "  keygen --out NAME   make a signing key pair: NAME.key (private), NAME.pub\n"
    "  sign --key PRIVATE PKG\n"
    "                      append a signature block to PKG (replacing one it has)\n"
    "\n"
    "Keys (every command; the defaults are the build's):\n"
    "  --header-key KEY    key of the package header\n"
    "  --key NAME=KEY      key of part NAME: UBOOT, KERNEL, ROOTFS, APP or EXTEND\n"
    "A key is exactly 8 printable ASCII characters.\n"
    "\n"
    "'fwpack COMMAND --help' shows the options of one command.\n"
    "Exit status: 0 success, 1 failure or package rejected, 2 wrong usage,\n"
    "3 the images of an accepted package could not be written (unpack).\n";

const char kKeyHelp[] =
    "  --header-key KEY    key of the package header (default: the build's)\n"
    "  --key NAME=KEY      key of part NAME, one of UBOOT, KERNEL, ROOTFS, APP, EXTEND\n"
    "                      (default: the build's); a key is 8 printable ASCII characters\n";

const char kPackHelp[] =
    "Usage: fwpack pack -o OUT [--uboot F] [--kernel F] [--rootfs F] [--app F] [--extend F]\n"
    "                   [--sign PRIVATE [--version N]] [KEY OPTIONS]\n"
    "Writes a package that the device accepts: the header enciphered under the header key, the\n"
    "given parts after it in part order, each with its first 4096 bytes enciphered under its key\n"
    "and its CRC-32 taken over the plain part. Every part must be at least 4096 bytes long.\n"
    "OUT is written only when complete.\n"
    "\n"
    "  -o, --output OUT    the package to write\n"
    "  --uboot F, --kernel F, --rootfs F, --app F, --extend F\n"
    "                      plain image of that part\n"
    "  --sign PRIVATE      sign it too, as 'fwpack sign --key PRIVATE' does\n"
    "  --version N         with --sign: the security version (default 0)\n";

const char kInfoHelp[] =
    "Usage: fwpack info PKG [KEY OPTIONS]\n"
    "Shows the deciphered header of PKG: magic, stored and computed header CRC, part mask, and\n"
    "the offset, size and CRC of every present part, and its signature block: none, or its\n"
    "algorithm, key ID and security version (not checked: that is 'verify --key'). Exits 1\n"
    "when the magic or the header CRC is wrong or the signature block is damaged.\n";

#define FWPACK_MEMORY_HELP \
    "  --memory            read the package whole into memory, as the device does for a package\n" \
    "                      in /tmp that fits in its free RAM (default: part by part from the\n" \
    "                      file, as for the SD card and USB sources); a package as large as\n" \
    "                      the device memory is read part by part, as the device does\n" \
    "  --device-memory SIZE\n" \
    "                      the most the device can allocate at once, in bytes or with K, M or G\n" \
    "                      (default 128M); a part read buffer larger than that fails as it does\n" \
    "                      on the device\n"

const char kVerifyHelp[] =
    "Usage: fwpack verify PKG [--key PUBLIC] [--memory] [--device-memory SIZE] [KEY OPTIONS]\n"
    "Applies the device's checks to PKG in the device's order and prints the device's messages.\n"
    "Exits 0 only for a package that the device would flash.\n"
    "\n"
    "  --key PUBLIC        check it as a device holding this public key does: the signature\n"
    "                      block first, then each range against its signed digest as the\n"
    "                      checks read it (a value with an '=' and no '/' is a part's DES\n"
    "                      key, NAME=KEY)\n"
    FWPACK_MEMORY_HELP;

const char kUnpackHelp[] =
    "Usage: fwpack unpack PKG -d DIR [--memory] [--device-memory SIZE] [KEY OPTIONS]\n"
    "Verifies PKG as 'fwpack verify' does and writes each plain part to DIR under its image file\n"
    "name (uboot.bin, kernel.bin, rootfs.bin, app.bin, extend.bin). DIR is made if missing.\n"
    "Nothing is written unless the whole package is accepted, and nothing is left when the\n"
    "images cannot all be written (exit status 3).\n"
    "\n"
    "  -d, --dir DIR       where to write the images\n" FWPACK_MEMORY_HELP;

#define FWPACK_SIGNATURE_HELP \
    "The signature block follows everything the header points at: the SHA-256 of the 2368\n" \
    "stored header bytes and of each present part's stored bytes, the part mask and a\n" \
    "security version, signed with Ed25519. A device that holds public keys flashes only a\n" \
    "package signed with one of them; any other device ignores the block.\n"

const char kKeygenHelp[] =
    "Usage: fwpack keygen --out NAME\n"
    "Makes an Ed25519 key pair: NAME.key, the private key in PEM, readable by its owner only,\n"
    "and NAME.pub, the public key in PEM for the device's /etc/firmware/keys/. Existing files\n"
    "are never overwritten. Prints the key ID: the first 8 bytes of the SHA-256 of the raw\n"
    "public key, in hex.\n"
    "\n"
    "  -o, --out NAME      the two files' name without .key and .pub\n";

const char kSignHelp[] =
    "Usage: fwpack sign --key PRIVATE [--version N] PKG [KEY OPTIONS]\n"
    "Applies the device's checks to PKG and appends a signature block made with PRIVATE; a\n"
    "block PKG already carries is replaced. PKG is rewritten under a temporary name and\n"
    "renamed when complete, so it is either signed or as it was.\n"
    "\n" FWPACK_SIGNATURE_HELP
    "\n"
    "  --key PRIVATE       the private key file of 'fwpack keygen' (a value with an '=' and\n"
    "                      no '/' is a part's DES key, NAME=KEY, as for every command)\n"
    "  --version N         the security version, 0 to 4294967295 (default 0): a device refuses\n"
    "                      a package below the floor in its /etc/firmware/min-version\n";

} // namespace
} // namespace fwpack

using namespace fwpack;

int main(int argc, char **argv) {
    // A file-size limit then shows as a failed write (EFBIG) that is reported, not as a signal.
    signal(SIGXFSZ, SIG_IGN);
    installFaultHandler();
    if (argc < 2) {
        fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        fputs(kMainHelp, stdout);
        return kExitOk;
    }
    struct Entry {
        const char *name;
        Command command;
        const char *help;
        int (*run)(const Args &);
    };
    static const Entry entries[] = {
        {"pack", Command::Pack, kPackHelp, cmdPack},
        {"info", Command::Info, kInfoHelp, cmdInfo},
        {"verify", Command::Verify, kVerifyHelp, cmdVerify},
        {"unpack", Command::Unpack, kUnpackHelp, cmdUnpack},
        {"keygen", Command::Keygen, kKeygenHelp, cmdKeygen},
        {"sign", Command::Sign, kSignHelp, cmdSign},
    };
    for (const Entry &e : entries) {
        if (name != e.name) {
            continue;
        }
        Args args;
        const int rc = parseArgs(e.command, e.name, argc - 2, argv + 2, args);
        if (rc != 0) {
            return rc;
        }
        if (args.help) {
            printf("%s\nKey options:\n%s", e.help, kKeyHelp);
            return kExitOk;
        }
        return e.run(args);
    }
    return usageError(nullptr, "unknown command '%s'", name.c_str());
}
