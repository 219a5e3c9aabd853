// IQ text: parse with version check, and the debug dump.
// Placeholder definitions with the final signatures, so the library exports its whole interface;
// the IQ text module replaces this file.
#include <stdint.h>

#include "isp_platform.h"

#define QUOREL_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
int32_t IQ_ERR_CODE = 0;
int32_t ZEL_IQ_ERR_CODE = 0;
}

QUOREL_EXPORT CfgHandle *ispcfg_open(const char *path, const char *mode)
{
    (void)path;
    (void)mode;
    return nullptr;
}

QUOREL_EXPORT int ispcfg_close(CfgHandle *h)
{
    (void)h;
    return -1;
}

QUOREL_EXPORT int ispcfg_parse(CfgHandle *h)
{
    (void)h;
    return -1;
}

QUOREL_EXPORT int xml_iqfile_VersionCheck(int32_t major)
{
    (void)major;
    return -1;
}

QUOREL_EXPORT void ispcfg_DumpDBGBuffer(CfgHandle *h) { (void)h; }
