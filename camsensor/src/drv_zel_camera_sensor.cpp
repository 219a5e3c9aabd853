// Sensor probe, framework sensor handle, wrappers, hardware services and test console.
//
// This library lives inside the ISP service and takes every platform function from it; it links
// only iniparser and the C library, so nothing here may pull in the C++ runtime (no new/delete,
// no exceptions, no function-local statics with dynamic initialisation).
#include "quorel/camsensor.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <iniparser.h>

#include "isp_platform.h"
#include "plugin_check.h"

// C linkage keeps the exported names unmangled, so a host can look them up by plain name; default
// visibility keeps them exported even when the library is built with hidden symbols.
#define QUOREL_EXPORT extern "C" __attribute__((visibility("default")))

// cus_sensor_init_handle allocates the mutex with this size and hangs it on private_data. The
// check stops the build on a C library whose mutex differs, such as 64-bit glibc, where it takes
// 40 bytes.
static_assert(sizeof(pthread_mutex_t) == 24, "the handle's mutex block is 24 bytes");

namespace {

// These follow Android's log priorities: 2 is verbose, 3 debug and 6 error. They are passed
// straight to __android_log_print, so the numbers cannot be chosen freely.
enum : int { LOG_V = 2, LOG_D = 3, LOG_E = 6 };

// Working buffer for a key or a derived file name. A configuration value that does not fit here
// (or in a file-manager entry) is refused rather than cut.
constexpr size_t kWorkBuf = 132;
// One byte less than a file-manager entry, which leaves room for the terminating NUL. fits()
// measures strlen against this limit.
constexpr size_t kMaxName = FILEMGR_PATH_MAX - 1;
// Upper bound on the SENSORn sections tried. The probe normally ends earlier, at a section that
// works or at the first one without a LIB or IQ_FILE_NAME value.
constexpr int kMaxSections = 64;

// Indexes into g_file_mgr. They must agree with the file manager's own numbering, so they cannot
// be renumbered here; 4 is simply not used by this code.
enum FileEntry : int {
    kEntryConfig = 0,
    kEntryIqText = 1,
    kEntryIqBin = 2,
    kEntryLdcHor = 3,
    kEntryLdcDmap = 5,
    kEntryPlugin = 6,
};

// The platform's log stream when it has one, standard output otherwise. Written straight to
// the stream, so that a path of any length arrives whole.
__attribute__((format(printf, 1, 2))) void log_stream_printf(const char *fmt, ...)
{
    // The stream is chosen on every call, so output moves to the platform's stream as soon as
    // g_log_fd is set.
    FILE *to = g_log_fd ? g_log_fd : stdout;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(to, fmt, ap);
    va_end(ap);
    // Flushed at once, so that a message about a plug-in is already out if the process dies soon
    // after.
    fflush(to);
}

// Holds the handle's mutex for the life of a scope. The mutex is a default one, not recursive: a
// driver operation or IQ callback running under it must not call back into a locking sen_ wrapper
// on the same handle, or the thread blocks on itself. The CusHW_ services do not take it, so
// drivers can call them from inside an operation.
class HandleLock {
public:
    // Needs a handle that cus_sensor_init_handle has set up, because private_data is the mutex.
    // The wrappers test the driver pointer first, and a released handle has that pointer null, so
    // they return before reaching a null mutex.
    explicit HandleLock(SensorHandle *h) : m_(static_cast<pthread_mutex_t *>(h->private_data))
    {
        pthread_mutex_lock(m_);
    }
    ~HandleLock() { pthread_mutex_unlock(m_); }
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Null before cus_sensor_init_handle has run and again after release; h itself is not checked.
CusSensorHandle *driver_of(SensorHandle *h) { return h->cus_sensor_handle; }

// The framework handle a driver's record belongs to, and its ISP context.
SensorHandle *framework_of(CusSensorHandle *cus)
{
    // The link is written by cus_sensor_init_handle. While the plug-in's own init entry runs it is
    // still null, so a service that needs the context has nothing to reach yet.
    return cus ? static_cast<SensorHandle *>(cus->sensor_handle) : nullptr;
}

IspContext *context_of(CusSensorHandle *cus)
{
    SensorHandle *h = framework_of(cus);
    return h ? h->isp_ctx : nullptr;
}

// Because __func__ expands where the macro is used, a generated wrapper logs its own name and not
// that of a shared helper.
#define NOT_IMPLEMENTED() __android_log_print(LOG_E, nullptr, "[%s] Not implemented\n", __func__)

// ---- wrappers: check the driver's slot, then call it under the handle's mutex ----

#define WRAP_VOID(wrapper, slot)                                                                  \
    int32_t wrapper(SensorHandle *h)                                                              \
    {                                                                                             \
        CusSensorHandle *cus = driver_of(h);                                                      \
        if (!cus || !cus->slot) {                                                                 \
            NOT_IMPLEMENTED();                                                                    \
            return -1;                                                                            \
        }                                                                                         \
        HandleLock lock(h);                                                                       \
        return cus->slot(cus);                                                                    \
    }

// Same pattern with one argument. A pointer argument is handed to the driver unchecked, so whether
// null is accepted depends on the driver.
#define WRAP_ONE(wrapper, slot, type)                                                             \
    int32_t wrapper(SensorHandle *h, type arg)                                                    \
    {                                                                                             \
        CusSensorHandle *cus = driver_of(h);                                                      \
        if (!cus || !cus->slot) {                                                                 \
            NOT_IMPLEMENTED();                                                                    \
            return -1;                                                                            \
        }                                                                                         \
        HandleLock lock(h);                                                                       \
        return cus->slot(cus, arg);                                                               \
    }

// Same pattern with two arguments, passed through unchanged.
#define WRAP_TWO(wrapper, slot, type_a, type_b)                                                   \
    int32_t wrapper(SensorHandle *h, type_a a, type_b b)                                          \
    {                                                                                             \
        CusSensorHandle *cus = driver_of(h);                                                      \
        if (!cus || !cus->slot) {                                                                 \
            NOT_IMPLEMENTED();                                                                    \
            return -1;                                                                            \
        }                                                                                         \
        HandleLock lock(h);                                                                       \
        return cus->slot(cus, a, b);                                                              \
    }

// The slot is tested before the lock is taken, and a missing operation gives -1. That is also what
// a failing driver may return, so only the log tells the two apart; for GetFPS, where the result
// is the frame rate, a negative value is not a rate.
WRAP_VOID(cus_sensor_sen_init, init)
WRAP_VOID(cus_sensor_sen_poweron, poweron)
WRAP_ONE(cus_sensor_sen_GetOrien, GetOrien, uint32_t *)
WRAP_ONE(cus_sensor_sen_GetSensorID, GetSensorID, uint32_t *)
WRAP_ONE(cus_sensor_sen_SetPattern, SetPatternMode, uint32_t)
WRAP_ONE(cus_sensor_sen_GetAEUSecs, GetAEUSecs, uint32_t *)
WRAP_ONE(cus_sensor_sen_GetAEGain, GetAEGain, uint32_t *)
WRAP_VOID(cus_sensor_sen_GetFPS, GetFPS)
WRAP_TWO(cus_sensor_sen_setCaliData_gain_linearity, setCaliData_gain_linearity, uint32_t, uint32_t)
WRAP_ONE(cus_sensor_sen_GetShutterInfo, GetShutterInfo, CusShutterInfo *)
WRAP_TWO(cus_sensor_CustDefineFunction, CustDefineFunction, uint32_t, uint32_t)
WRAP_TWO(cus_sensor_CustSetWBGain, CustSetWBGain, uint32_t, uint32_t)

int32_t cus_sensor_sen_poweroff(SensorHandle *h)
{
    // The numbered messages bracket the slot test: a log with 1 but no 2 means that the driver
    // offers no poweroff.
    __android_log_print(LOG_V, nullptr, "[%s] 1\n", __func__);
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->poweroff) {
        NOT_IMPLEMENTED();
        return -1;
    }
    __android_log_print(LOG_V, nullptr, "[%s] 2\n", __func__);
    HandleLock lock(h);
    return cus->poweroff(cus);
}

int32_t cus_sensor_sen_SetVideoRes(SensorHandle *h, uint32_t mode)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->SetVideoRes) {
        NOT_IMPLEMENTED();
        return -1;
    }
    HandleLock lock(h);
    // Tested under the lock that RegIQHandle and UnRegIQHandle also take, so the IQ handle cannot
    // be withdrawn between the test and the call. The IQ side learns the mode before the driver
    // switches to it, and sees only its low 8 bits. A missing IQ handle is logged but does not
    // stop the mode change.
    if (h->iqhandle)
        (void)h->iqhandle->set_mode(h->iqhandle, static_cast<uint8_t>(mode));
    else
        __android_log_print(LOG_E, nullptr, "[%s] handle->iqhandle removed\n", __func__);
    return cus->SetVideoRes(cus, mode);
}

int32_t cus_sensor_sen_SetOrien(SensorHandle *h, uint32_t orien)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->SetOrien) {
        NOT_IMPLEMENTED();
        return -1;
    }
    // The configured mounting is folded into every request.
    uint32_t mirror = (orien & 1u) ^ (h->mirror == 1 ? 1u : 0u);
    // Bit 0 of the request is mirror, bit 1 is flip, and higher bits are dropped. With mirror and
    // flip both configured as 1, a request of 1 gives mirror 1^1=0 and flip 0^1=1, so the driver
    // gets 0+2*1=2. Only a configured value of exactly 1 inverts; any other counts as 0.
    uint32_t flip = ((orien >> 1) & 1u) ^ (h->flip == 1 ? 1u : 0u);
    HandleLock lock(h);
    return cus->SetOrien(cus, mirror + 2u * flip);
}

int32_t cus_sensor_GetSensorCap(SensorHandle *h, CusSensorCap *cap)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->GetSensorCap) {
        NOT_IMPLEMENTED();
        return -1;
    }
    // Starts at version 0, so a driver that writes nothing into the record is refused below.
    CusSensorCap local = {0, 0};
    {
        // The driver fills a local copy and its result is ignored: the version alone decides. The
        // inner scope drops the lock before the check and the logging.
        HandleLock lock(h);
        (void)cus->GetSensorCap(cus, &local);
    }
    if (local.cap_version == 1) {
        // The caller's record is written only on acceptance, so after -1 it still holds what it
        // held before. A null cap turns the call into a plain version check.
        if (cap)
            *cap = local;
        return 0;
    }
    __android_log_print(LOG_E, nullptr, "[%s] size or version are different %d,%d, %d, %d\n",
                        __func__, 1, static_cast<int>(local.cap_version), 48, 8);
    return -1;
}

int32_t cus_sensor_sen_AEStatusNotify(SensorHandle *h, uint32_t value)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->AEStatusNotify) {
        NOT_IMPLEMENTED();
        return -1;
    }
    // The N and A markers separate zero from non-zero values, and + and - mark start and end. The
    // + marker is printed before the lock is taken, so the interval in the kernel log includes the
    // time spent waiting for another operation.
    print_kmsg(value == 0 ? "sn_notify_N+" : "sn_notify_A+");
    int32_t rc;
    {
        HandleLock lock(h);
        rc = cus->AEStatusNotify(cus, value);
    }
    print_kmsg(value == 0 ? "sn_notify_N-" : "sn_notify_A-");
    return rc;
}

int32_t cus_sensor_sen_SetAEUSecs(SensorHandle *h, uint32_t us)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->SetAEUSecs) {
        NOT_IMPLEMENTED();
        return -1;
    }
    // Printed before the lock, so the kernel log shows when the exposure was requested, not when
    // the driver began to apply it.
    print_kmsg("sn_shutter");
    HandleLock lock(h);
    return cus->SetAEUSecs(cus, us);
}

int32_t cus_sensor_sen_SetAEGain(SensorHandle *h, uint32_t gain)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->SetAEGain) {
        NOT_IMPLEMENTED();
        return -1;
    }
    // The same marker is used by SetAEGain_cal, so the kernel log does not tell the two paths
    // apart.
    print_kmsg("sn_gain");
    HandleLock lock(h);
    return cus->SetAEGain(cus, gain);
}

int32_t cus_sensor_sen_SetAEGain_cal(SensorHandle *h, uint32_t gain)
{
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->SetAEGain_cal) {
        NOT_IMPLEMENTED();
        return -1;
    }
    print_kmsg("sn_gain");
    HandleLock lock(h);
    return cus->SetAEGain_cal(cus, gain);
}

int32_t cus_sensor_sen_GetAEMinMaxUSecs(SensorHandle *h, uint32_t *min, uint32_t *max)
{
    // The defaults are written before the slot test, so a caller gets a usable exposure range even
    // when the result is -1. A driver that has the operation may then overwrite them. Either
    // pointer may be null as far as this wrapper is concerned, but both go on to the driver
    // unchanged.
    if (min)
        *min = 244;
    if (max)
        *max = 66666;
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->GetAEMinMaxUSecs) {
        NOT_IMPLEMENTED();
        return -1;
    }
    HandleLock lock(h);
    return cus->GetAEMinMaxUSecs(cus, min, max);
}

int32_t cus_sensor_sen_GetAEMinMaxGain(SensorHandle *h, uint32_t *min, uint32_t *max)
{
    // As with the exposure range, these defaults stand when the driver has no such operation and
    // the call returns -1.
    if (min)
        *min = 1024;
    if (max)
        *max = 16384;
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->GetAEMinMaxGain) {
        NOT_IMPLEMENTED();
        return -1;
    }
    HandleLock lock(h);
    return cus->GetAEMinMaxGain(cus, min, max);
}

// The middle argument exists only to match the slot's signature and never reaches the driver.
int32_t cus_sensor_sen_SetFPS(SensorHandle *h, uint32_t ignored, int32_t fps)
{
    (void)ignored;
    CusSensorHandle *cus = driver_of(h);
    if (!cus || !cus->SetFPS) {
        NOT_IMPLEMENTED();
        return -1;
    }
    HandleLock lock(h);
    return cus->SetFPS(cus, fps);
}

int32_t cus_sensor_sen_RegIQHandle(SensorHandle *h, IqHandle *iq)
{
    if (!iq) {
        __android_log_print(LOG_E, nullptr, "[%s] iq_handle is NULL!\n", __func__);
        return -1;
    }
    // Only the pointer is stored, so the caller keeps ownership and must leave the object alive
    // until it is unregistered. Registering again replaces the former pointer without notice.
    HandleLock lock(h);
    h->iqhandle = iq;
    return 0;
}

int32_t cus_sensor_sen_UnRegIQHandle(SensorHandle *h)
{
    bool none;
    {
        // Once this block is done, no SetVideoRes call can still be using the old IQ handle, so
        // its owner may free it after the function returns. The previous state is noted here
        // because the logging happens outside the lock.
        HandleLock lock(h);
        none = h->iqhandle == nullptr;
        h->iqhandle = nullptr;
    }
    if (none) {
        __android_log_print(LOG_E, nullptr, "[%s] handle->iqhandle is NULL!\n", __func__);
        return -1;
    }
    return 0;
}

// Fills the two slots for which the framework has nothing to do, so callers need no null test.
int32_t sen_nop(SensorHandle *) { return 0; }

// Frees the mutex memory without destroying the mutex; cus_sensor_release_handle does that just
// before calling here. Clearing the pointer makes a second call do nothing.
int32_t sen_cleanup(SensorHandle *h)
{
    if (h && h->private_data) {
        IspSysFree(h->private_data);
        h->private_data = nullptr;
    }
    return 0;
}

// Reads the driver's record directly, without lock or null test, so it is valid only while a
// driver is attached.
int32_t sen_GetVideoResNum(SensorHandle *h, uint32_t *count)
{
    *count = h->cus_sensor_handle->res_count;
    return 0;
}

// Hands out a pointer into the handle, not a copy. It shows later changes to entry 0 and dies with
// the handle, so a caller must neither free it nor keep it past release.
int32_t sen_GetVideoRes(SensorHandle *h, CusVideoRes **res)
{
    *res = &h->cus_sensor_handle->res[0];
    return 0;
}

int32_t sen_SetGainParam(SensorHandle *h, uint32_t value)
{
    // Only stores the value in the driver's record. No driver operation is called, so it takes
    // effect when the driver next reads the field.
    h->cus_sensor_handle->gain_param = value;
    return 0;
}

// ---- services given to the driver ----

uint32_t inverted(uint32_t level) { return level == 0 ? 1u : 0u; }

// Declares ctx in the calling function and returns -1 from it when the driver is not linked to a
// framework handle or the probe was given no context. Since it adds a declaration and a return, it
// fits only once per function, before ctx is used.
#define CTX_OR_FAIL(cus)                                                                          \
    IspContext *ctx = context_of(cus);                                                            \
    if (!ctx)                                                                                     \
        return -1;

// The level is inverted on its way to the ISP: 0 becomes 1, and any other value, 1 or 5 alike,
// becomes 0. Drivers therefore pass the opposite of what set_pin_a receives.
int32_t CusHW_SetPinA(CusSensorHandle *cus, uint32_t index, uint32_t level)
{
    CTX_OR_FAIL(cus);
    return ctx->set_pin_a(ctx, index, inverted(level));
}

// Inverts the level in the same way as CusHW_SetPinA, but for the other pin call.
int32_t CusHW_SetPinB(CusSensorHandle *cus, uint32_t index, uint32_t level)
{
    CTX_OR_FAIL(cus);
    return ctx->set_pin_b(ctx, index, inverted(level));
}

// Does nothing and reports success. The clock is switched by the probe and release code through
// Set_SR_MCLK.
int32_t CusHW_MclkSwitch(CusSensorHandle *, uint32_t, uint32_t) { return 0; }

// Only the low 8 bits of the code count, so 0x101 acts as 1. The platform's result is dropped and
// the driver always sees 0.
int32_t CusHW_SetPclk(CusSensorHandle *, uint32_t code)
{
    (void)Set_SR_PCLK(static_cast<uint8_t>(code));
    return 0;
}

// Generates a service that passes both values on untouched and returns the ISP's own result,
// unlike the CSI services below, which drop it.
#define CTX_FORWARD2(service, member)                                                             \
    int32_t service(CusSensorHandle *cus, uint32_t value, uint32_t value2)                        \
    {                                                                                             \
        CTX_OR_FAIL(cus);                                                                         \
        return ctx->member(ctx, value, value2);                                                   \
    }

CTX_FORWARD2(CusHW_SetAttrA, set_attr_a)
CTX_FORWARD2(CusHW_SetAttrB, set_attr_b)
CTX_FORWARD2(CusHW_SetAttrC, set_attr_c)
CTX_FORWARD2(CusHW_SetAttrD, set_attr_d)
CTX_FORWARD2(CusHW_SetAttrE, set_attr_e)
CTX_FORWARD2(CusHW_CtxCallA, ctx_call_a)
CTX_FORWARD2(CusHW_CtxCallB, ctx_call_b)
CTX_FORWARD2(CusHW_CtxCallC, ctx_call_c)

int32_t CusHW_SetAttrF(CusSensorHandle *cus, uint32_t value, uint32_t value2)
{
    // Only the value 1 counts as on; 2 or any other non-zero value is passed on as 0, unlike the
    // plain forwards above.
    CTX_OR_FAIL(cus);
    return ctx->set_attr_f(ctx, value == 1 ? 1u : 0u, value2);
}

int32_t CusHW_SensorDataPrecision(CusSensorHandle *cus, uint32_t value)
{
    // Logged before the context test, so the request shows up even when it ends in -1.
    __android_log_print(LOG_V, nullptr, "[%s] %d\n", __func__, static_cast<int>(value));
    CTX_OR_FAIL(cus);
    return ctx->set_data_precision(ctx, value);
}

int32_t CusHW_SetOrder(CusSensorHandle *cus, CusOrderList list)
{
    CTX_OR_FAIL(cus);
    // Only the count and that many entries are meaningful. The list holds 17 entries: a larger
    // count is cut to that, so neither this copy nor the ISP reads past the list.
    CusOrderList fresh;
    // Cleared first, so that entries past the count reach the ISP as 0 and not as stack contents:
    // with a count of 4, entries 4 to 16 are zero.
    memset(&fresh, 0, sizeof fresh);
    // A count of 20 becomes 17; a count of 0 copies nothing and sends an all-zero list.
    uint8_t n = list.count > CUS_ORDER_MAX ? CUS_ORDER_MAX : list.count;
    fresh.count = n;
    memcpy(fresh.entries, list.entries, n);
    (void)ctx->set_order(ctx, fresh);
    return 0;
}

// Accepts the call and does nothing, so a driver that uses it still sees success.
int32_t CusHW_Switch(CusSensorHandle *, uint32_t) { return 0; }

// Type 0 selects (0, 0). Types 1 to 6 select (1, type - 1), so 3 gives (1, 2). From 7 up nothing
// is set and the result is -1, the only failure this service reports.
int32_t CusHW_SetCsiIf(CusSensorHandle *, uint32_t type)
{
    if (type == 0)
        (void)Set_csi_if(0, 0);
    else if (type <= 6)
        (void)Set_csi_if(1, type - 1);
    else
        return -1;
    return 0;
}

// The lane count is narrowed to 16 bits, and 0 is returned whatever the platform call reports.
int32_t CusHW_SetCsiLane(CusSensorHandle *, uint32_t lanes)
{
    (void)Set_csi_lane(static_cast<uint16_t>(lanes));
    return 0;
}

// The first argument after the handle is ignored; only the last two reach the platform.
int32_t CusHW_SetCsiLongPacket(CusSensorHandle *, uint32_t, uint32_t value, uint32_t value2)
{
    (void)Set_csi_long_packet(value, value2);
    return 0;
}

int32_t CusHW_SetCsiVc0HsMode(CusSensorHandle *, uint32_t mode)
{
    (void)Set_csi_vc0_hs_mode(static_cast<uint16_t>(mode));
    return 0;
}

int32_t CusHW_SetCsiClkDataSkip(CusSensorHandle *, uint32_t clk, uint32_t data)
{
    (void)Set_csi_clk_data_skip(clk, data);
    return 0;
}

constexpr unsigned long kIspIoctlValue = 0x490c;

int32_t CusHW_IspIoctl(CusSensorHandle *, uint32_t value)
{
    // The device is opened and closed on each call, so no descriptor is kept between calls. Only a
    // failed open gives -1: the result of the ioctl itself is dropped.
    int fd = IspSysOpen("/dev/isp", 2);
    if (fd < 0)
        return -1;
    (void)ioctl(fd, kIspIoctlValue, &value);
    IspSysClose(fd);
    return 0;
}

// Used for both the block inside the driver's record and the separately allocated extended copy,
// so the two tables cannot drift apart. A service added to the structure has to be assigned here,
// or it stays null in both.
void fill_services(CusSensorServices *s)
{
    s->reserved = 0;
    s->CusHW_SetPinA = CusHW_SetPinA;
    s->CusHW_SetPinB = CusHW_SetPinB;
    s->CusHW_MclkSwitch = CusHW_MclkSwitch;
    s->CusHW_SetPclk = CusHW_SetPclk;
    s->CusHW_SetAttrA = CusHW_SetAttrA;
    s->CusHW_SetAttrB = CusHW_SetAttrB;
    s->CusHW_SetAttrC = CusHW_SetAttrC;
    s->CusHW_SetAttrD = CusHW_SetAttrD;
    s->CusHW_SetAttrE = CusHW_SetAttrE;
    s->CusHW_SetAttrF = CusHW_SetAttrF;
    s->CusHW_SensorDataPrecision = CusHW_SensorDataPrecision;
    s->CusHW_CtxCallA = CusHW_CtxCallA;
    s->CusHW_CtxCallB = CusHW_CtxCallB;
    s->CusHW_SetOrder = CusHW_SetOrder;
    s->CusHW_Switch = CusHW_Switch;
    s->CusHW_SetCsiIf = CusHW_SetCsiIf;
    s->CusHW_SetCsiLane = CusHW_SetCsiLane;
    s->CusHW_SetCsiLongPacket = CusHW_SetCsiLongPacket;
    s->CusHW_SetCsiVc0HsMode = CusHW_SetCsiVc0HsMode;
    s->CusHW_SetCsiClkDataSkip = CusHW_SetCsiClkDataSkip;
    s->CusHW_CtxCallC = CusHW_CtxCallC;
}

// Every slot is set, whatever the driver offers. Callers therefore find no null slot on an
// initialised handle; a missing driver operation shows up as -1 from the wrapper.
void fill_slots(SensorHandle *h)
{
    h->sen_init = cus_sensor_sen_init;
    h->sen_poweron = cus_sensor_sen_poweron;
    h->sen_poweroff = cus_sensor_sen_poweroff;
    h->sen_nop640 = sen_nop;
    h->sen_nop644 = sen_nop;
    h->sen_cleanup = sen_cleanup;
    h->sen_GetVideoResNum = sen_GetVideoResNum;
    h->sen_GetVideoRes = sen_GetVideoRes;
    h->sen_SetVideoRes = cus_sensor_sen_SetVideoRes;
    h->sen_GetOrien = cus_sensor_sen_GetOrien;
    h->sen_SetOrien = cus_sensor_sen_SetOrien;
    h->sen_GetSensorID = cus_sensor_sen_GetSensorID;
    h->sen_GetSensorCap = cus_sensor_GetSensorCap;
    h->sen_SetPattern = cus_sensor_sen_SetPattern;
    h->sen_AEStatusNotify = cus_sensor_sen_AEStatusNotify;
    h->sen_GetAEUSecs = cus_sensor_sen_GetAEUSecs;
    h->sen_SetAEUSecs = cus_sensor_sen_SetAEUSecs;
    h->sen_GetAEMinMaxUSecs = cus_sensor_sen_GetAEMinMaxUSecs;
    h->sen_GetAEGain = cus_sensor_sen_GetAEGain;
    h->sen_SetAEGain_cal = cus_sensor_sen_SetAEGain_cal;
    h->sen_SetAEGain = cus_sensor_sen_SetAEGain;
    h->sen_GetAEMinMaxGain = cus_sensor_sen_GetAEMinMaxGain;
    h->sen_GetFPS = cus_sensor_sen_GetFPS;
    h->sen_SetFPS = cus_sensor_sen_SetFPS;
    h->sen_RegIQHandle = cus_sensor_sen_RegIQHandle;
    h->sen_UnRegIQHandle = cus_sensor_sen_UnRegIQHandle;
    // Reads the gain through the same wrapper as sen_GetAEGain, so both slots give the same
    // answer.
    h->sen_GetAEGain2 = cus_sensor_sen_GetAEGain;
    h->sen_SetGainParam = sen_SetGainParam;
    h->sen_setCaliData_gain_linearity = cus_sensor_sen_setCaliData_gain_linearity;
    h->sen_GetShutterInfo = cus_sensor_sen_GetShutterInfo;
    h->sen_CustDefineFunction = cus_sensor_CustDefineFunction;
    h->sen_CustSetWBGain = cus_sensor_CustSetWBGain;
}

// The driver's release entry takes the value the framework's release was given.
typedef int32_t (*DriverRelease_fn)(CusSensorHandle *cus, uint32_t value);

int32_t call_driver_release(CusSensorHandle *cus, uint32_t value)
{
    // The slot is declared with the handle as its only argument. The step through void (*)(void)
    // is the generic function type that GCC accepts without a cast warning.
    auto fn = reinterpret_cast<DriverRelease_fn>(reinterpret_cast<void (*)(void)>(cus->release));
    return fn(cus, value);
}

// ---- probe ----

pthread_mutex_t g_probe_lock = PTHREAD_MUTEX_INITIALIZER;
// The one handle this library gives out, guarded by g_probe_lock. It is set while a probe runs,
// cleared again if that fails, and otherwise stays until camsensor_release.
SensorHandle *g_current = nullptr;

// Only a regular file is handed to iniparser: its open of a FIFO would block the service, and
// a directory or device is no configuration either.
bool regular_file(const char *path)
{
    // stat follows symbolic links, so a link to a regular file is accepted.
    struct stat st;
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode))
        return true; // a missing file is iniparser's to report
    __android_log_print(LOG_E, nullptr, "[%s] %s is not a regular file\n", "camsensor", path);
    return false;
}

// The dictionary of one probe; freed on every way out.
class IniDict {
public:
    // A refused path or a failed load both leave d_ null. iniparser's getters return the default
    // for a null dictionary, so str and num still work and every key looks absent.
    explicit IniDict(const char *path) : d_(regular_file(path) ? iniparser_load(path) : nullptr) {}
    ~IniDict()
    {
        if (d_)
            iniparser_freedict(d_);
    }
    IniDict(const IniDict &) = delete;
    IniDict &operator=(const IniDict &) = delete;
    bool loaded() const { return d_ != nullptr; }

    // keybuf must hold kWorkBuf bytes. It is left filled with "section:key", which callers then
    // use in their messages. The returned text is either def or memory of the dictionary, so it
    // must not be used after this object is gone.
    const char *str(const char *section, const char *key, const char *def, char *keybuf) const
    {
        snprintf(keybuf, kWorkBuf, "%s:%s", section, key);
        return iniparser_getstring(d_, keybuf, def);
    }
    int num(const char *section, const char *key, int def) const
    {
        char keybuf[kWorkBuf];
        snprintf(keybuf, kWorkBuf, "%s:%s", section, key);
        // iniparser converts with C notation: "0x10" reads as 16 and "010" as 8. Text that is no
        // number reads as 0; def is used only when the key is absent.
        return iniparser_getint(d_, keybuf, def);
    }

private:
    dictionary *d_;
};

// A value that does not fit the file manager's entries is refused with its key named.
bool fits(const char *key, const char *value)
{
    // Example: with a limit of N bytes including the NUL, a value of N-1 characters passes and one
    // of N is refused.
    size_t len = strlen(value);
    if (len <= kMaxName)
        return true;
    __android_log_print(LOG_E, nullptr, "[%s] %s is too long (%u bytes, at most %u)\n",
                        "sensor_probe", key, static_cast<unsigned>(len),
                        static_cast<unsigned>(kMaxName));
    return false;
}

// sc2335_iq.xml -> sc2335_iq.bin: everything from the first "." of the file name is replaced.
// A name without "." gets ".bin" appended; dots in folder names are left alone.
void derive_bin_name(const char *iq, char *out)
{
    // The copy may be cut here, but such an overlong name does not get through: the caller runs
    // fits() on both the original and the result.
    snprintf(out, kWorkBuf, "%s", iq);
    // The search for the dot starts after the last slash, so "/cfg/v1.2/a.b.xml" becomes
    // "/cfg/v1.2/a.bin" and the dot in "v1.2" is not touched.
    char *base = strrchr(out, '/');
    base = base ? base + 1 : out;
    char *dot = strchr(base, '.');
    if (!dot)
        dot = out + strlen(out);
    // What is left of the buffer from the dot on, NUL included, so the suffix is cut instead of
    // running past the end.
    size_t room = kWorkBuf - static_cast<size_t>(dot - out);
    snprintf(dot, room, ".bin");
}

enum class SectionResult { kDone, kNext, kStop };

// One SENSORn section: kDone when a sensor was found and set up, kNext to try the next one,
// kStop when the probe must end with -1.
SectionResult probe_section(const IniDict &ini, const char *section, SensorHandle *handle,
                            CusI2cOps *i2c_ops, IspContext *ctx)
{
    char key[kWorkBuf];
    // Sections must be numbered without gaps. With SENSOR1 and SENSOR3 but no SENSOR2, a failed
    // SENSOR1 is followed by an empty LIB for SENSOR2, which ends the whole probe before SENSOR3
    // is looked at.
    const char *lib = ini.str(section, "LIB", "", key);
    if (!lib || lib[0] == '\0') {
        __android_log_print(LOG_D, nullptr, "key %s does not exist.\n", key);
        return SectionResult::kStop;
    }
    if (!fits(key, lib))
        return SectionResult::kNext;
    __android_log_print(LOG_D, nullptr, "lib name = %s\n", lib);
    // The file manager is updated before the plug-in has proved itself, because the path to load
    // is resolved from this entry further down. A later section overwrites it.
    filemgr_set_file(&g_file_mgr, kEntryPlugin, lib);

    // A section with a LIB but no IQ_FILE_NAME also ends the probe; only an overlong value moves
    // on to the next section.
    const char *iq = ini.str(section, "IQ_FILE_NAME", "", key);
    if (!iq || iq[0] == '\0') {
        __android_log_print(LOG_D, nullptr, "iqfile %s does not exist.\n", key);
        return SectionResult::kStop;
    }
    char bin[kWorkBuf];
    derive_bin_name(iq, bin);
    // Both names are checked because the derived one can be longer: "a.x" has 3 characters,
    // "a.bin" has 5.
    if (!fits(key, iq) || !fits(key, bin))
        return SectionResult::kNext;
    filemgr_set_file(&g_file_mgr, kEntryIqText, iq);
    __android_log_print(LOG_D, nullptr, "iq cfg file name = %s\n", iq);
    filemgr_set_file(&g_file_mgr, kEntryIqBin, bin);
    __android_log_print(LOG_D, nullptr, "iq bin file name = %s\n", bin);

    // Kept in a local until the sensor has answered, as are the pattern, the shift and the CSI
    // parameter: the failure path below zeroes the handle. The clock and pad settings go into the
    // handle at once, since powering up needs them.
    int f_number = ini.num(section, "F_NUMBER", 22);
    __android_log_print(LOG_D, nullptr, "F NUMBER = %d\n", f_number);
    config_file_mirror = ini.num(section, "MIRROR", 0);
    __android_log_print(LOG_D, nullptr, "MIRROR = %d\n", config_file_mirror);
    config_file_flip = ini.num(section, "FLIP", 0);
    __android_log_print(LOG_D, nullptr, "FLIP = %d\n", config_file_flip);
    // Only the low 8 bits are kept, so 256 reads as 0, which means that no pattern is set at the
    // end of this function.
    uint8_t pattern = static_cast<uint8_t>(ini.num(section, "PATTERN", 0));
    __android_log_print(LOG_D, nullptr, "PATTERN = %d\n", pattern);

    const char *dmap = ini.str(section, "LDC_TABLE_DMAPPATH", "", key);
    // The two LDC tables are optional. An absent or overlong path leaves the file-manager entry
    // alone and the section carries on, unlike LIB and IQ_FILE_NAME.
    if (dmap && dmap[0] != '\0' && fits(key, dmap)) {
        filemgr_set_file(&g_file_mgr, kEntryLdcDmap, dmap);
        __android_log_print(LOG_D, nullptr, "ldc table path = %s\n", dmap);
    }
    const char *hor = ini.str(section, "LDC_TABLE_HORPATH", "", key);
    if (hor && hor[0] != '\0' && fits(key, hor)) {
        filemgr_set_file(&g_file_mgr, kEntryLdcHor, hor);
        __android_log_print(LOG_D, nullptr, "ldc table path = %s\n", hor);
    }

    handle->crop_x = static_cast<int16_t>(ini.num(section, "CROP_START_X", 0));
    handle->crop_y = static_cast<int16_t>(ini.num(section, "CROP_START_Y", 0));
    handle->isp_clk = ini.num(section, "ISP_CLK", 0);
    handle->io_pad = ini.num(section, "SENSOR_IO_PAD", 0);
    // A section without MCLK runs on "ISP_12M", code 1.
    const char *mclk = ini.str(section, "MCLK", "ISP_12M", key);
    (void)parsing_mclk(mclk, &handle->mclk_code);
    int shift = ini.num(section, "SENSOR_SHFT", 0);
    uint8_t sensor_type = static_cast<uint8_t>(ini.num(section, "SENSOR_TYPE", 0));
    if (ctx)
        ctx->sensor_type = sensor_type;
    int csi_param0 = ini.num(section, "CSI_PARAM_0", 0);

    // Load the plug-in under the name the file manager resolves for it.
    // A file the loader cannot take whole (truncated, of another machine, not a file) is
    // refused before it reaches the loader: loading it could bring the whole service down.
    const char *path = filemgr_get_file_name_ref(&g_file_mgr, kEntryPlugin);
    // Receives the reason from plugin_file_usable when it refuses a file, for the message below.
    char why[160];
    void *lib_handle = nullptr;
    if (!path) {
        __android_log_print(LOG_E, nullptr, "[%s] %s: no loadable path\n", "sensor_probe", lib);
    } else if (!quorel::plugin_file_usable(path, why, sizeof why)) {
        __android_log_print(LOG_E, nullptr, "[%s] %s: %s\n", "sensor_probe", path, why);
    } else {
        lib_handle = IspSysDlOpen(path, 2);
    }
    cus_camsensor_init_handle_fn init_handle = nullptr;
    if (lib_handle) {
        init_handle = reinterpret_cast<cus_camsensor_init_handle_fn>(
            dlsym(lib_handle, CUS_CAMSENSOR_INIT_HANDLE));
        // Only its presence is tested: teardown in this code goes through the driver's release
        // slot. Without either entry point the library counts as not loadable and is unloaded
        // again.
        void *release_handle = dlsym(lib_handle, CUS_CAMSENSOR_RELEASE_HANDLE);
        if (!init_handle || !release_handle) {
            IspSysDlClose(lib_handle);
            lib_handle = nullptr;
        }
    }
    if (!lib_handle) {
        // The resolved path is named when there is one, otherwise the configured name. From here
        // the next section is tried, as nothing has been attached to the handle yet.
        log_stream_printf("Failed to load %s\n", path ? path : lib);
        return SectionResult::kNext;
    }

    handle->dl_handle = lib_handle;
    CusSensorHandle *cus = &handle->cus_embedded;
    // Drivers count on a zeroed record and fill only what they support. Clearing it for each
    // attempt also removes slots left by an earlier driver, whose code may already be unloaded.
    memset(cus, 0, sizeof *cus);
    if (init_handle(cus) != 0) {
        __android_log_print(LOG_E, nullptr, "[%s] Init cus handle fail\n", "sensor_probe");
        // The driver refused, so nothing of it may be called any more; the plug-in is unloaded and
        // dl_handle cleared, so that no later release closes it a second time.
        IspSysDlClose(lib_handle);
        handle->dl_handle = nullptr;
        return SectionResult::kNext;
    }
    __android_log_print(LOG_V, nullptr, "[%s] get customer sensor handle %x\n", "sensor_probe",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(cus)));
    // Both must be set before cus_sensor_init_handle, which copies i2c_ops into the driver's
    // record; the services reach the ISP through isp_ctx.
    handle->isp_ctx = ctx;
    handle->i2c_ops = i2c_ops;

    // Without the mutex no wrapper could run: release the driver and try the next section.
    bool ready = cus_sensor_init_handle(handle, cus) == 0;
    int32_t rc = -1;
    uint32_t id = 0;
    if (ready) {
        __android_log_print(LOG_V, nullptr, "[%s] Power up sensor\n", "sensor_probe");
        // Clock and pad come before power-on, and all three before the ID is read, because the
        // sensor has to be running to answer on the bus. The result of power-on is ignored: the ID
        // read decides whether a sensor is there.
        Set_SR_MCLK(1, static_cast<uint8_t>(handle->mclk_code));
        Select_SR_IOPad(static_cast<uint32_t>(handle->io_pad));
        (void)handle->sen_poweron(handle);

        if (!handle->sen_GetSensorID) {
            __android_log_print(LOG_E, nullptr, "[%s] No sensor id implemented\n", "sensor_probe");
        } else {
            rc = handle->sen_GetSensorID(handle, &id);
            if (rc != 0)
                __android_log_print(LOG_E, nullptr, "[%s] failed to read sensor ID.\n",
                                    "sensor_probe");
        }
    }
    if (!ready || rc != 0) {
        __android_log_print(LOG_E, nullptr, "[%s] cus_sensor_init_handle fail\n", "sensor_probe");
        // Needed only when the setup succeeded: otherwise the sensor was never powered, and the
        // services a driver would use for this were never filled in.
        if (ready && cus->poweroff)
            cus->poweroff(cus);
        if (cus->release)
            call_driver_release(cus, 0);
        if (ready) {
            cus_sensor_release_handle(handle, 0);
        } else {
            // The framework's part was never built: only the plug-in is left to unload.
            IspSysDlClose(lib_handle);
            memset(handle, 0, sizeof *handle);
        }
        return SectionResult::kNext;
    }
    __android_log_print(LOG_V, nullptr, "[%s] detect sensor id: 0x%x rc:%d\n", "sensor_probe", id,
                        rc);

    handle->f_number = f_number;
    // Cleared so that the SetOrien wrapper passes the configured mounting through as it is. With
    // MIRROR=1 and FLIP=1 the driver gets 1+2*1=3; with the fields already set, the wrapper would
    // cancel both to 0.
    handle->mirror = 0;
    handle->flip = 0;
    // Unsigned: the configured values may be anything, the sum wraps instead of overflowing.
    (void)handle->sen_SetOrien(handle, static_cast<uint32_t>(config_file_mirror) +
                                           2u * static_cast<uint32_t>(config_file_flip));
    // From now on the mounting is folded into each request: with MIRROR=1 and FLIP=0, a request of
    // 0 reaches the driver as 1 and a request of 1 as 0.
    handle->mirror = static_cast<uint8_t>(config_file_mirror);
    handle->flip = static_cast<uint8_t>(config_file_flip);

    // The configured shift is halved with the fraction dropped, so 3 gives 1. The raw FLIP value
    // goes along with it.
    if (ctx)
        (void)ctx->sensor_shift(ctx, static_cast<uint8_t>(shift / 2), config_file_flip);
    if (pattern != 0)
        (void)handle->sen_SetPattern(handle, pattern);
    // Only the low 16 bits matter, split into two bytes: 0x0302 passes 0x02 as the first argument
    // and 0x03 as the second. If both bytes are 0, the call is skipped and the platform's setting
    // stays.
    if ((csi_param0 & 0xffff) != 0)
        Set_csi_sot_clk_data_skip(static_cast<uint8_t>(csi_param0 & 0xff),
                                  static_cast<uint8_t>((csi_param0 >> 8) & 0xff));
    return SectionResult::kDone;
}

// ---- console ----

constexpr const char *kCommands[] = {"ev", "flickermode", "flicker", "exit"};
// Index of "exit" in kCommands. The console's search loop runs up to and including this index, so
// "exit" must stay the last entry.
constexpr int kCommandExit = 3;
constexpr int kConsoleLine = 128;

char g_console_buf[512];
// Offset in g_console_buf where the text after the recognised command begins.
size_t g_console_pos;

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

} // namespace

// Declared with C linkage in camsensor.h.
int32_t config_file_mirror = 0;
// This value and config_file_mirror come from the last section whose keys were read, even if no
// sensor was found there. probe_section rewrites both for each section that gets that far.
int32_t config_file_flip = 0;
int32_t config_file_Fnumber = 22;

// Looks up a clock name and stores its code. Returns -1 for a null or unknown name and then leaves
// *code as it was; code may be null when only the check is wanted.
QUOREL_EXPORT int parsing_mclk(const char *name, int32_t *code)
{
    static constexpr struct {
        const char *name;
        int32_t code;
    } kClocks[] = {
        {"SCL_27M", 130},     {"SCL_33M", 132},   {"SCL_34M", 133},     {"SCL_36M", 129},
        {"SCL_36P125M", 134}, {"SCL_37P125M", 131}, {"SCL_21P6M", 135}, {"ISP_5P4M", 0},
        {"ISP_12M", 1},       {"ISP_21P6M", 2},   {"ISP_27M", 3},       {"ISP_36M", 4},
        {"ISP_43P2M", 5},     {"ISP_54M", 6},     {"ISP_61P7M", 7},
    };
    if (!name)
        return -1;
    log_stream_printf("mclk %s\n", name);
    for (const auto &clock : kClocks) {
        // A substring match: any text that contains a table name counts, so "ISP_27M " with a
        // trailing blank still gives 3. The first hit in table order wins, which matters if a new
        // name contains an older one.
        if (strstr(name, clock.name)) {
            if (code)
                *code = clock.code;
            return 0;
        }
    }
    return -1;
}

// Maps the configured bus name to a number: ISP_I2C_0 gives 1, ISP_I2C_EXTERNAL_0 gives 3 and
// ISP_I2C_EXTERNAL_1 gives 4. An absent, empty or unknown name gives 2. Only a configuration that
// cannot be loaded gives -1. The comparison is exact, so a lower-case name also ends up as 2.
QUOREL_EXPORT int cus_i2c_probe(void)
{
    char path[FILEMGR_PATH_MAX];
    memset(path, 0, sizeof path);
    filemgr_get_file_path_name(&g_file_mgr, kEntryConfig, path);
    // Together with the clearing above, this keeps the path terminated whatever the file manager
    // wrote into the buffer.
    path[sizeof path - 1] = '\0';
    IniDict ini(path);
    if (!ini.loaded()) {
        __android_log_print(LOG_D, nullptr, "%s open fail\n", path);
        return -1;
    }
    __android_log_print(LOG_D, nullptr,
                        "\n=================== I2C BUS SETTING  ========================\n");
    char key[kWorkBuf];
    const char *bus = ini.str("I2C", "BUS_TYPE", "", key);
    if (bus && bus[0] != '\0')
        __android_log_print(LOG_D, nullptr, "I2C BUS = %s\n", bus);
    else
        __android_log_print(LOG_D, nullptr, "key %s does not exist.\n", key);
    if (!bus)
        return 2;
    if (strcmp(bus, "ISP_I2C_0") == 0)
        return 1;
    if (strcmp(bus, "ISP_I2C_EXTERNAL_0") == 0)
        return 3;
    if (strcmp(bus, "ISP_I2C_EXTERNAL_1") == 0)
        return 4;
    return 2;
}

// Links a driver's record to the framework handle: copies the interface parameters up, then
// installs wrappers, services and mutex. On success the handle owns both allocated blocks, and
// cus_sensor_release_handle gives them back.
QUOREL_EXPORT int32_t cus_sensor_init_handle(SensorHandle *handle, CusSensorHandle *cus)
{
    // Both blocks first, so that a failure leaves the handle as it was.
    void *mutex = IspSysCalloc(1, sizeof(pthread_mutex_t));
    if (!mutex) {
        __android_log_print(LOG_E, nullptr, "[%s] Cannot allocate private_data\n", __func__);
        return -1;
    }
    auto *ext = static_cast<CusSensorServicesExt *>(IspSysCalloc(1, sizeof(CusSensorServicesExt)));
    if (!ext) {
        IspSysFree(mutex);
        __android_log_print(LOG_E, nullptr, "[%s] Cannot allocate services_ext\n", __func__);
        return -1;
    }
    handle->private_data = mutex;

    // These are copies taken once. A driver that changes its record later does not change the
    // framework's view, so the values must be final when its init entry returns.
    handle->isp_param2 = cus->isp_param2;
    handle->attr_d = cus->attr_d;
    handle->i2c_mode = cus->i2c_cfg.mode;
    handle->i2c_reg_fmt = cus->i2c_cfg.reg_fmt;
    handle->i2c_speed = cus->i2c_cfg.speed;
    handle->i2c_address = cus->i2c_cfg.address;
    handle->pin_b_pol = cus->pin_b_pol;
    handle->pin_a_pol = cus->pin_a_pol;
    handle->attr_b = cus->attr_b;
    handle->attr_a = cus->attr_a;
    handle->attr_c = cus->attr_c;
    handle->isp_param0 = cus->isp_param0;
    handle->isp_param1 = cus->isp_param1;
    handle->data_prec = cus->data_prec;
    handle->attr_f = cus->attr_f;
    handle->isp_param3 = cus->isp_param3;
    handle->cus_sensor_handle = cus;
    cus->sensor_handle = handle;
    // The driver has no register access before this line, so its init entry can only fill in the
    // record and not talk to the sensor.
    cus->i2c_ops = handle->i2c_ops;

    fill_slots(handle);
    fill_services(&cus->services);
    fill_services(&ext->base);
    // The one service that exists only in the extended copy.
    ext->CusHW_IspIoctl = CusHW_IspIoctl;
    cus->services_ext = ext;

    // Must happen before any wrapper runs, as they all lock this mutex. The probe makes its first
    // wrapper call only after this function has returned 0.
    pthread_mutex_init(static_cast<pthread_mutex_t *>(mutex), nullptr);
    return 0;
}

// Takes the driver off the handle and leaves the handle zeroed, but does not free it. No other
// thread may be inside a wrapper at this time, since the mutex goes away too. A second call on the
// zeroed handle finds nothing left to release.
QUOREL_EXPORT int32_t cus_sensor_release_handle(SensorHandle *handle, uint32_t value)
{
    if (!handle)
        return 0;
    if (CusSensorHandle *cus = handle->cus_sensor_handle) {
        // The driver goes first, while its services and its code are still in place.
        if (cus->release)
            call_driver_release(cus, value);
        // From here on the wrappers that need a driver return -1 instead of calling into it.
        handle->cus_sensor_handle = nullptr;
        __android_log_print(LOG_V, nullptr, "[%s] free handle->cus_sensor_handle done\n", __func__);
    }
    // Destroyed before sen_cleanup frees the memory that holds it.
    if (handle->private_data)
        pthread_mutex_destroy(static_cast<pthread_mutex_t *>(handle->private_data));
    if (handle->sen_cleanup)
        handle->sen_cleanup(handle);
    if (handle->cus_embedded.services_ext) {
        IspSysFree(handle->cus_embedded.services_ext);
        handle->cus_embedded.services_ext = nullptr;
    }
    // Unloaded only after the driver's release has run, because that function lives in the
    // plug-in.
    if (handle->dl_handle)
        IspSysDlClose(handle->dl_handle);
    // Comes last because the steps above read their pointers from the handle. It also clears the
    // slots, which lets a following probe attempt start from zero.
    memset(handle, 0, sizeof *handle);
    return 0;
}

QUOREL_EXPORT int cus_camsensor_probe(SensorHandle *handle, CusI2cOps *i2c_ops, IspContext *ctx,
                                      void *unused)
{
    (void)unused;
    char path[FILEMGR_PATH_MAX];
    memset(path, 0, sizeof path);
    filemgr_get_file_path_name(&g_file_mgr, kEntryConfig, path);
    path[sizeof path - 1] = '\0';
    IniDict ini(path);
    // A missing configuration is only logged here. Every key then reads as its default, so SENSOR1
    // has an empty LIB and the loop below ends with -1.
    if (!ini.loaded())
        __android_log_print(LOG_D, nullptr, "%s open fail\n", path);
    __android_log_print(LOG_D, nullptr,
                        "\n==================== PROBE SENSOR ========================\n");

    for (int n = 1; n <= kMaxSections; ++n) {
        char section[16];
        snprintf(section, sizeof section, "SENSOR%d", n);
        switch (probe_section(ini, section, handle, i2c_ops, ctx)) {
        case SectionResult::kDone:
            return 0;
        case SectionResult::kStop:
            return -1;
        case SectionResult::kNext:
            // A failed attempt may have left the master clock running; it is switched off before
            // the next section selects its own.
            Set_SR_MCLK(0, 0);
            break;
        }
    }
    return -1;
}

// Returns the library's single sensor handle, probing on first use. Later calls get the same
// handle and their bus and context arguments are ignored. Uses are not counted, so a single
// camsensor_release ends it for every holder. On failure *out is null and the next call probes
// afresh.
QUOREL_EXPORT int camsensor_probe(SensorHandle **out, CusI2cOps *i2c_ops, IspContext *ctx)
{
    __android_log_print(LOG_V, nullptr,
                        "Build Info:" __DATE__ "|" __TIME__ "|src/drv_zel_camera_sensor");
    // Held for the whole probe, so a second caller waits and then gets the finished handle instead
    // of starting a probe of its own.
    pthread_mutex_lock(&g_probe_lock);
    if (g_current) {
        if (out)
            *out = g_current;
        pthread_mutex_unlock(&g_probe_lock);
        return 0;
    }
    auto *handle = static_cast<SensorHandle *>(IspSysCalloc(1, sizeof(SensorHandle)));
    if (!handle) {
        perror("Run out of memory!\n");
        if (out)
            *out = nullptr;
        pthread_mutex_unlock(&g_probe_lock);
        return -1;
    }
    g_current = handle;
    if (cus_camsensor_probe(handle, i2c_ops, ctx, nullptr) != 0) {
        IspSysFree(handle);
        g_current = nullptr;
        if (out)
            *out = nullptr;
        pthread_mutex_unlock(&g_probe_lock);
        return -1;
    }
    // Read again for the log only. If this read fails, the handle is still returned and the
    // message shows whatever id holds, 0 unless the driver wrote to it.
    uint32_t id = 0;
    if (handle->sen_GetSensorID)
        (void)handle->sen_GetSensorID(handle, &id);
    __android_log_print(LOG_V, nullptr, "[%s,%d] customer init_handle success! sensor id: 0x%08x\n",
                        "camsensor_probe", 150, id);
    if (out)
        *out = handle;
    pthread_mutex_unlock(&g_probe_lock);
    return 0;
}

QUOREL_EXPORT int camsensor_release(SensorHandle *handle)
{
    pthread_mutex_lock(&g_probe_lock);
    // The pointer is only compared, not followed, until it is known to be the current handle. A
    // null or already released handle is thus ignored, with 0 as the result.
    if (!handle || handle != g_current) {
        pthread_mutex_unlock(&g_probe_lock);
        return 0;
    }
    if (handle->sen_poweroff) {
        __android_log_print(LOG_V, nullptr, "[%s] customer sensor power off\n", __func__);
        // Power goes off before the clock, the reverse of the probe. Both must precede
        // cus_sensor_release_handle, which removes the driver and zeroes mclk_code.
        handle->sen_poweroff(handle);
        Set_SR_MCLK(0, static_cast<uint8_t>(handle->mclk_code));
    }
    __android_log_print(LOG_V, nullptr, "[%s] customer sensor driver clean up\n", __func__);
    cus_sensor_release_handle(handle, 0);
    IspSysFree(handle);
    g_current = nullptr;
    __android_log_print(LOG_V, nullptr, "[%s] sensor [%d] freed\n", __func__, 0);
    pthread_mutex_unlock(&g_probe_lock);
    return 0;
}

// A command loop on standard input. Commands are recognised, but apart from "exit" each line is
// answered with the same notice. Returns 0 on "exit" or at the end of input.
QUOREL_EXPORT int camsensor_testfunc(void)
{
    int selected = 0;
    for (;;) {
        memset(g_console_buf, 0, sizeof g_console_buf);
        g_console_pos = 0;
        __android_log_print(LOG_D, nullptr, "-------Sensor available command-------\n");
        for (const char *word : kCommands)
            __android_log_print(LOG_D, nullptr, "%s\n", word);
        // End of input ends the console: nothing more can ever be read.
        if (!fgets(g_console_buf, kConsoleLine, stdin))
            return 0;
        const char *p = skip_blanks(g_console_buf);
        for (int i = 0; i < kCommandExit + 1; ++i) {
            size_t len = strlen(kCommands[i]);
            // Matches by prefix, so "event" counts as "ev". For this reason "flickermode" stands
            // before "flicker" in the table: the other way round, the shorter word would match
            // first.
            if (strncmp(p, kCommands[i], len) == 0) {
                selected = i;
                p = skip_blanks(p + len);
                break;
            }
        }
        // For "  ev 12" the two blanks, the word and the blank after it are skipped, which gives
        // 5, the position of "12". For an unknown word it is the position of that word.
        g_console_pos = static_cast<size_t>(p - g_console_buf);
        if (selected == kCommandExit)
            return 0;
        if (g_log_fd) {
            // 14 is the length of the text without its NUL and has to change along with it.
            fwrite("No implement.\n", 1, 14, g_log_fd);
            fflush(g_log_fd);
        } else {
            fwrite("No implement.\n", 1, 14, stdout);
            fflush(stdout);
        }
    }
}

// Reports 0 without looking at any state, so the result says nothing about whether a sensor has
// been probed.
QUOREL_EXPORT int camsensor_ispmready(void) { return 0; }
