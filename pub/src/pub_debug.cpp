// Levelled, masked debug channel. Texts are never printed here: they go, in pieces that fit one
// record, to the queue that the device's debug daemon reads.
#include "pub_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/ipc.h>

#include "pub_msg.h"
#include "pub_internal.h"

extern "C" {
int g_debug_msg_id = -1;
int g_debug_level = 5;
int g_debug_mask = 7;
PubSem g_debug_sem;
char g_debug_pending[256];
int g_debug_ready = 0;
}

namespace {

constexpr int kDebugPayload = 264; // mask, ready and the 256-byte text
constexpr int kSendableMask = 7;   // a text needs one of the three lowest bits to be sent
constexpr size_t kTextBuf = 1024;  // formatted and joined texts: at most 1023 characters

// The pending prefix and the join are one read-modify-write of process-wide state; this lock
// keeps two threads from taking the same prefix or overwriting each other's. It is the
// channel's own rather than g_debug_sem, which exists only after an initialisation that
// startup never makes.
pthread_mutex_t g_printLock = PTHREAD_MUTEX_INITIALIZER;

// Sending (msgsnd) and its failure report are cancellation points. The library is built without
// exceptions, so a thread cancelled there would end without running this destructor and leave
// the lock held for every later text of the process: cancellation waits while the lock is held,
// and a pending request takes effect once the print has let go of the lock.
class PrintLock {
public:
    PrintLock()
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState_);
        pthread_mutex_lock(&g_printLock);
    }
    ~PrintLock()
    {
        pthread_mutex_unlock(&g_printLock);
        pthread_setcancelstate(cancelState_, nullptr);
    }
    PrintLock(const PrintLock &) = delete;
    PrintLock &operator=(const PrintLock &) = delete;

private:
    int cancelState_ = PTHREAD_CANCEL_ENABLE;
};

void sendPieces(const char *text, size_t len)
{
    PubDebugMsg rec;
    for (size_t at = 0; at < len; at += PUBDEBUG_PIECE_MAX) {
        if (g_debug_msg_id < 0)
            continue;
        size_t piece = len - at < PUBDEBUG_PIECE_MAX ? len - at : PUBDEBUG_PIECE_MAX;
        // Cleared so that no stack contents of this process reach the daemon.
        std::memset(&rec, 0, sizeof rec);
        rec.mtype = PUBDEBUG_MSG_TYPE;
        rec.mask = g_debug_mask;
        rec.ready = g_debug_ready;
        std::memcpy(rec.text, text + at, piece);
        // The queue layer takes any record that starts with mtype; only 264 bytes are read.
        MSG_Send(g_debug_msg_id, reinterpret_cast<const PubMsg *>(&rec), kDebugPayload);
    }
}

// The part of a print that reads and writes the channel's state: the pending prefix, the join
// and the send.
void printLocked(int mask, const char *text, size_t textLen)
{
    PrintLock lock;
    if (mask == 0) {
        // A prefix longer than the store keeps its first 255 characters.
        size_t keep = textLen < sizeof g_debug_pending ? textLen : sizeof g_debug_pending - 1;
        std::memcpy(g_debug_pending, text, keep);
        g_debug_pending[keep] = '\0';
        return;
    }

    // The prefix goes in whole (at most 255 characters); the text after it is cut at 1023 in all.
    char joined[kTextBuf];
    size_t len = strnlen(g_debug_pending, sizeof g_debug_pending - 1);
    std::memcpy(joined, g_debug_pending, len);
    size_t room = sizeof joined - 1 - len;
    size_t take = textLen < room ? textLen : room;
    std::memcpy(joined + len, text, take);
    len += take;
    joined[len] = '\0';
    g_debug_pending[0] = '\0';

    if (len == 0 || (mask & kSendableMask) == 0)
        return;
    sendPieces(joined, len);
}

// Filters, formats and routes one text.
__attribute__((noinline)) void printText(int level, int mask, const char *fmt, va_list ap)
{
    if (level > g_debug_level)
        return;
    if (mask > 0 && (mask & g_debug_mask) == 0)
        return;

    char text[kTextBuf];
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    size_t textLen = n < 0 ? 0 : std::strlen(text);
    printLocked(mask, text, textLen);
}

} // namespace

extern "C" int PubDebug_Print(int level, int mask, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printText(level, mask, fmt, ap);
    va_end(ap);
    // Cancellation waited while the lock was held; a request that came meanwhile, or before the
    // call, takes effect here, so a thread whose only cancellation points are its prints can
    // still be cancelled. It is acted on in this frame, which holds no buffers: the unwinding
    // of a cancellation skips the epilogues that would clear the sanitizer's marks on them.
    pthread_testcancel();
    return 0;
}

extern "C" void PubDebug_Report(const char *module, const char *function, int line,
                                const char *text)
{
    PubDebug_Print(5, 7, " [app]  ERROR  (%s|%s|%d): %s", module, function, line, text);
    std::fflush(stdout);
}

extern "C" int PubDebug_MsgDrvInit(void)
{
    g_debug_ready = 1;
    if (Pub_semCreate(&g_debug_sem, 1, 1) != 0) {
        PubDebug_Report("pub_debug", "PubDebug_MsgDrvInit", 52, "Pub_semCreate\n");
        return -1;
    }

    // A failed ftok must not lead to a queue on the key -1, which unrelated programs share.
    key_t key = ftok(".", 9);
    int ret = -1;
    if (key == static_cast<key_t>(-1)) {
        std::perror("ftok");
        g_debug_msg_id = -1;
    } else {
        ret = MSG_Creat(&g_debug_msg_id, key);
    }
    std::printf(" >> g_debug_msg_id =%d \n ", g_debug_msg_id);
    if (ret == 0)
        return 0;

    PubDebug_Report("pub_debug", "PubDebug_MsgDrvInit", 61, "MSG_Creat\n");
    Pub_semDestroy(&g_debug_sem);
    return -1;
}

extern "C" int PubDebug_MsgDrvDeinit(void)
{
    Pub_semDestroy(&g_debug_sem);
    MSG_Delete(g_debug_msg_id);
    return 0;
}

extern "C" int PubDebug_GetLevel(void) { return g_debug_level; }
extern "C" void PubDebug_SetLevel(int level) { g_debug_level = level; }
extern "C" int PubDebug_GetMask(void) { return g_debug_mask; }
extern "C" void PubDebug_SetMask(int mask) { g_debug_mask = mask; }
