/*
 * The ISP platform library, as libquorel calls it.
 *
 * On the device these functions and data belong to the ISP platform library that the ISP service
 * links; libquorel takes them from the process that hosts it and never links them itself. This
 * tree's stand-in (platform/isp) implements the same declarations for the host and the tests.
 * Types are the device's: 32-bit words and pointers.
 */
#ifndef ISP_PLATFORM_H
#define ISP_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* memory */
void *IspSysMalloc(uint32_t size);
void *IspSysCalloc(uint32_t n, uint32_t size);
void IspSysFree(void *p);

/* plug-in loading and the ISP device */
void *IspSysDlOpen(const char *path, int flags);
int IspSysDlClose(void *lib);
int IspSysOpen(const char *path, int flags);
int IspSysClose(int fd);

/* sensor clocks and pads */
int Set_SR_MCLK(uint8_t on, uint8_t code);
int Set_SR_PCLK(uint8_t code);
int Select_SR_IOPad(uint32_t pad);

/* CSI receiver */
int Set_csi_if(uint32_t a, uint32_t b);
int Set_csi_lane(uint16_t n);
int Set_csi_long_packet(uint32_t a, uint32_t b);
int Set_csi_vc0_hs_mode(uint16_t m);
int Set_csi_clk_data_skip(uint32_t clk, uint32_t data);
int Set_csi_sot_clk_data_skip(uint8_t clk, uint8_t data);

/* file names: entry 0 sensor configuration, 1 IQ text, 2 IQ .bin, 3 and 5 LDC tables, 6 plug-in */
typedef struct FileMgr FileMgr;
#define FILEMGR_PATH_MAX 128
extern FileMgr g_file_mgr;
int filemgr_get_file_path_name(FileMgr *m, int entry, char *buf128);
int filemgr_set_file(FileMgr *m, int entry, const char *name);
const char *filemgr_get_file_name_ref(FileMgr *m, int entry);

/* logging: priorities 2 verbose, 3 debug, 6 error */
extern FILE *g_log_fd;
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int print_kmsg(const char *text);

/* IQ configuration: the text handle, the reader, the store and the item table */
#define DBG_ITEM_COUNT 1198
#define DBG_TYPE_HEX_FLAG 0x20000000u

typedef struct CfgHandle CfgHandle;
typedef struct CameraInfo CameraInfo;

/* One item of the tuning table; 48 bytes. */
typedef struct Dbg_Item {
    const char *name;     /* 0: 4-character prefix, then the name used in the text */
    int32_t cfg_id;       /* 4: key in the configuration store */
    uint32_t type;        /* 8: type code 0..19, bit 29 the hexadecimal flag */
    uint32_t count;       /* 12: list length or table shape */
    uint32_t unused[6];   /* 16..39 */
    uint32_t value_off;   /* 40: offset of the value behind the parameter block's header */
    uint32_t unused44;    /* 44 */
} Dbg_Item;

/* One entry of the parse-information table that the reader fills while a parse runs. */
typedef struct Dbg_Parse_Entry {
    uint32_t reader;      /* 0: the reader's own */
    uint32_t present;     /* 4: 1 when the pre-pass found the item */
} Dbg_Parse_Entry;

CfgHandle *cfg_open(const char *path, const char *mode);
int cfg_close(CfgHandle *h);
int preparsing(CfgHandle *h);
int cfg_getfieldstr(int zero, const char *name, void *value, uint32_t count, uint32_t type,
                    CfgHandle *h);
int cfg_setcfgbyenum(int id, const void *value);
int cfg_getcfgbyenum(int id, void *value);
CameraInfo *libcamera_GetCameraInfo(uint32_t *valueSize);
extern Dbg_Item Dbg_Items[DBG_ITEM_COUNT];
extern Dbg_Parse_Entry *Dbg_Parse_Info;

/* Byte offsets of the platform records that libquorel reads. */
#define CFG_HANDLE_POS_OFFSET 4     /* int32: the reader's position counter */
#define CFG_HANDLE_STREAM_OFFSET 20 /* FILE *: the open text */
#define CAMERA_INFO_PARAMS_OFFSET 172 /* pointer: the parameter block (4-byte header, values) */

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(Dbg_Item) == 48, "Dbg_Item");
static_assert(offsetof(Dbg_Item, type) == 8, "Dbg_Item.type");
static_assert(offsetof(Dbg_Item, count) == 12, "Dbg_Item.count");
static_assert(offsetof(Dbg_Item, value_off) == 40, "Dbg_Item.value_off");
static_assert(sizeof(Dbg_Parse_Entry) == 8, "Dbg_Parse_Entry");
#endif

#endif /* ISP_PLATFORM_H */
