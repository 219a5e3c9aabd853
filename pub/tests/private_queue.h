// Queues of the tests: private ones that no other process can name, and private IPC
// namespaces for the fixed keys and the queue limits.
#ifndef PUB_TESTS_PRIVATE_QUEUE_H
#define PUB_TESTS_PRIVATE_QUEUE_H

#include <cstdio>
#include <sched.h>

#include "child.h"
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

// A queue that no other process can name, removed when the test ends.
class PrivateQueue {
public:
    PrivateQueue() : id_(msgget(IPC_PRIVATE, IPC_CREAT | 0600)) {}
    ~PrivateQueue() { remove(); }
    PrivateQueue(const PrivateQueue &) = delete;
    PrivateQueue &operator=(const PrivateQueue &) = delete;

    int id() const { return id_; }
    void remove()
    {
        if (!removed_ && id_ >= 0)
            msgctl(id_, IPC_RMID, nullptr);
        removed_ = true;
    }
    // Room for this many payload bytes in all; lowering it needs no privilege.
    bool limitBytes(unsigned bytes)
    {
        msqid_ds ds{};
        if (msgctl(id_, IPC_STAT, &ds) != 0)
            return false;
        ds.msg_qbytes = bytes;
        return msgctl(id_, IPC_SET, &ds) == 0;
    }
    unsigned long messages() const
    {
        msqid_ds ds{};
        return msgctl(id_, IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
    }

private:
    int id_;
    bool removed_ = false;
};

// Runs body in a child with its own IPC namespace, which dies with it: the system's fixed keys
// and queue limits can be used there without touching the machine's queues. Returns the
// child's exit code, or 77 when no namespace could be made.
template <typename Body>
inline int inPrivateIpc(Body body)
{
    std::fflush(nullptr); // the child starts with nothing of the parent's left to write
    pid_t pid = fork();
    if (pid == 0) {
        if (!unshareOwn(CLONE_NEWIPC))
            _exit(77);
        bool ok = body();
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// In a private IPC namespace: let no queue be created from now on.
inline bool forbidQueues()
{
    FILE *limit = std::fopen("/proc/sys/kernel/msgmni", "w");
    if (limit == nullptr)
        return false;
    bool written = std::fputs("0\n", limit) >= 0;
    return std::fclose(limit) == 0 && written;
}

#endif
