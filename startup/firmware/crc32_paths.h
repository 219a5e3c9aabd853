/* The two ways CRC32_Calc computes, each on its own, so that the tests check both whichever one
 * this processor takes. Not part of the device's interface. */
#ifndef FW_CRC32_PATHS_H
#define FW_CRC32_PATHS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slicing by 16 with the constant tables: every target. */
uint32_t Fw_Crc32Tables(const uint8_t *data, uint32_t length);
/* 1 when this processor can take the carry-less multiplication path. */
int Fw_Crc32FoldingAvailable(void);
/* That path for the bulk of the buffer (from 64 bytes on), the tables for the rest; the tables
 * alone where the path is not available. */
uint32_t Fw_Crc32Folding(const uint8_t *data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
