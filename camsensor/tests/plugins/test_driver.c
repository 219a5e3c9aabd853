/*
 * Test sensor driver, built several times with one behaviour switched by a definition:
 *   TEST_ONE_ENTRY   exports only cus_camsensor_init_handle
 *   TEST_INIT_FAILS  cus_camsensor_init_handle fails
 *   TEST_ID_FAILS    identification reports a mismatch
 *   TEST_NO_ID       no GetSensorID operation
 *   TEST_CAP_V2      reports capability version 2
 *   TEST_BENCH       well-behaved, without the pause that widens the overlap window
 * Without any of them it is a well-behaved driver. Every operation notes whether another one of
 * the same handle was still running, which the framework's per-handle lock must rule out.
 * Written in C against the installed interface header only.
 */
#include <stdlib.h>
#include <string.h>

#include "quorel/cus_sensor.h"

#define EXPORT __attribute__((visibility("default")))

/* What the tests read back through dlsym on the loaded plug-in. */
typedef struct TestDriverState {
    int inits;
    int releases;
    int overlaps;
    int calls;
    int poweron;
    int poweroff;
    uint32_t orien;
    int orien_calls;
    uint32_t pattern;
    uint32_t video_mode;
    int32_t fps;
    uint32_t us;
    uint32_t gain;
    uint32_t gain_cal;
    uint32_t notify;
    uint32_t cali_a, cali_b;
    int global_overlaps; /* any two driver entries at once, across handles and the entry points */
} TestDriverState;

EXPORT TestDriverState test_driver_state;

typedef struct DriverData {
    int in_flight;
    uint32_t staged_us;
    uint32_t staged_gain;
} DriverData;

enum { REG_ID = 0x3107, REG_EXPO = 0x3e01, REG_GAIN = 0x3e09 };

static int g_busy;

static void global_enter(void)
{
    if (__atomic_fetch_add(&g_busy, 1, __ATOMIC_ACQ_REL) != 0)
        __atomic_fetch_add(&test_driver_state.global_overlaps, 1, __ATOMIC_RELAXED);
}

static void global_leave(void) { __atomic_fetch_sub(&g_busy, 1, __ATOMIC_ACQ_REL); }

/* Spin long enough that an unlocked second caller would arrive while this one runs. */
static void enter(CusSensorHandle *h)
{
    DriverData *d = (DriverData *)h->drv_data;
    global_enter();
    if (__atomic_fetch_add(&d->in_flight, 1, __ATOMIC_ACQ_REL) != 0)
        __atomic_fetch_add(&test_driver_state.overlaps, 1, __ATOMIC_RELAXED);
#ifndef TEST_BENCH
    for (volatile int i = 0; i < 200; ++i) {
    }
#endif
    test_driver_state.calls++;
}

static void leave(CusSensorHandle *h)
{
    DriverData *d = (DriverData *)h->drv_data;
    __atomic_fetch_sub(&d->in_flight, 1, __ATOMIC_ACQ_REL);
    global_leave();
}

static int32_t poweron(CusSensorHandle *h)
{
    enter(h);
    test_driver_state.poweron++;
    h->services.CusHW_SetPinB(h, 0, h->pin_b_pol);
    h->services.CusHW_SetPinA(h, 0, h->pin_a_pol);
    h->i2c_ops->i2c_open(h->i2c_ops, &h->i2c_cfg);
    leave(h);
    return 0;
}

static int32_t poweroff(CusSensorHandle *h)
{
    enter(h);
    test_driver_state.poweroff++;
    h->services.CusHW_SetPinA(h, 0, !h->pin_a_pol);
    h->i2c_ops->i2c_close(h->i2c_ops);
    leave(h);
    return 0;
}

static int32_t init(CusSensorHandle *h)
{
    enter(h);
    leave(h);
    return 0;
}

static int32_t release(CusSensorHandle *h)
{
    global_enter();
    test_driver_state.releases++;
    free(h->drv_data);
    h->drv_data = NULL;
    global_leave();
    return 0;
}

#ifndef TEST_NO_ID
static int32_t get_id(CusSensorHandle *h, uint32_t *id)
{
    enter(h);
    uint16_t value = 0;
    int32_t rc = h->i2c_ops->i2c_read_reg(h->i2c_ops, h->i2c_cfg, REG_ID, &value);
    *id = value;
#ifdef TEST_ID_FAILS
    rc = -1;
#endif
    leave(h);
    return rc == 0 ? 0 : -1;
}
#endif

static int32_t set_pattern(CusSensorHandle *h, uint32_t mode)
{
    enter(h);
    test_driver_state.pattern = mode;
    leave(h);
    return 0;
}

static int32_t get_video_res(CusSensorHandle *h, CusVideoRes **res)
{
    *res = &h->res[0];
    return 0;
}

static int32_t set_video_res(CusSensorHandle *h, uint32_t mode)
{
    enter(h);
    test_driver_state.video_mode = mode;
    leave(h);
    return 0;
}

static int32_t get_orien(CusSensorHandle *h, uint32_t *orien)
{
    enter(h);
    *orien = test_driver_state.orien;
    leave(h);
    return 0;
}

static int32_t set_orien(CusSensorHandle *h, uint32_t orien)
{
    enter(h);
    test_driver_state.orien = orien;
    test_driver_state.orien_calls++;
    leave(h);
    return 0;
}

static int32_t get_cap(CusSensorHandle *h, CusSensorCap *cap)
{
    enter(h);
    cap->cap_size = sizeof *cap;
#ifdef TEST_CAP_V2
    cap->cap_version = 2;
#else
    cap->cap_version = 1;
#endif
    leave(h);
    return 0;
}

/* Notification 1 is the frame boundary: the staged registers go out together. */
static int32_t notify(CusSensorHandle *h, uint32_t value)
{
    enter(h);
    DriverData *d = (DriverData *)h->drv_data;
    test_driver_state.notify = value;
    if (value == 1) {
        CusRegEntry regs[2] = {{REG_EXPO, (uint16_t)(d->staged_us & 0xff)},
                               {REG_GAIN, (uint16_t)(d->staged_gain >> 4 & 0xff)}};
        h->i2c_ops->i2c_write_table(h->i2c_ops, h->i2c_cfg, regs, 2);
    }
    leave(h);
    return 0;
}

static int32_t get_us(CusSensorHandle *h, uint32_t *us)
{
    enter(h);
    *us = ((DriverData *)h->drv_data)->staged_us;
    leave(h);
    return 0;
}

static int32_t set_us(CusSensorHandle *h, uint32_t us)
{
    enter(h);
    ((DriverData *)h->drv_data)->staged_us = us;
    test_driver_state.us = us;
    leave(h);
    return 0;
}

static int32_t get_gain(CusSensorHandle *h, uint32_t *gain)
{
    enter(h);
    *gain = ((DriverData *)h->drv_data)->staged_gain;
    leave(h);
    return 0;
}

static int32_t set_gain(CusSensorHandle *h, uint32_t gain)
{
    enter(h);
    ((DriverData *)h->drv_data)->staged_gain = gain;
    test_driver_state.gain = gain;
    leave(h);
    return 0;
}

static int32_t set_gain_cal(CusSensorHandle *h, uint32_t gain)
{
    enter(h);
    test_driver_state.gain_cal = gain;
    leave(h);
    return 0;
}

static int32_t minmax_us(CusSensorHandle *h, uint32_t *min, uint32_t *max)
{
    enter(h);
    *min = 30;
    *max = 33000;
    leave(h);
    return 0;
}

static int32_t get_fps(CusSensorHandle *h)
{
    enter(h);
    leave(h);
    return 30;
}

static int32_t set_fps(CusSensorHandle *h, int32_t fps)
{
    enter(h);
    test_driver_state.fps = fps;
    leave(h);
    return 0;
}

static int32_t cali(CusSensorHandle *h, uint32_t a, uint32_t b)
{
    enter(h);
    test_driver_state.cali_a = a;
    test_driver_state.cali_b = b;
    leave(h);
    return 0;
}

static int32_t shutter(CusSensorHandle *h, CusShutterInfo *info)
{
    enter(h);
    info->max_ns = 33000000;
    info->min_ns = 30000;
    info->step_ns = 29630;
    leave(h);
    return 0;
}

EXPORT int32_t cus_camsensor_init_handle(CusSensorHandle *h)
{
    if (!h)
        return -1;
    global_enter();
    test_driver_state.inits++;
#ifdef TEST_INIT_FAILS
    global_leave();
    return -1;
#endif
    DriverData *d = (DriverData *)calloc(1, sizeof *d);
    if (!d) {
        global_leave();
        return -1;
    }
    h->drv_data = d;
    strcpy(h->name, "testsensor");
    h->i2c_cfg.mode = 1;
    h->i2c_cfg.reg_fmt = 2;
    h->i2c_cfg.speed = 400000;
    h->i2c_cfg.address = 0x60;
    /* Distinct values, so that a copy taken from the wrong field shows. */
    h->isp_param0 = 0x1001;
    h->isp_param1 = 0x1002;
    h->pin_b_pol = 1;
    h->pin_a_pol = 0;
    h->attr_b = 0x1005;
    h->attr_a = 0x1006;
    h->attr_c = 0x1007;
    h->isp_param2 = 0x1008;
    h->attr_d = 0x1009;
    h->attr_f = 0x100a;
    h->data_prec = 0x100b;
    h->attr_e = 0x100c;
    h->isp_param3 = 0x100d;
    h->mclk = 1;
    h->param_u16 = 7;
    h->res_count = 1;
    h->res[0].width = 1920;
    h->res[0].height = 1080;
    h->res[0].max_fps = 30;
    h->res[0].min_fps = 5;
    h->gain_param = 1024;

    h->poweron = poweron;
    h->poweroff = poweroff;
    h->init = init;
    h->release = release;
    h->SetPatternMode = set_pattern;
#ifndef TEST_NO_ID
    h->GetSensorID = get_id;
#endif
    h->GetVideoRes = get_video_res;
    h->SetVideoRes = set_video_res;
    h->GetOrien = get_orien;
    h->SetOrien = set_orien;
    h->GetSensorCap = get_cap;
    h->AEStatusNotify = notify;
    h->GetAEUSecs = get_us;
    h->SetAEUSecs = set_us;
    h->GetAEGain = get_gain;
    h->SetAEGain = set_gain;
    h->GetAEMinMaxUSecs = minmax_us;
    /* GetAEMinMaxGain left empty: the framework's defaults apply. */
    h->GetFPS = get_fps;
    h->SetFPS = set_fps;
    h->SetAEGain_cal = set_gain_cal;
    h->setCaliData_gain_linearity = cali;
    h->GetShutterInfo = shutter;
    /* CustDefineFunction and CustSetWBGain stay empty, which is valid. */
    global_leave();
    return 0;
}

#ifndef TEST_ONE_ENTRY
EXPORT int32_t cus_camsensor_release_handle(CusSensorHandle *h)
{
    return release(h);
}
#endif
