// Fuzz target: the stand-in's IQ text reader alone (preparsing, then cfg_getfieldstr on every
// item line found), with the item's own type and count and with ones taken from the input.
//   input: 1 byte type, 4 bytes count (little-endian), then the text
#include "isp_iq_control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    const uint32_t type = data[0] % 24;
    uint32_t count;
    std::memcpy(&count, data + 1, 4);
    data += 5;
    size -= 5;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f)
        return 0;
    CfgHandle *h = cfg_open_stream(f);
    static Dbg_Parse_Entry info[DBG_ITEM_COUNT];
    std::memset(info, 0, sizeof info);
    Dbg_Parse_Info = info;
    preparsing(h);
    Dbg_Parse_Info = nullptr;

    // Exactly the platform's value size on the heap, so that any overrun is caught.
    std::vector<unsigned char> value(IQ_VALUE_BUFFER_SIZE);
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        if (info[k].present != 1)
            continue;
        const Dbg_Item &it = Dbg_Items[k];
        cfg_getfieldstr(0, it.name + 4, value.data(), it.count, it.type & ~DBG_TYPE_HEX_FLAG, h);
        cfg_getfieldstr(0, it.name + 4, value.data(), count, type, h);
    }
    for (uint32_t i = 0; i < iq_text_unknown_count(h) && i < 64; ++i) {
        const char *name;
        uint32_t len, line;
        iq_text_unknown(h, i, &name, &len, &line);
        char buf[64];
        if (len >= sizeof buf)
            continue;
        std::memcpy(buf, name, len);
        buf[len] = 0;
        cfg_getfieldstr(0, buf, value.data(), count, type, h);
        IqTextItem item;
        iq_text_item(h, buf, &item);
    }
    cfg_close(h);
    std::fclose(f);
    return 0;
}
