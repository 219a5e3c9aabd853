// startupctl: heartbeats and upgrade requests to the supervisor from the command line.
//
//   startupctl [--key KEY | --msqid ID] heartbeat SLOT [--every SECONDS] [--count N]
//   startupctl [--key KEY | --msqid ID] update TEXT
//
// By default heartbeats go to the watchdog queue and requests to the startup queue; --key picks
// another queue key and --msqid an existing queue by its id (tests use private queues that way).
// Only the supervisor makes its queues: a missing queue, or one whose last reader has ended,
// means that no supervisor is listening, and so does a request nobody takes (it is withdrawn).
#ifndef STARTUPCTL_H
#define STARTUPCTL_H

#include <stdio.h>
#include <sys/types.h>

#include <string>

namespace startupctl {

enum class Command { Heartbeat, Update };

struct Options {
    Command command = Command::Heartbeat;
    int slot = 0;
    double everySeconds = 10;  // between heartbeats
    long count = -1;           // heartbeats to send; -1: until killed
    std::string text;          // request text
    bool haveKey = false;
    key_t key = 0;
    bool haveMsqid = false;
    int msqid = -1;
};

enum ExitCode { kOk = 0, kQueueError = 1, kUsageError = 2 };

// Parses the arguments after the program name; on a usage error prints it and the usage to err.
// Returns kOk, or kUsageError. "--help" prints the usage to out and sets *helpShown.
int Parse(int argc, char **argv, Options *opts, FILE *out, FILE *err, bool *helpShown);

// Waits between heartbeats; the program's binding sleeps, tests record.
using SleepFn = void (*)(double seconds, void *ctx);

// Opens the queue and sends. Returns an ExitCode. sleep also paces the waits for the
// supervisor's queue and for a request to be taken.
int Run(const Options &opts, SleepFn sleep, void *sleepCtx, FILE *err);

// The whole program.
int Main(int argc, char **argv, SleepFn sleep, void *sleepCtx);

}  // namespace startupctl

#endif
