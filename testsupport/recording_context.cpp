/*
 * Builds a fake context whose function members turn their arguments into text and hand it to a
 * caller's callback. One allocation holds the context and its recorder, so a member needs nothing
 * but the context pointer to reach the callback. The members share no global state, and freeing
 * the context frees the recorder with it.
 */
#include "testsupport/recording_context.h"

#include <stdio.h>
#include <stdlib.h>

namespace testsupport {
namespace {

// The recorder lives right behind the context in the same block, so each member finds it from
// the context pointer alone, whatever number of contexts exist.
struct Recorder {
    ContextNote note;
    void *user;
};

// ctx must stay the first member: note() casts a context pointer to Block, and
// free_recording_context() passes that same pointer to free().
struct Block {
    IspContext ctx;
    Recorder rec;
};

void note(IspContext *ctx, const std::string &text)
{
    const Recorder &r = reinterpret_cast<Block *>(ctx)->rec;
    if (r.note)
        r.note(r.user, text);
}

std::string args2(const char *name, uint32_t a, uint32_t b)
{
    char s[96];
    snprintf(s, sizeof s, "%s(%u, %u)", name, a, b);
    return s;
}

// The member name is used twice, pasted into the function name and turned into the recorded text:
// CTX2(set_pin_a) defines ctx_set_pin_a, which records "set_pin_a(1, 0)".
#define CTX2(member)                                                                              \
    int32_t ctx_##member(IspContext *ctx, uint32_t a, uint32_t b)                                 \
    {                                                                                             \
        note(ctx, args2(#member, a, b));                                                          \
        return 0;                                                                                 \
    }
CTX2(ctx_call_a)
CTX2(ctx_call_b)
CTX2(set_pin_a)
CTX2(set_pin_b)
CTX2(set_attr_a)
CTX2(set_attr_b)
CTX2(set_attr_c)
CTX2(set_attr_d)
CTX2(set_attr_e)
CTX2(set_attr_f)
CTX2(ctx_call_c)
#undef CTX2

int32_t ctx_set_data_precision(IspContext *ctx, uint32_t v)
{
    note(ctx, "set_data_precision(" + std::to_string(v) + ")");
    return 0;
}

int32_t ctx_set_order(IspContext *ctx, CusOrderList list)
{
    // The count is recorded as given, while the loop stops at CUS_ORDER_MAX so that a larger count
    // cannot read past the entries.
    std::string s = "set_order(" + std::to_string(list.count);
    for (int i = 0; i < list.count && i < CUS_ORDER_MAX; ++i)
        s += ", " + std::to_string(list.entries[i]);
    note(ctx, s + ")");
    return 0;
}

int32_t ctx_sensor_shift(IspContext *ctx, uint8_t shift, int32_t flip)
{
    note(ctx, "sensor_shift(" + std::to_string(shift) + ", " + std::to_string(flip) + ")");
    return 0;
}

} // namespace

IspContext *make_recording_context(ContextNote note_fn, void *user)
{
    // calloc leaves whatever is not assigned below at zero.
    auto *b = static_cast<Block *>(calloc(1, sizeof(Block)));
    if (!b)
        return nullptr;
    b->rec = Recorder{note_fn, user};
    IspContext *ctx = &b->ctx;
    ctx->ctx_call_a = ctx_ctx_call_a;
    ctx->ctx_call_b = ctx_ctx_call_b;
    ctx->set_order = ctx_set_order;
    ctx->set_pin_a = ctx_set_pin_a;
    ctx->set_pin_b = ctx_set_pin_b;
    ctx->set_attr_a = ctx_set_attr_a;
    ctx->set_attr_b = ctx_set_attr_b;
    ctx->set_attr_c = ctx_set_attr_c;
    ctx->set_attr_d = ctx_set_attr_d;
    ctx->set_attr_e = ctx_set_attr_e;
    ctx->set_attr_f = ctx_set_attr_f;
    ctx->set_data_precision = ctx_set_data_precision;
    ctx->sensor_shift = ctx_sensor_shift;
    ctx->ctx_call_c = ctx_ctx_call_c;
    return ctx;
}

void free_recording_context(IspContext *ctx) { free(ctx); }

} // namespace testsupport
