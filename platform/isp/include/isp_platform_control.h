/*
 * Test and host controls of the ISP platform stand-in. Not part of the device's platform: only
 * hosts of libquorel built in this tree (ispsim, the tests) use them.
 *
 * Settings read from the environment when a call needs them:
 *   ISP_SENSOR_CONFIG  file-manager entry 0, the sensor configuration file
 *                      (default "/etc/camera/sensor.ini", the device's place)
 *   ISP_PLUGIN_DIR     folder of a plug-in named without a folder, file-manager entry 6
 *                      (default "/usr/lib"); other entries named without a folder are taken
 *                      from the configuration file's folder
 *   ISP_DEVICE_PATH    what IspSysOpen("/dev/isp") opens; by default an anonymous in-memory file,
 *                      so that no device of the machine running the stand-in is ever opened
 *   ISP_KMSG_LOG       file that print_kmsg appends its markers to (none: markers are dropped);
 *                      opened without blocking, each marker that cannot be written is counted
 */
#ifndef ISP_PLATFORM_CONTROL_H
#define ISP_PLATFORM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum IspEventKind {
    ISP_EVENT_LOG = 0,  /* __android_log_print: prio and the formatted text as given */
    ISP_EVENT_KMSG = 1, /* print_kmsg: the marker text */
    ISP_EVENT_CALL = 2, /* any other platform call, as "Name(arg, arg)" */
} IspEventKind;

/* Called for every event, on the caller's thread, one at a time. */
typedef void (*IspEventHook)(IspEventKind kind, int prio, const char *text, void *user);
void isp_platform_set_hook(IspEventHook hook, void *user);

/* The one-line-per-call log on standard error; on by default. */
void isp_platform_set_stderr_log(int on);

/* The nth IspSysCalloc from now fails (1 = the next one); 0 disarms. */
void isp_platform_fail_calloc_at(uint32_t n);

/* Blocks of IspSysMalloc/IspSysCalloc not yet freed, and libraries loaded and not unloaded. */
int32_t isp_platform_live_blocks(void);
int32_t isp_platform_live_libraries(void);
/* IspSysDlOpen calls so far. */
uint32_t isp_platform_dlopen_calls(void);

/* Markers print_kmsg could not write to ISP_KMSG_LOG so far, and the errno of the last one. */
uint32_t isp_platform_kmsg_lost(int *last_errno);

/* The name last set for a file-manager entry (before any folder is added), or null. */
const char *isp_platform_file_name(int entry);
/* Forget every name set (entry 0 falls back to ISP_SENSOR_CONFIG again). */
void isp_platform_reset_files(void);

#ifdef __cplusplus
}
#endif

#endif /* ISP_PLATFORM_CONTROL_H */
