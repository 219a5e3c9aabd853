/* The library's own helpers: the error report its modules share, and the clock- and device-free
 * halves of its functions, which the tests drive directly. Not installed: programs of the device
 * use the interface in include/pub. */
#ifndef PUB_INTERNAL_H
#define PUB_INTERNAL_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's error report: one text at level 5, mask 7, framed as
 * " [app]  ERROR  (module|function|line): text", then standard output is flushed. */
void PubDebug_Report(const char *module, const char *function, int line, const char *text);

/* Whole pages that cover [addr, addr + length): the page base, the mapping length and the offset
 * of addr in its page. Returns -1 (outputs untouched) when page is not a power of two or the
 * mapping length does not fit 32 bits. */
int Pub_memPageRange(uintptr_t addr, uint32_t length, uint32_t page, uintptr_t *base,
                     uint32_t *mapLen, uint32_t *offset);

/* Pub_memMap on the file at path in place of /dev/mem: phys is the offset into the file. */
int Pub_memMapFile(const char *path, uint32_t phys, uint32_t length, void **out);

/* The three averages of one uptime line into buffers of at least 5 bytes; 0 when the line holds
 * "load average", -1 when it does not (buffers untouched). An average that the line does not
 * hold in full leaves its buffer untouched. */
int Pub_sysParseLoadAvg(const char *line, char *one, char *five, char *fifteen);

/* The clock-free halves of the time functions. */
struct timespec Pub_timeSpecFromMs(uint32_t ms);
int64_t Pub_timeDistanceMs(uint32_t now, int32_t start);
int Pub_timeFmtCompactAt(char *buf, time_t t);           /* t broken down as UTC */
int Pub_timeFmtLocalAt(char *buf, time_t t, long usec); /* t as local time, usec / 1000 as ms */

#ifdef __cplusplus
}
#endif

#endif
