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

#ifdef __cplusplus
}
#endif

#endif
