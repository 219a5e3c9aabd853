/* Levelled, masked debug channel: texts go as records to the debug daemon's queue. */
#ifndef PUB_DEBUG_H
#define PUB_DEBUG_H

#include <stdint.h>

#include "pub_sem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PUBDEBUG_MSG_TYPE  0x77777000L
#define PUBDEBUG_TEXT_SIZE 256
#define PUBDEBUG_PIECE_MAX 254 /* characters of text in one record */

typedef struct PubDebugMsg {
    long mtype;    /* PUBDEBUG_MSG_TYPE */
    int32_t mask;  /* the channel's mask when sent */
    int32_t ready; /* 1 once the channel is initialised */
    char text[PUBDEBUG_TEXT_SIZE];
} PubDebugMsg;

extern int g_debug_msg_id;
extern int g_debug_level;
extern int g_debug_mask;
extern PubSem g_debug_sem;
extern char g_debug_pending[256];
extern int g_debug_ready;

int PubDebug_MsgDrvInit(void);
int PubDebug_MsgDrvDeinit(void);
int PubDebug_Print(int level, int mask, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int PubDebug_GetLevel(void);
void PubDebug_SetLevel(int level);
int PubDebug_GetMask(void);
void PubDebug_SetMask(int mask);

#ifdef __cplusplus
}
#endif

#endif
