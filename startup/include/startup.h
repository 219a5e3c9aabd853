/* The supervisor: start-up sequence, watchdog service, upgrade request listener and the upgrade.
 *
 * Exported for the device's other programs: the two flags below (in the program's dynamic symbol
 * table). Everything else keeps C linkage so that its names stay those of the device.
 */
#ifndef STARTUP_H
#define STARTUP_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hardware watchdog timeout, seconds. The service feeds about once a second, so a supervisor that
 * stops running for a minute gets the board reset by the hardware. */
#define STARTUP_WDT_TIMEOUT_S 60

/* The watchdog device handle: one heap cell with the descriptor, -1 while closed. */
typedef struct WtdHandle {
    int fd;
} WtdHandle;

/* The supervisor context: one instance, shared by the entry, both threads and the upgrade. */
typedef struct StartupCtx {
    int bQuit;          /* non-zero ends the entry's idle loop */
    int bStopUpdate;    /* non-zero makes the update listener return */
    pthread_t thrUpdate;
    int msgid_startup;  /* startup queue, -1 until created */
    WtdHandle *pWtdHandle; /* stored by the watchdog thread; the upgrade feeds through it */
    int bStopWdt;       /* non-zero sends the watchdog service to its reboot path */
    pthread_t thrWdt;
    int msgid_wdt;      /* watchdog queue, -1 until created */
} StartupCtx;

/* The process's one context. */
extern StartupCtx g_startupCtx;

/* Non-zero suspends the heartbeat supervision; the upgrade sets it and nothing clears it. */
extern int g_bStopCheck;
/* Non-zero makes the watchdog service reboot the board. */
extern int g_bForceReboot;

WtdHandle *WTD_Creat(void);
int WTD_Open(WtdHandle *h);
int WTD_Config(WtdHandle *h, int seconds);
int WTD_Feed(WtdHandle *h);

/* Thread bodies for Pub_thrCreate; the argument is the StartupCtx. They return 0 (null). */
void *Thread_WdtServer(void *ctx);
void *Thread_UpdateServer(void *ctx);

int Startup_CheckTime(void);
int Startup_Update(const char *text);

#ifdef __cplusplus
}
#endif

#endif
