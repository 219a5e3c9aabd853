/* Single DES in electronic-codebook mode, in place, for the firmware package ciphers.
 *
 * Both calls take the buffer, the 8 key bytes (the lowest bit of each is the DES parity bit and
 * takes no part in the key) and a byte count. They process the first length / 8 whole blocks one by
 * one and leave the trailing length % 8 bytes as they are. They return 0, or -1 with nothing
 * changed when data or key is null or length is 0.
 */
#ifndef FW_DES_H
#define FW_DES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int DES_Encrypt(uint8_t *data, const uint8_t *key, uint32_t length);
int DES_Decrypt(uint8_t *data, const uint8_t *key, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
