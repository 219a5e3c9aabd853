/* Firmware package: layout, the fixed part table, keys and the acceptance checks.
 *
 * The upgrade procedure drives the checks step by step, because it reads the package either whole
 * into memory or part by part from its file, feeds the watchdog between the steps, and writes each
 * verified part out before it takes up the next one. Every check prints the device's own message on
 * standard output and returns 0 to accept or -1 to reject.
 */
#ifndef FW_PACKAGE_H
#define FW_PACKAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_HEADER_SIZE    2368
#define FW_PART_COUNT     5
#define FW_PART_ENC_SIZE  4096 /* enciphered head of every part; also the smallest part */
#define FW_MAGIC          "FIRMWARE88"
#define FW_MAGIC_LEN      10
#define FW_KEY_LEN        8

enum { FW_PART_UBOOT, FW_PART_KERNEL, FW_PART_ROOTFS, FW_PART_APP, FW_PART_EXTEND };

typedef struct PartInfo {
    uint32_t offset;  /* from the start of the package file */
    int32_t size;     /* at least 4096 for a present part */
    uint32_t crc;     /* CRC-32 of the plain part */
    uint8_t reserved[256];
} PartInfo;

typedef struct FirmwareHeader {
    char magic[FW_MAGIC_LEN];
    uint8_t reserved0[6];
    uint32_t headerCrc; /* CRC-32 of the whole header with this field 0 */
    uint8_t reserved1[4];
    uint32_t partMask;  /* bit i: part i present; bits 5..31 ignored */
    PartInfo parts[FW_PART_COUNT];
    uint8_t reserved2[1000];
} FirmwareHeader;

/* The fixed part table, four parallel arrays indexed by part. */
extern const char g_fwPartName[FW_PART_COUNT][16];
extern const char g_fwPartKey[FW_PART_COUNT][16];   /* the build's part keys */
extern const char g_fwPartImageTmp[FW_PART_COUNT][128]; /* image files of sources MTD and USB */
extern const char g_fwPartImageMmc[FW_PART_COUNT][128]; /* image files of source MMC */
extern const char g_fwHeaderKey[16];                /* the build's header key */

/* Header check, steps 2 and 3-4, split so the caller can feed the watchdog in between.
 * Fw_HeaderDecipher deciphers the 2368 bytes in place under the key.
 * Fw_HeaderVerify compares the magic (silent rejection) and the header CRC ("HEAD CRCERR,..."). */
void Fw_HeaderDecipher(uint8_t *header, const char *headerKey);
int Fw_HeaderVerify(uint8_t *header);

/* Length of the part read buffer for file mode: the largest size among all five descriptors,
 * present or not, 0 when every size is negative. */
int32_t Fw_PartBufferLength(const FirmwareHeader *h);

/* 1 when part i is present in the header's mask. */
int Fw_PartPresent(const FirmwareHeader *h, int index);

/* Part check step 1: rejects with "pPartInfo->size error, [%d]\n" when size < 4096. */
int Fw_PartCheckSize(const PartInfo *p);

/* Memory mode, step 2: the part's bytes inside the package buffer, or null after the size message
 * when offset + size passes packageLength (also when the sum overflows 32 bits). File mode reads
 * the bytes itself and prints the same message on a short read. */
uint8_t *Fw_PartInPackage(uint8_t *package, uint32_t packageLength, const PartInfo *p);

/* Part check steps 3-4 on the size bytes of the part, in place: deciphers the first 4096 bytes
 * under the key and checks the CRC ("%s CRCERR,..." with the part's name). */
int Fw_PartDecipherVerify(int index, uint8_t *data, const PartInfo *p, const char *partKey);

#ifdef __cplusplus
}
#endif

#endif
