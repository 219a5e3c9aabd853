/*
 * Memory and logging of the stand-in, for a tree whose platform/isp/core is not there yet; the
 * core part provides these itself and this file then stays out of the build.
 */
#include "isp_platform.h"

#include <stdarg.h>
#include <stdlib.h>

FILE *g_log_fd = NULL;

void *IspSysMalloc(uint32_t size) { return malloc(size); }
void *IspSysCalloc(uint32_t n, uint32_t size) { return calloc(n, size); }
void IspSysFree(void *p) { free(p); }

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    (void)tag;
    if (prio < 6)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

int print_kmsg(const char *text)
{
    (void)text;
    return 0;
}
