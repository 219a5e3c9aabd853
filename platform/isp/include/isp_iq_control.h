/*
 * The stand-in's IQ side as tests and host tools see it: what the device's platform keeps to
 * itself (the parameter block's layout, the reader's verdict on each item, a handle over an open
 * stream). libquorel never uses these.
 */
#ifndef ISP_IQ_CONTROL_H
#define ISP_IQ_CONTROL_H

#include "isp_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte size of the value buffer libcamera_GetCameraInfo asks the parse for. */
#define IQ_VALUE_BUFFER_SIZE 4096u

/* Largest text preparsing takes in; a longer one is refused whole. */
#define IQ_TEXT_MAX_BYTES (16u << 20)

/* The values of the parameter block (just behind its 4-byte header) and their total size. */
unsigned char *iq_params(void);
uint32_t iq_params_size(void);

/* Bytes of item k's value in the block (0 for a section marker), and how many of its leading
 * bytes the dump writes out (the second word of an 8-byte field is not written, nor is any
 * value of a type the dump skips). */
uint32_t iq_item_size(int k);
uint32_t iq_item_text_bytes(int k);

/* Index of the item whose text name (the name from its fifth character) is given, or -1. */
int iq_item_index(const char *textName);

/* Items that bound one range, by text name: the first (a minimum) must not exceed the second
 * (its maximum), both read as unsigned numbers of their size. The reader takes each alone; a
 * text that breaks a pair loads, and what runs on it (the exposure loop) cannot. */
#define IQ_ORDERED_PAIR_COUNT 2u
extern const char *const iq_ordered_pairs[IQ_ORDERED_PAIR_COUNT][2];

/* Puts the default values into the block / zeroes every value. */
void iq_store_defaults(void);
void iq_store_clear(void);

/* A text handle over a stream the caller keeps: cfg_close frees the handle, not the stream. */
CfgHandle *cfg_open_stream(FILE *f);

/* What the reader knows of an item line after preparsing and the reads since. */
enum IqItemState {
    IQ_ITEM_ABSENT = 0,   /* no line of that name */
    IQ_ITEM_UNREAD = 1,   /* a line, never asked for */
    IQ_ITEM_LOADED = 2,   /* delivered by cfg_getfieldstr */
    IQ_ITEM_REFUSED = 3   /* cfg_getfieldstr refused its value */
};
typedef struct IqTextItem {
    int state;              /* IqItemState */
    uint32_t line;          /* physical line where the item line starts (from 1) */
    const char *reason;     /* why it was refused, or null */
    const char *value;      /* the value text, continuations joined (not NUL-terminated) */
    uint32_t valueLen;
} IqTextItem;
int iq_text_item(CfgHandle *h, const char *textName, IqTextItem *out);

/* Number of item lines preparsing found whose name is not in the table; the i-th one's name
 * and line. */
uint32_t iq_text_unknown_count(CfgHandle *h);
int iq_text_unknown(CfgHandle *h, uint32_t i, const char **name, uint32_t *nameLen, uint32_t *line);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ISP_IQ_CONTROL_H */
