// Fuzz target: a whole IQ text parse (libquorel's ispcfg_parse over the stand-in's table, store
// and reader), then a dump of what it stored. The store starts from the defaults every run.
#include "isp_iq_control.h"
#include "quorel/ispcfg.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f)
        return 0;
    iq_store_defaults();
    CfgHandle *h = cfg_open_stream(f);
    ispcfg_parse(h);
    ispcfg_close(h);
    std::fclose(f);

    // Dump into memory: whatever was stored must write out within the line buffer.
    static char out[1 << 20];
    FILE *o = fmemopen(out, sizeof out, "wb");
    if (o) {
        CfgHandle *oh = cfg_open_stream(o);
        ispcfg_DumpDBGBuffer(oh);
        cfg_close(oh);
        std::fclose(o);
    }
    return 0;
}
