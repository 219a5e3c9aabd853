// Stand-in of the ISP platform library: memory, plug-in loading, the ISP device, sensor clocks
// and pads, CSI receiver settings, the file manager and logging. Every call is logged as an event
// (see isp_platform_control.h) so that hosts and tests can see what libquorel asked for; nothing
// here touches hardware of the machine it runs on.
#include "isp_platform.h"
#include "isp_platform_control.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Used when ISP_SENSOR_CONFIG is unset or empty and entry 0 has not been registered.
constexpr const char *kDefaultSensorConfig = "/etc/camera/sensor.ini";
constexpr const char *kDefaultPluginDir = "/usr/lib";
constexpr int kFileEntries = 8;
// A bare name in this entry is looked up in the plug-in folder. In the other entries except 0 it
// is looked up next to the sensor configuration.
constexpr int kPluginEntry = 6;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Scope guard for g_lock, which is not recursive. call_event and emit take the same lock, so a
// function must leave its Locked scope before it logs; that is why many scopes below are closed
// early with braces.
class Locked {
public:
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

IspEventHook g_hook = nullptr;
void *g_hook_user = nullptr;
bool g_stderr_log = true;

int32_t g_live_blocks = 0;
int32_t g_live_libraries = 0;
uint32_t g_dlopen_calls = 0;
uint32_t g_calloc_fail_in = 0; // counts down to the call that fails

char priority_letter(int prio)
{
    switch (prio) {
    case 2: return 'V';
    case 3: return 'D';
    case 4: return 'I';
    case 5: return 'W';
    case 6: return 'E';
    case 7: return 'F';
    default: return '?';
    }
}

// One event: to the hook as given, to standard error as one line (inner newlines as spaces).
void emit(IspEventKind kind, int prio, const char *text)
{
    // Held to the end, so lines from different threads do not mix. The hook runs under the lock
    // too, and must not call back into functions that take it or log, or it would deadlock.
    Locked lock;
    if (g_hook)
        g_hook(kind, prio, text, g_hook_user);
    if (!g_stderr_log)
        return;
    const char *start = text;
    while (*start == '\n')
        ++start;
    size_t len = strlen(start);
    // The length test stops the scan for a text that is empty or made up of newlines. "\na\nb\n"
    // ends up as "a b".
    while (len > 0 && start[len - 1] == '\n')
        --len;
    char line[2048];
    size_t n = len < sizeof line - 1 ? len : sizeof line - 1;
    memcpy(line, start, n);
    line[n] = '\0';
    for (size_t i = 0; i < n; ++i)
        if (line[i] == '\n')
            line[i] = ' ';
    // A log event of priority 6 prints as "E text"; a platform call has no priority and prints as
    // "- call Set_csi_lane(2)".
    const char *tag = kind == ISP_EVENT_LOG ? "" : kind == ISP_EVENT_KMSG ? "kmsg " : "call ";
    char letter = kind == ISP_EVENT_LOG ? priority_letter(prio) : '-';
    fprintf(stderr, "%c %s%s\n", letter, tag, line);
}

__attribute__((format(printf, 1, 2))) void call_event(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    emit(ISP_EVENT_CALL, 0, text);
}

void count_block(void *p, int delta)
{
    // Null is not counted, so neither a failed allocation nor freeing null upsets the balance.
    if (!p)
        return;
    Locked lock;
    g_live_blocks += delta;
}

} // namespace

// Opaque to users of isp_platform.h. With a registered configuration a resolved path fits: a
// folder below 127 characters, a slash and a name of up to 127 stay within 255. Folders taken from
// the environment have no such bound, so resolve checks the length.
struct FileMgr {
    char name[kFileEntries][FILEMGR_PATH_MAX];
    bool set[kFileEntries];
    char resolved[kFileEntries][2 * FILEMGR_PATH_MAX];
};

extern "C" {

FileMgr g_file_mgr;
FILE *g_log_fd = nullptr;

// ---- memory ----

void *IspSysMalloc(uint32_t size)
{
    // malloc(0) may return null, which a caller would take for lack of memory, so a zero size asks
    // for one byte.
    void *p = malloc(size ? size : 1);
    count_block(p, +1);
    return p;
}

void *IspSysCalloc(uint32_t n, uint32_t size)
{
    bool fail = false;
    {
        Locked lock;
        // With 3 set, two calls go through and the third brings the counter to 0 and fails. It
        // then stays at 0, which means off, so later calls work again.
        if (g_calloc_fail_in > 0 && --g_calloc_fail_in == 0)
            fail = true;
    }
    if (fail) {
        call_event("IspSysCalloc(%u, %u) -> injected failure", n, size);
        // Set after the event is logged, because writing the log may change errno.
        errno = ENOMEM;
        return nullptr;
    }
    void *p = calloc(n ? n : 1, size ? size : 1);
    count_block(p, +1);
    return p;
}

void IspSysFree(void *p)
{
    count_block(p, -1);
    free(p);
}

// ---- plug-in loading and the ISP device ----

void *IspSysDlOpen(const char *path, int flags)
{
    {
        Locked lock;
        // Counts attempts, including those that fail or have no path.
        ++g_dlopen_calls;
    }
    // dlopen takes null to mean the main program, so a null path is kept away from it and treated
    // as a failure.
    void *lib = path ? dlopen(path, flags) : nullptr;
    if (!lib) {
        const char *why = dlerror();
        call_event("IspSysDlOpen(%s, %d) -> failed: %s", path ? path : "(null)", flags,
                   why ? why : "no path");
        return nullptr;
    }
    {
        Locked lock;
        // Counts successful loads, not distinct libraries: loading one file twice adds 2 and needs
        // two closes.
        ++g_live_libraries;
    }
    call_event("IspSysDlOpen(%s, %d)", path, flags);
    return lib;
}

int IspSysDlClose(void *lib)
{
    if (!lib)
        return -1;
    {
        Locked lock;
        --g_live_libraries;
    }
    call_event("IspSysDlClose()");
    return dlclose(lib);
}

int IspSysOpen(const char *path, int flags)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    if (strcmp(path, "/dev/isp") == 0) {
        // ISP_DEVICE_PATH puts a chosen file behind the device. Without it, each open gets its own
        // empty memory file, so two opens share no content.
        const char *target = getenv("ISP_DEVICE_PATH");
        if (target && *target)
            fd = open(target, flags | O_CLOEXEC);
        else
            fd = memfd_create("isp-device-stand-in", MFD_CLOEXEC);
    } else if (strncmp(path, "/dev/", 5) == 0) {
        // The stand-in never opens a device node of the machine it runs on.
        errno = ENODEV;
        fd = -1;
    } else {
        fd = open(path, flags | O_CLOEXEC);
    }
    call_event("IspSysOpen(%s, %d) -> %d", path, flags, fd);
    return fd;
}

int IspSysClose(int fd)
{
    call_event("IspSysClose(%d)", fd);
    return close(fd);
}

// ---- sensor clocks and pads, CSI receiver ----

int Set_SR_MCLK(uint8_t on, uint8_t code)
{
    // For this and the following setters up to Set_csi_sot_clk_data_skip, the event is the whole
    // effect: no value is checked or kept, and the result is 0.
    call_event("Set_SR_MCLK(%u, %u)", on, code);
    return 0;
}

int Set_SR_PCLK(uint8_t code)
{
    call_event("Set_SR_PCLK(%u)", code);
    return 0;
}

int Select_SR_IOPad(uint32_t pad)
{
    call_event("Select_SR_IOPad(%u)", pad);
    return 0;
}

int Set_csi_if(uint32_t a, uint32_t b)
{
    call_event("Set_csi_if(%u, %u)", a, b);
    return 0;
}

int Set_csi_lane(uint16_t n)
{
    call_event("Set_csi_lane(%u)", n);
    return 0;
}

int Set_csi_long_packet(uint32_t a, uint32_t b)
{
    call_event("Set_csi_long_packet(%u, %u)", a, b);
    return 0;
}

int Set_csi_vc0_hs_mode(uint16_t m)
{
    call_event("Set_csi_vc0_hs_mode(%u)", m);
    return 0;
}

int Set_csi_clk_data_skip(uint32_t clk, uint32_t data)
{
    call_event("Set_csi_clk_data_skip(%u, %u)", clk, data);
    return 0;
}

int Set_csi_sot_clk_data_skip(uint8_t clk, uint8_t data)
{
    call_event("Set_csi_sot_clk_data_skip(%u, %u)", clk, data);
    return 0;
}

// ---- file manager ----

} // extern "C"

namespace {

bool valid_entry(FileMgr *m, int entry) { return m && entry >= 0 && entry < kFileEntries; }

const char *config_path(FileMgr *m)
{
    // The flag decides, not the text, so a registered name wins over the environment. Read under
    // the lock by resolve.
    if (m->set[0])
        return m->name[0];
    const char *env = getenv("ISP_SENSOR_CONFIG");
    return env && *env ? env : kDefaultSensorConfig;
}

// The loadable path of an entry: a name with a folder as it is, a bare name in its folder.
// Called with the lock held; null when the entry holds nothing.
// Length of the last path refused for not fitting; reported by the callers, outside the lock.
size_t too_long = 0;

const char *resolve(FileMgr *m, int entry)
{
    const char *name;
    // Entry 0 resolves even when nothing was registered, since config_path falls back to the
    // environment or the default.
    if (entry == 0)
        name = config_path(m);
    else if (m->set[entry])
        name = m->name[entry];
    else
        return nullptr;

    // Built in a local buffer first, so a refused path leaves the entry's previous resolved text
    // untouched.
    char out[sizeof m->resolved[0]];
    size_t room = sizeof out;
    int len;
    if (entry == 0 || strchr(name, '/')) {
        len = snprintf(out, room, "%s", name);
    } else if (entry == kPluginEntry) {
        const char *dir = getenv("ISP_PLUGIN_DIR");
        len = snprintf(out, room, "%s/%s", dir && *dir ? dir : kDefaultPluginDir, name);
    } else {
        const char *cfg = config_path(m);
        // "/etc/camera/sensor.ini" gives dirlen 11, so "a.bin" becomes "/etc/camera/a.bin". A
        // configuration without a slash gives "./a.bin", and one directly in the root gives dirlen
        // 0 and "/a.bin".
        const char *slash = strrchr(cfg, '/');
        int dirlen = slash ? static_cast<int>(slash - cfg) : 1;
        len = snprintf(out, room, "%.*s/%s", dirlen, slash ? cfg : ".", name);
    }
    // A path that does not fit is refused whole: a cut one could name another file.
    if (len < 0 || static_cast<size_t>(len) >= room) {
        // snprintf returns the length the whole path would have had, which is what the refusal
        // reports. A formatting error leaves 0, and then no refusal is logged.
        too_long = len < 0 ? 0 : static_cast<size_t>(len);
        return nullptr;
    }
    memcpy(m->resolved[entry], out, sizeof out);
    return m->resolved[entry];
}

} // namespace

extern "C" {

int filemgr_get_file_path_name(FileMgr *m, int entry, char *buf128)
{
    if (!buf128)
        return -1;
    // Emptied first, so the caller finds an ended, empty string after every failure below.
    buf128[0] = '\0';
    if (!valid_entry(m, entry))
        return -1;
    size_t refused = 0;
    {
        Locked lock;
        // resolve writes this only when it refuses a path; without the reset, an empty entry would
        // report the length of an earlier refusal.
        too_long = 0;
        const char *path = resolve(m, entry);
        // A second, tighter limit: resolve allows 255 characters, but the caller's buffer holds
        // 127 and the NUL.
        if (path && strlen(path) < FILEMGR_PATH_MAX) {
            snprintf(buf128, FILEMGR_PATH_MAX, "%s", path);
            return 0;
        }
        refused = path ? strlen(path) : too_long;
    }
    if (refused)
        call_event("filemgr_get_file_path_name(%d) -> refused: the path is %zu bytes, at most %d",
                   entry, refused, FILEMGR_PATH_MAX - 1);
    return -1;
}

int filemgr_set_file(FileMgr *m, int entry, const char *name)
{
    // A name of 128 characters or more is refused whole, and the entry keeps what it had.
    if (!valid_entry(m, entry) || !name || strlen(name) >= FILEMGR_PATH_MAX) {
        call_event("filemgr_set_file(%d, %.*s) -> refused", entry, FILEMGR_PATH_MAX,
                   name ? name : "(null)");
        return -1;
    }
    {
        Locked lock;
        snprintf(m->name[entry], FILEMGR_PATH_MAX, "%s", name);
        // Only the name is stored. The folder is added at each lookup, so a later change of the
        // configuration entry also moves the bare names that depend on it.
        m->set[entry] = true;
    }
    call_event("filemgr_set_file(%d, %s)", entry, name);
    return 0;
}

const char *filemgr_get_file_name_ref(FileMgr *m, int entry)
{
    if (!valid_entry(m, entry))
        return nullptr;
    const char *path;
    size_t refused;
    {
        Locked lock;
        too_long = 0;
        path = resolve(m, entry);
        // Copied while the lock is held, since another thread's lookup may change the shared value
        // once it is released.
        refused = too_long;
    }
    if (!path && refused)
        call_event("filemgr_get_file_name_ref(%d) -> refused: the path is %zu bytes, at most %zu",
                   entry, refused, sizeof m->resolved[0] - 1);
    // Points into the manager's own storage: the next lookup of this entry rewrites it and a reset
    // clears it. Unlike filemgr_get_file_path_name, it can be up to 255 characters long.
    return path;
}

// ---- logging ----

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    va_end(ap);
    if (tag && *tag) {
        char tagged[2048 + 64];
        snprintf(tagged, sizeof tagged, "%s: %s", tag, text);
        emit(ISP_EVENT_LOG, prio, tagged);
    } else {
        emit(ISP_EVENT_LOG, prio, text);
    }
    // The length of the full message without its tag, even when the text was cut to fit the
    // buffer.
    return n;
}

namespace {

uint32_t g_kmsg_lost = 0;
int g_kmsg_errno = 0;

// Records a failed write and returns -1, so print_kmsg can return its result directly. The
// caller's errno is passed as an argument and thus read before the lock is taken.
int kmsg_lost(int err)
{
    Locked lock;
    ++g_kmsg_lost;
    g_kmsg_errno = err;
    return -1;
}

} // namespace

int print_kmsg(const char *text)
{
    if (!text)
        return -1;
    // Sent before the file is tried, so the hook sees the text even if the write fails or no file
    // is configured.
    emit(ISP_EVENT_KMSG, 0, text);
    const char *path = getenv("ISP_KMSG_LOG");
    if (!path || !*path)
        return 0;
    // O_NONBLOCK: a FIFO without a reader fails the open (ENXIO) instead of blocking the caller.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0)
        return kmsg_lost(errno);
    char line[512];
    int len = snprintf(line, sizeof line, "%s\n", text);
    // snprintf reports the uncut length: 600 characters give 601, while the buffer holds 511.
    // Without the clamp, write would read past the buffer.
    if (len > static_cast<int>(sizeof line) - 1)
        len = static_cast<int>(sizeof line) - 1;
    ssize_t w = write(fd, line, static_cast<size_t>(len));
    // Saved before close can change errno. A short write sets no errno and is recorded as EIO.
    const int err = w < 0 ? errno : EIO;
    close(fd);
    return w == len ? 0 : kmsg_lost(err);
}

uint32_t isp_platform_kmsg_lost(int *last_errno)
{
    Locked lock;
    // Read under the same lock as the count, so both belong to the same latest loss. Neither is
    // cleared by reading.
    if (last_errno)
        *last_errno = g_kmsg_errno;
    return g_kmsg_lost;
}

// ---- controls ----

void isp_platform_set_hook(IspEventHook hook, void *user)
{
    // Hook and user pointer change together, so emit cannot pair a new hook with an old pointer.
    // As emit holds the lock during the hook, the old hook is no longer running when this returns.
    Locked lock;
    g_hook = hook;
    g_hook_user = user;
}

void isp_platform_set_stderr_log(int on)
{
    Locked lock;
    g_stderr_log = on != 0;
}

void isp_platform_fail_calloc_at(uint32_t n)
{
    Locked lock;
    // 1 fails the next IspSysCalloc, and 0 cancels a pending failure.
    g_calloc_fail_in = n;
}

int32_t isp_platform_live_blocks(void)
{
    Locked lock;
    // A net count since the process started, so a leak check compares the values before and after,
    // as config_fuzz.cpp does.
    return g_live_blocks;
}

int32_t isp_platform_live_libraries(void)
{
    Locked lock;
    return g_live_libraries;
}

uint32_t isp_platform_dlopen_calls(void)
{
    Locked lock;
    return g_dlopen_calls;
}

const char *isp_platform_file_name(int entry)
{
    if (!valid_entry(&g_file_mgr, entry))
        return nullptr;
    Locked lock;
    // The name as registered, not the resolved path. Entry 0 gives null here until it is set,
    // although lookups still find a configuration.
    return g_file_mgr.set[entry] ? g_file_mgr.name[entry] : nullptr;
}

void isp_platform_reset_files(void)
{
    Locked lock;
    // Clears the flags as well as the texts, so entry 0 falls back to the environment and the
    // other entries resolve to null.
    memset(&g_file_mgr, 0, sizeof g_file_mgr);
}

} // extern "C"
