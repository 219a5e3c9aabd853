/* Threads of the device: always SCHED_RR with an explicit, clamped priority. */
#ifndef PUB_THR_H
#define PUB_THR_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*PubThrBody)(void *arg);

int Pub_thrCreate(pthread_t *thread, PubThrBody body, unsigned priority, size_t stackSize,
                  void *arg);
int Pub_thrJoin(pthread_t *thread);
int Pub_thrCancel(pthread_t *thread);
int Pub_thrSetPrio(pthread_t *thread, unsigned priority);
void Pub_thrExit(void *result) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
