/* System V message queues of the device and the messages the supervisor's queues carry. */
#ifndef PUB_MSG_H
#define PUB_MSG_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_KEY_WDT     ((key_t)0xd6f78a1d) /* watchdog queue: heartbeats */
#define MSG_KEY_STARTUP ((key_t)0xd6f78a1c) /* startup queue: requests to the supervisor */

#define MSG_TEXT_SIZE 8180                 /* room for text in one record */
#define MSG_MAXSIZE   (8 + MSG_TEXT_SIZE)  /* largest payload; every receive asks for this much */

#define MSG_TYPE_STARTUP   1
#define MSG_TYPE_REPLY     2
#define MSG_TYPE_HEARTBEAT 3

#define MSG_CLASS_REPLY     1
#define MSG_CLASS_STARTUP   2
#define MSG_CLASS_HEARTBEAT 4

#define MSG_STARTUP_UPDATE 1 /* request code: run a firmware upgrade; the text names the source */

/* Send and receive record of the watchdog and startup queues: 8192 bytes on the device. */
typedef struct PubMsg {
    long mtype;
    int32_t msgClass;
    int32_t msgCode;
    char msgText[MSG_TEXT_SIZE]; /* not NUL-terminated on the queue */
} PubMsg;

int MSG_Creat(int *msqid, key_t key);
int MSG_Recv(int msqid, long msgtyp, PubMsg *buf, int *received, int flags);
int MSG_Send(int msqid, const PubMsg *msg, int payloadSize);
int MSG_Delete(int msqid);

int MSG_SendHeartbeat(int msqid, int slot);
int MSG_SendRequest(int msqid, int code, const char *text, int waitReply);
int MSG_SendReply(int msqid, int code, const char *text, int waitReply);

#ifdef __cplusplus
}
#endif

#endif
