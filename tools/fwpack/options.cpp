// fwpack: the command line of each command.
#include "fwpack.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fwpack {

// A byte count, optionally with K, M or G (powers of 1024).
bool parseSize(const std::string &text, uint64_t &out) {
    // The first character must be a digit because strtoull would also take leading spaces and a
    // sign: "-1" would come back as 18446744073709551615 instead of being refused.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0) {
        return false;
    }
    unsigned shift = 0;
    // What follows the digits must be exactly one unit letter or nothing, so "64k" gives 64 << 10
    // = 65536 while "64KB" and "64 K" are refused.
    const std::string unit = end;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M" || unit == "m") {
        shift = 20;
    } else if (unit == "G" || unit == "g") {
        shift = 30;
    } else if (!unit.empty()) {
        return false;
    }
    // Tested before shifting, since the shift would silently drop high bits. For G the limit is
    // 2^34 - 1, so "17179869184G", which is 2^64 bytes, is refused.
    if (v > (UINT64_MAX >> shift)) {
        return false;
    }
    out = static_cast<uint64_t>(v) << shift;
    return true;
}

// Takes the key as its literal characters, with no padding or trimming. The result is FW_KEY_LEN
// raw bytes without a terminating zero, and out is left alone when the text is refused.
bool parseKey(const std::string &text, uint8_t out[FW_KEY_LEN]) {
    if (text.size() != FW_KEY_LEN) {
        return false;
    }
    for (char c : text) {
        // Space (0x20) is allowed. A byte above 0x7F fails one test or the other, depending on
        // whether char is signed.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    memcpy(out, text.data(), FW_KEY_LEN);
    return true;
}

// Finds a part by name in either case: the copy in name is raised to upper case, so "kernel"
// matches "KERNEL". The result indexes the per-part arrays such as args.keys.part, and -1 means no
// such part.
int partIndexByName(std::string name) {
    for (char &c : name) {
        // toupper is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    for (int i = 0; i < FW_PART_COUNT; ++i) {
        if (name == g_fwPartName[i]) {
            return i;
        }
    }
    return -1;
}

// A security version: decimal, 0 to 2^32 - 1.
bool parseVersion(const std::string &text, uint32_t &out) {
    // Ten digits are enough for 4294967295 and too few to overflow strtoull, so errno needs no
    // check. The length limit counts leading zeros too.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    // Ten digits still reach 9999999999, so 4294967296 and above are caught here.
    if (v > UINT32_MAX) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// The DES key form of --key, NAME=KEY: an '=' and no '/'. Anything else is a key file; a file
// whose name has an '=' is named with a folder ("./a=b.pub").
bool isPartKey(const std::string &value) {
    return value.find('=') != std::string::npos && value.find('/') == std::string::npos;
}

// Parses the words after the command's name; argv[0] is already an argument. Returns 0, or what
// usageError returns at the first mistake. Required options and the number of positional arguments
// are left to the command functions.
int parseArgs(Command command, const char *name, int argc, char **argv, Args &args) {
    bool optionsDone = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty word count as positional, as does everything after "--".
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        // Parsing stops here with success and the remaining words unread, so the caller must look
        // at args.help before relying on the other fields.
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            return 0;
        }
        std::string value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        // Only long options are split, and at the first '=': "--key=APP=12345678" becomes "--key"
        // with the value "APP=12345678". A short form such as "-o=x" stays whole and ends as an
        // unknown option.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        // Moves i past a value given as the next word, so the loop does not parse it again. That
        // word is taken even if it begins with '-'. An inline value may be empty, which is why the
        // branches below test for it.
        auto takeValue = [&]() -> bool {
            if (inlineValue) {
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            value = argv[++i];
            return true;
        };
        // This option takes no value, so it is handled before takeValue could swallow the next
        // word. "--memory=x" falls through and is reported as unknown.
        if (arg == "--memory" && !inlineValue &&
            (command == Command::Verify || command == Command::Unpack)) {
            args.memory = true;
            continue;
        }
        bool known = true;
        int partOption = -1;
        for (int p = 0; p < FW_PART_COUNT; ++p) {
            if (command == Command::Pack && arg == kPartOption[p]) {
                partOption = p;
            }
        }
        const bool isOutput = (command == Command::Pack && (arg == "-o" || arg == "--output")) ||
                              (command == Command::Unpack && (arg == "-d" || arg == "--dir")) ||
                              (command == Command::Keygen && (arg == "-o" || arg == "--out"));
        const bool isDeviceMemory =
            arg == "--device-memory" && (command == Command::Verify || command == Command::Unpack);
        // In pack the key file has its own option, --sign, and --key always means a part's DES
        // key. In sign and verify --key has both meanings, and isPartKey decides by the value.
        const bool isSignKey = (command == Command::Pack && arg == "--sign") ||
                               ((command == Command::Sign || command == Command::Verify) &&
                                arg == "--key");
        const bool isVersion =
            arg == "--version" && (command == Command::Pack || command == Command::Sign);
        // Decided before a value is taken, so that a misspelt option at the end of the line is
        // called unknown and not short of a value.
        if (arg != "--header-key" && arg != "--key" && partOption < 0 && !isOutput &&
            !isDeviceMemory && !isVersion && !isSignKey) {
            known = false;
        }
        if (!known) {
            return usageError(name, "%s: unknown option '%s'", name, arg.c_str());
        }
        if (!takeValue()) {
            return usageError(name, "%s: option '%s' needs a value", name, arg.c_str());
        }
        if (isVersion) {
            if (args.hasVersion) {
                return usageError(name, "--version given twice");
            }
            if (!parseVersion(value, args.securityVersion)) {
                return usageError(name, "--version takes a number from 0 to 4294967295");
            }
            args.hasVersion = true;
        } else if (arg == "--key" && isSignKey && !isPartKey(value)) {
            if (!args.signKey.empty()) {
                return usageError(name, "%s: give one key file", name);
            }
            if (value.empty()) {
                return usageError(name, "--key needs a key file");
            }
            args.signKey = value;
        } else if (isSignKey && arg == "--sign") {
            if (!args.signKey.empty()) {
                return usageError(name, "--sign given twice");
            }
            if (value.empty()) {
                return usageError(name, "--sign needs a private key file");
            }
            args.signKey = value;
        } else if (isDeviceMemory) {
            if (!parseSize(value, args.deviceMemory)) {
                return usageError(name, "--device-memory takes a byte count, optionally with K, M or G");
            }
        } else if (arg == "--header-key") {
            if (!parseKey(value, args.keys.header)) {
                return usageError(name, "--header-key: a key is exactly 8 printable ASCII characters");
            }
        } else if (arg == "--key") {
            const size_t sep = value.find('=');
            // A value without '=' gets index -1 and so the same message as an unknown part name.
            const int index = sep == std::string::npos ? -1 : partIndexByName(value.substr(0, sep));
            if (index < 0) {
                return usageError(name,
                                  "--key takes NAME=KEY with NAME one of UBOOT, KERNEL, ROOTFS, APP, EXTEND");
            }
            // The key is everything after the first '=', so it may hold '=' itself: "APP=abc=defg"
            // gives the key "abc=defg".
            if (!parseKey(value.substr(sep + 1), args.keys.part[index])) {
                return usageError(name, "--key %s: a key is exactly 8 printable ASCII characters",
                                  g_fwPartName[index]);
            }
        } else if (partOption >= 0) {
            if (!args.input[partOption].empty()) {
                return usageError(name, "%s given twice", arg.c_str());
            }
            if (value.empty()) {
                return usageError(name, "%s needs a file name", arg.c_str());
            }
            args.input[partOption] = value;
        } else {
            // The unknown-option test above leaves only the output options for this last branch.
            if (!args.output.empty()) {
                return usageError(name, "%s given twice", arg.c_str());
            }
            if (value.empty()) {
                return usageError(name, "%s needs a path", arg.c_str());
            }
            args.output = value;
        }
    }
    return 0;
}

} // namespace fwpack
