/* Small system helpers: signals, physical memory mapping, hex text, load averages, sums. */
#ifndef PUB_SYS_H
#define PUB_SYS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int Pub_sigSet(int sig, void (*handler)(int));
int Pub_memMap(uint32_t phys, uint32_t length, void **out);
int Pub_memUnmap(void *virt, uint32_t length);
uint32_t Pub_strHexToInt(const char *text);
int Pub_sysLoadAvg(char *one, char *five, char *fifteen);
uint8_t Pub_memSum(const void *bytes, uint32_t count);
void Pub_strReplaceChar(char *text, char from, char to);

/* Whole pages that cover [addr, addr + length): the page base, the mapping length and the offset
 * of addr in its page. Returns -1 (outputs untouched) when page is not a power of two or the
 * mapping length does not fit 32 bits. */
int Pub_memPageRange(uintptr_t addr, uint32_t length, uint32_t page, uintptr_t *base,
                     uint32_t *mapLen, uint32_t *offset);

/* The three averages of one uptime line into buffers of at least 5 bytes; 0 when the line holds
 * "load average", -1 when it does not (buffers untouched). An average that the line does not
 * hold in full leaves its buffer untouched. */
int Pub_sysParseLoadAvg(const char *line, char *one, char *five, char *fifteen);

#ifdef __cplusplus
}
#endif

#endif
