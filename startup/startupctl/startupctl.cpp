/*
 * Turns a command line into System V messages. Main passes the arguments to Parse, which fills an
 * Options; Run then settles on one queue id, from the id given or from a key, and calls Send once
 * for an update or in a loop for heartbeats. Parse opens no queue, so a usage error ends before
 * anything is sent. Send copies the text without checking its length and depends on Parse having
 * done so. Waiting between heartbeats goes through the SleepFn the caller supplies.
 */
#include "startupctl.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "pub_msg.h"

namespace startupctl {
namespace {

#define STARTUPCTL_SYNOPSIS                                                                     \
    "usage: startupctl [--key KEY | --msqid ID] heartbeat SLOT [--every SECONDS] [--count N]\n"   \
    "       startupctl [--key KEY | --msqid ID] update TEXT\n"

constexpr char kShortUsage[] = STARTUPCTL_SYNOPSIS "Try 'startupctl --help' for more.\n";
constexpr char kUsage[] =
    STARTUPCTL_SYNOPSIS
    "\n"
    "  heartbeat SLOT     send the heartbeat of client slot SLOT (the supervisor watches 1, 2, 3)\n"
    "                     to the watchdog queue, every SECONDS (default 10) N times or until\n"
    "                     killed\n"
    "  update TEXT        ask the supervisor for an upgrade from the source TEXT names (MTD, MMC,\n"
    "                     USB) on the startup queue; no reply is awaited\n"
    "  --key KEY          use the queue with this key (decimal, or hex with 0x)\n"
    "  --msqid ID         use the existing queue with this id\n";

// One day, 86400 seconds. The --every error message in Parse spells the number out, so the two
// change together.
constexpr double kLongestInterval = 24 * 3600;

// fmt must take exactly one string. Messages without an argument pass "%s" as fmt and the message
// itself as arg.
int UsageError(FILE *err, const char *fmt, const char *arg) {
    fputs("startupctl: ", err);
    fprintf(err, fmt, arg);
    fputs("\n", err);
    fputs(kShortUsage, err);
    return kUsageError;
}

// Base 0 lets strtol read decimal, 0x hex and a leading 0 as octal, so "010" gives 8. *out is
// written on success only.
bool ParseLong(const char *s, long min, long max, long *out) {
    if (*s == '\0') return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 0);
    // errno catches values beyond long, *end catches trailing characters as in "3x", and the
    // bounds do the rest.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char *s, double *out) {
    if (*s == '\0') return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(s, &end);
    // strtod accepts "nan" and "inf". NaN compares false with both bounds, so only isfinite stops
    // it.
    if (errno != 0 || *end != '\0' || !isfinite(v) || v < 0 || v > kLongestInterval) return false;
    *out = v;
    return true;
}

}  // namespace

// Options and positionals may come in any order: the loop only collects them, and checks that need
// the whole line follow it. After an error *opts may be partly filled, so it is usable only when
// kOk is returned without help.
int Parse(int argc, char **argv, Options *opts, FILE *out, FILE *err, bool *helpShown) {
    *helpShown = false;
    // The commands take two positionals; the third place lets "heartbeat 1 2" reach the message
    // about exactly one SLOT. A fourth is refused at once.
    const char *positional[3] = {};
    int npositional = 0;
    bool haveEvery = false, haveCount = false;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(kUsage, out);
            *helpShown = true;
            return kOk;
        }
        if (strcmp(arg, "--") == 0) {  // everything after it is positional, e.g. a text "-x"
            for (++i; i < argc; ++i) {
                if (npositional == 3) return UsageError(err, "unexpected argument '%s'", argv[i]);
                positional[npositional++] = argv[i];
            }
            break;
        }
        if (strncmp(arg, "--", 2) != 0) {
            if (npositional == 3) return UsageError(err, "unexpected argument '%s'", arg);
            positional[npositional++] = arg;
            continue;
        }
        // An option with its value, as "--opt VALUE" or "--opt=VALUE".
        std::string name = arg;
        const char *value = nullptr;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            // For "--count=3" eq is 7: value points at "3" inside argv and name shrinks to
            // "--count".
            value = arg + eq + 1;
            name.resize(eq);
        } else if (name == "--every" || name == "--count" || name == "--key" ||
                   name == "--msqid") {
            if (i + 1 >= argc) return UsageError(err, "option %s needs a value", arg);
            // The next argument is the value whatever it looks like, so "--every --count" fails as
            // bad seconds.
            value = argv[++i];
        } else {
            return UsageError(err, "unknown option '%s'", arg);
        }
        long number = 0;
        if (name == "--every") {
            if (!ParseSeconds(value, &opts->everySeconds))
                return UsageError(err, "--every wants seconds from 0 to 86400, not '%s'", value);
            haveEvery = true;
        } else if (name == "--count") {
            if (!ParseLong(value, 1, 0x7fffffffL, &number))
                return UsageError(err, "--count wants at least 1 heartbeat, not '%s'", value);
            opts->count = number;
            haveCount = true;
        } else if (name == "--key") {
            // Keys are 32-bit patterns such as 0xd6f78a1d: take them as unsigned.
            errno = 0;
            char *end = nullptr;
            unsigned long long k = strtoull(value, &end, 0);
            // strtoull would negate "-5" into a huge number, hence the test for the sign. Zero is
            // IPC_PRIVATE, which would make a new queue that no key leads to.
            if (*value == '\0' || *value == '-' || errno != 0 || *end != '\0' || k == 0 ||
                k > 0xffffffffULL)
                return UsageError(err, "--key wants a non-zero 32-bit queue key, not '%s'", value);
            opts->key = static_cast<key_t>(static_cast<uint32_t>(k));
            opts->haveKey = true;
        } else if (name == "--msqid") {
            if (!ParseLong(value, 0, 0x7fffffffL, &number))
                return UsageError(err, "--msqid wants a queue id, not '%s'", value);
            opts->msqid = static_cast<int>(number);
            opts->haveMsqid = true;
        } else {
            return UsageError(err, "unknown option '%s'", name.c_str());
        }
    }
    if (opts->haveKey && opts->haveMsqid)
        return UsageError(err, "%s", "--key and --msqid exclude each other");
    if (npositional == 0) return UsageError(err, "%s", "a command is needed");

    const std::string command = positional[0];
    if (command == "heartbeat") {
        if (npositional != 2) return UsageError(err, "%s", "heartbeat wants exactly one SLOT");
        long slot = 0;
        if (!ParseLong(positional[1], INT32_MIN, INT32_MAX, &slot))
            return UsageError(err, "SLOT must be a number, not '%s'", positional[1]);
        opts->command = Command::Heartbeat;
        opts->slot = static_cast<int>(slot);
        // Other slots are sent too: WdtServer receives them but resets no counter.
        if (slot < 1 || slot > 3)
            fprintf(err, "startupctl: note: the supervisor watches slots 1 to 3 only, not %ld\n",
                    slot);
        return kOk;
    }
    if (command == "update") {
        if (npositional != 2) return UsageError(err, "%s", "update wants exactly one TEXT");
        // The flags are needed because the values cannot tell: "--every 10" equals the default.
        if (haveEvery || haveCount)
            return UsageError(err, "%s", "--every and --count belong to heartbeat");
        // Exactly MSG_TEXT_SIZE bytes fit, since no terminator is sent. Send relies on this bound
        // for its memcpy.
        if (strlen(positional[1]) > MSG_TEXT_SIZE)
            return UsageError(err, "%s", "TEXT is longer than the 8180 bytes a request holds");
        opts->command = Command::Update;
        opts->text = positional[1];
        return kOk;
    }
    return UsageError(err, "unknown command '%s'", command.c_str());
}

namespace {

// Sends one record without waiting and says why when the queue does not take it: the library's
// senders report through perror and always return 0, which would make a lost request a success.
bool Send(int msqid, long mtype, int msgClass, int code, const std::string &text, FILE *err) {
    PubMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.mtype = mtype;
    msg.msgClass = msgClass;
    msg.msgCode = code;
    memcpy(msg.msgText, text.data(), text.size());  // no terminator; Parse bounded the length
    // The size msgsnd wants leaves out mtype: 8 bytes for a heartbeat, 11 for the text "MMC".
    const size_t payload = 2 * sizeof(int32_t) + text.size();
    while (msgsnd(msqid, &msg, payload, IPC_NOWAIT) != 0) {
        if (errno == EINTR) continue;
        fprintf(err, "startupctl: cannot send to the queue with id %d: %s\n", msqid,
                errno == EAGAIN ? "the queue is full" : strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int Run(const Options &opts, SleepFn sleep, void *sleepCtx, FILE *err) {
    int msqid = -1;
    if (opts.haveMsqid) {
        struct msqid_ds ds;
        // Checks the id before any send. EINVAL and EIDRM mean the queue does not exist; other
        // errors, such as missing read permission, get the other wording.
        if (msgctl(opts.msqid, IPC_STAT, &ds) != 0) {
            const bool missing = errno == EINVAL || errno == EIDRM;
            fprintf(err, "startupctl: %s queue with id %d: %s\n", missing ? "no" : "cannot use the",
                    opts.msqid, strerror(errno));
            return kQueueError;
        }
        msqid = opts.msqid;
    } else {
        key_t key = opts.haveKey ? opts.key
                    : opts.command == Command::Heartbeat ? MSG_KEY_WDT
                                                         : MSG_KEY_STARTUP;
        // The queue may be created before the supervisor starts: it takes the same queue over.
        if (MSG_Creat(&msqid, key) != 0) {
            fprintf(err, "startupctl: cannot open the queue with key 0x%x\n",
                    static_cast<unsigned>(key));
            return kQueueError;
        }
    }

    if (opts.command == Command::Update) {
        return Send(msqid, MSG_TYPE_STARTUP, MSG_CLASS_STARTUP, MSG_STARTUP_UPDATE, opts.text, err)
                   ? kOk
                   : kQueueError;
    }
    // A heartbeat the queue does not take is said and the next one still sent: the supervisor
    // may drain a full queue meanwhile. A bounded run ends with the failure.
    bool allSent = true;
    // A negative count never ends the loop. With count 3 there are three sends and two sleeps,
    // none after the last.
    for (long sent = 0; opts.count < 0 || sent < opts.count;) {
        // &= does not short-circuit, so Send still runs after an earlier failure.
        allSent &= Send(msqid, MSG_TYPE_HEARTBEAT, MSG_CLASS_HEARTBEAT, opts.slot, "", err);
        ++sent;
        if (opts.count < 0 || sent < opts.count) sleep(opts.everySeconds, sleepCtx);
    }
    return allSent ? kOk : kQueueError;
}

int Main(int argc, char **argv, SleepFn sleep, void *sleepCtx) {
    Options opts;
    bool help = false;
    int rc = Parse(argc - 1, argv + 1, &opts, stdout, stderr, &help);
    // Help also returns kOk, but opts then holds no parsed command, so Run must not see it.
    if (rc != kOk || help) return rc;
    return Run(opts, sleep, sleepCtx, stderr);
}

}  // namespace startupctl
