/* CRC-32 of ISO-HDLC / IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final XOR
 * 0xFFFFFFFF): the checksum of firmware package headers and parts.
 *
 * One-shot: every range that is verified lies in one contiguous buffer. A length of 0 returns 0
 * without reading data; otherwise data must hold length readable bytes.
 */
#ifndef FW_CRC32_H
#define FW_CRC32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t CRC32_Calc(const uint8_t *data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
