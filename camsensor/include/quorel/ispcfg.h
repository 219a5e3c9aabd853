/*
 * libquorel's IQ text exports: load the IQ text into the ISP's configuration store, check its
 * major version, and write the current IQ parameters back as text.
 *
 * The handle is the ISP platform library's text handle (from its cfg_open); libquorel never
 * allocates or frees it.
 */
#ifndef QUOREL_ISPCFG_H
#define QUOREL_ISPCFG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CfgHandle CfgHandle;

/* The platform's cfg_open and cfg_close, passed through; ispcfg_close always returns 0. */
CfgHandle *ispcfg_open(const char *path, const char *mode);
int ispcfg_close(CfgHandle *h);

/* Loads every item the text holds into the store. 0 when the whole table was walked;
 * ISPCFG_PARSE_FAILED after a version mismatch (items 0 to 2 stay stored), an allocation
 * failure or a handle without a stream. */
#define ISPCFG_PARSE_FAILED (-1)
int ispcfg_parse(CfgHandle *h);

/* 1 when an IQ text of this major version fits the built-in parameter table ("4.6"), else 0. */
int xml_iqfile_VersionCheck(int32_t major);

/* Writes the current parameters as IQ text from the start of the handle's stream. */
void ispcfg_DumpDBGBuffer(CfgHandle *h);

/* Exported for the host; libquorel itself never reads or writes them. */
extern int32_t IQ_ERR_CODE;
extern int32_t ZEL_IQ_ERR_CODE;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUOREL_ISPCFG_H */
