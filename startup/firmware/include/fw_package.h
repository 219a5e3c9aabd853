/* Firmware package: layout, the fixed part table, keys and the acceptance checks.
 *
 * The upgrade reads a package either whole into memory or part by part from its file; the
 * extraction below checks the header and each present part in both modes, feeds the watchdog
 * between the steps through a hook, and hands each verified image to the caller's writer before it
 * takes up the next part. Every rejection prints the device's own message on standard output.
 */
#ifndef FW_PACKAGE_H
#define FW_PACKAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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
extern const char g_fwPartKey[FW_PART_COUNT][16];       /* the build's part keys, NUL-ended */
extern const char g_fwPartImageTmp[FW_PART_COUNT][128]; /* image files of sources MTD and USB */
extern const char g_fwPartImageMmc[FW_PART_COUNT][128]; /* image files of source MMC */
extern const char g_fwHeaderKey[16];                    /* the build's header key, NUL-ended */

/* The six DES keys a package is checked with (8 bytes each, no terminator needed). */
typedef struct FwKeys {
    uint8_t header[FW_KEY_LEN];
    uint8_t part[FW_PART_COUNT][FW_KEY_LEN];
} FwKeys;

/* The build's keys, as a FwKeys. */
const FwKeys *Fw_BuildKeys(void);

/* What the extraction calls back into: the watchdog feed between steps, and the writer of each
 * verified image, which runs before the next part is checked. writePart returns 0 to go on and -1
 * to stop the extraction (it prints its own message).
 * stored, when set, sees the bytes exactly as they were obtained, before anything is deciphered:
 * the 2368 header bytes (index FW_STORED_HEADER) before the header check, and each present part's
 * size bytes after the feed that precedes its deciphering. It returns 0 to go on and -1 to reject
 * the package (it prints its own message). It is how a signed package's digests are compared
 * with the very bytes that are then checked and written, with no second read. */
#define FW_STORED_HEADER (-1)
typedef struct FwHooks {
    void (*feed)(void *ctx);
    int (*writePart)(void *ctx, int index, const uint8_t *image, int32_t size);
    void *ctx;
    int (*stored)(void *ctx, int index, const uint8_t *bytes, uint32_t size);
} FwHooks;

/* Memory mode: the whole package lies in one writable buffer; the header is checked in place at its
 * start and each part is deciphered in place at its offset, so the image handed to writePart lies
 * inside the package buffer. The descriptors are taken from the verified header before any part is
 * deciphered, so a part laid over the header cannot change the descriptors of the parts after it.
 * File mode: the header is read from the descriptor's current position into a 2368-byte buffer;
 * parts are read one at a time (lseek to the offset, then size bytes) into one part read buffer as
 * long as the largest size of the five descriptors, allocated after
 * "Firmware maxLenght = %dBytes\n" (none when that length is 0) and freed before returning. A
 * read that returns fewer bytes than asked is continued until end of file, so only a file that
 * really is too short fails.
 * Both apply the header check and then the part check of every present part in index order, with
 * the device's messages, and return 0 when every present part was verified and written, -1 at the
 * first rejection. The feeds: one after the header is deciphered, two around the sizing of the
 * part read buffer (also in memory mode, which needs none), and one per part after its bytes are
 * obtained and before they are deciphered. */
int Fw_ExtractMemory(uint8_t *package, uint32_t length, const FwKeys *keys, const FwHooks *hooks);
int Fw_ExtractFile(int fd, const FwKeys *keys, const FwHooks *hooks);

/* Where file mode gets its part read buffer from; Fw_ExtractFile uses malloc and free. allocate
 * returns null when it cannot provide the block. */
typedef struct FwAllocator {
    void *(*allocate)(void *ctx, size_t size);
    void (*release)(void *ctx, void *block);
    void *ctx;
} FwAllocator;

/* Fw_ExtractFile with the part read buffer taken from alloc (null: malloc and free). */
int Fw_ExtractFileWith(int fd, const FwKeys *keys, const FwHooks *hooks, const FwAllocator *alloc);

/* File mode over the package's bytes in memory (a tool maps the package file privately): the
 * checks, messages, feeds and results of Fw_ExtractFile on a file holding those bytes, without
 * reading each part into a part read buffer. The buffer's length is still taken and printed, and
 * a length above bufferLimit fails as the device's allocation of it would. The header is
 * deciphered in a copy; each part is deciphered in place and its stored first 4096 bytes are put
 * back once it has been handed to writePart, so every part sees the bytes as stored, as a read
 * from the file does, and the image passed to writePart lies inside package. */
int Fw_ExtractFileImage(uint8_t *package, size_t length, const FwKeys *keys, const FwHooks *hooks,
                        size_t bufferLimit);

/* In all of the calls above, keys may be null for the build's keys, and hooks may be null, as may
 * each of its functions, for no feed and no writer. */

/* Length of the file-mode part read buffer: the largest size among all five descriptors, present or
 * not, and 0 when every size is negative. */
int32_t Fw_PartBufferLength(const FirmwareHeader *header);

/* CRC-32 of a plain header taken with its headerCrc field as 0 (the header itself is not changed). */
uint32_t Fw_HeaderCrc(const FirmwareHeader *header);

/* read() until count bytes are in or the file ends, resuming after signals; the kernel caps one
 * read just below 2 GiB. Returns the bytes read, or -1 on an error. */
ssize_t Fw_ReadFull(int fd, uint8_t *buffer, size_t count);

#ifdef __cplusplus
}
#endif

#endif
