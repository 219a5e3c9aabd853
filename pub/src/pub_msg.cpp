// Thin layer over the kernel's System V queue calls, and the client-side senders of the
// heartbeat, request and reply messages of the supervisor's queues.
#include "pub_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "pub_debug.h"

namespace {

constexpr int kHeaderSize = 8; // msgClass and msgCode

// Request and reply differ only in their header; both may wait for the first type-2 answer.
void sendWithText(int msqid, long mtype, int32_t msgClass, int code, const char *text,
                  int waitReply)
{
    PubMsg msg;
    msg.mtype = mtype;
    msg.msgClass = msgClass;
    msg.msgCode = code;
    // Measure no further than one byte past the record's room: that is enough to refuse.
    const size_t len = text != nullptr ? strnlen(text, MSG_TEXT_SIZE + 1) : 0;
    if (len > MSG_TEXT_SIZE) {
        // A cut request would name a different source or command; refuse it whole.
        errno = EMSGSIZE;
        std::perror("send err!\n");
    } else {
        if (len > 0)
            std::memcpy(msg.msgText, text, len);
        if (MSG_Send(msqid, &msg, kHeaderSize + static_cast<int>(len)) != 0)
            std::perror("send err!\n");
    }

    if (waitReply != 0) {
        int received = -1;
        if (MSG_Recv(msqid, MSG_TYPE_REPLY, &msg, &received, 0) != 0)
            std::perror("receive err!\n");
        std::printf("Receive msg back from target,%d\n", received);
    }
}

} // namespace

extern "C" int MSG_Creat(int *msqid, key_t key)
{
    int id = msgget(key, IPC_CREAT | 0666);
    *msqid = id;
    if (id < 0) {
        std::perror("msgget failed with error\n");
        return -1;
    }
    return 0;
}

extern "C" int MSG_Recv(int msqid, long msgtyp, PubMsg *buf, int *received, int flags)
{
    ssize_t got = msgrcv(msqid, buf, MSG_MAXSIZE, msgtyp, flags);
    *received = static_cast<int>(got);
    return got < 0 ? -1 : 0;
}

extern "C" int MSG_Send(int msqid, const PubMsg *msg, int payloadSize)
{
    // The kernel would read payloadSize bytes from the record: never past its end.
    if (payloadSize < 0 || payloadSize > MSG_MAXSIZE) {
        errno = EINVAL;
        std::perror("send message error");
        return -1;
    }
    if (msgsnd(msqid, msg, static_cast<size_t>(payloadSize), IPC_NOWAIT) != 0) {
        std::perror("send message error");
        return -1;
    }
    return 0;
}

extern "C" int MSG_Delete(int msqid)
{
    if (msgctl(msqid, IPC_RMID, nullptr) != 0) {
        std::perror("msgctl(IPC_RMID) failed");
        return -1;
    }
    return 0;
}

extern "C" int MSG_SendHeartbeat(int msqid, int slot)
{
    PubMsg msg;
    msg.mtype = MSG_TYPE_HEARTBEAT;
    msg.msgClass = MSG_CLASS_HEARTBEAT;
    msg.msgCode = slot;
    if (MSG_Send(msqid, &msg, kHeaderSize) != 0) {
        PubDebug_Print(5, 7, " [app] send err!\n");
        std::fflush(stdout);
    }
    return 0;
}

extern "C" int MSG_SendRequest(int msqid, int code, const char *text, int waitReply)
{
    sendWithText(msqid, MSG_TYPE_STARTUP, MSG_CLASS_STARTUP, code, text, waitReply);
    return 0;
}

extern "C" int MSG_SendReply(int msqid, int code, const char *text, int waitReply)
{
    sendWithText(msqid, MSG_TYPE_REPLY, MSG_CLASS_REPLY, code, text, waitReply);
    return 0;
}
