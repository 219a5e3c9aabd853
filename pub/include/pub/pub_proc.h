/* Shell commands in vforked children: run and wait, pipes, last line of output. */
#ifndef PUB_PROC_H
#define PUB_PROC_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int Pub_openMax(void);
FILE *Pub_popen(const char *cmd, const char *type);
int Pub_pclose(FILE *stream);
int Pub_runShell(const char *cmd);
int Pub_system(const char *cmd);
int Pub_cmdLastLine(const char *cmd, int bufSize, char *buf);

#ifdef __cplusplus
}
#endif

#endif
