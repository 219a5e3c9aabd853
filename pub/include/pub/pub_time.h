/* Sleeps, clocks, stopwatches, date texts and date parsing. */
#ifndef PUB_TIME_H
#define PUB_TIME_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

int Pub_timeSleepMs(uint32_t ms);
uint32_t Pub_timeGetMs(void);
uint32_t Pub_timeElapsedMs(void);
int64_t Pub_timeElapsedUs(void);
void Pub_timeElapsedReset(void);
int64_t Pub_timeMonoMs(void);
int64_t Pub_timeMonoDiffMs(int32_t start);
int Pub_timeFmtCompact(char *buf); /* at least 15 bytes */
int Pub_timeFmtLocal(char *buf);   /* at least 24 bytes */
time_t Pub_timeParseMin(const char *text);
time_t Pub_timeParseSec(const char *text);

#ifdef __cplusplus
}
#endif

#endif
