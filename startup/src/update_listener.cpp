#include "update_listener.h"

#include <stddef.h>
#include <stdio.h>

#include "flags.h"

namespace startup {
namespace {

// One full record and a spare byte: a request text that fills the record can still be ended.
struct RequestBuffer {
    PubMsg msg;
    char spare;
};
static_assert(offsetof(PubMsg, msgText) + MSG_TEXT_SIZE == sizeof(PubMsg));
static_assert(offsetof(RequestBuffer, spare) == sizeof(PubMsg));

constexpr int kHeaderBytes = 2 * sizeof(int32_t);  // msgClass and msgCode

}  // namespace

int UpdateServer(StartupCtx *ctx, Board &board, UpgradeState &state) {
    if (ctx == nullptr) return 0;
    RequestBuffer buf{};
    for (;;) {
        if (LoadFlag(ctx->bStopUpdate) != 0) return 0;
        int received = 0;
        if (board.MsgRecv(ctx->msgid_startup, MSG_TYPE_STARTUP, &buf.msg, &received, 0) != 0) {
            puts("receive err!");
            board.SleepMs(kReceiveRetryPauseMs);
            continue;
        }
        if (received < kHeaderBytes || received > MSG_MAXSIZE) continue;
        if (buf.msg.msgClass != MSG_CLASS_STARTUP) continue;
        if (buf.msg.msgCode != MSG_STARTUP_UPDATE) {
            printf("Bad message type(%d)\n", buf.msg.msgCode);
            continue;
        }
        // Senders leave the NUL off: the received size, not the buffer, ends the text.
        char *text = reinterpret_cast<char *>(&buf) + offsetof(PubMsg, msgText);
        text[received - kHeaderBytes] = '\0';
        printf("MSG_STARTUP_UPDATE = %s \n ", text);
        Update(text, *ctx, board, state);
    }
}

}  // namespace startup
