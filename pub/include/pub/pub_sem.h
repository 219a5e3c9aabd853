/* Counting semaphore with a ceiling, made of a mutex and a condition variable. */
#ifndef PUB_SEM_H
#define PUB_SEM_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PubSem {
    uint32_t count;    /* units available */
    uint32_t maxCount; /* ceiling of count, at least 1 */
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} PubSem;

int Pub_semCreate(PubSem *sem, unsigned maxCount, unsigned initCount);
int Pub_semWait(PubSem *sem, int block);
int Pub_semPost(PubSem *sem);
int Pub_semDestroy(PubSem *sem);

#ifdef __cplusplus
}
#endif

#endif
