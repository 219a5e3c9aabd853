/*
 * Sensor driver plug-in interface.
 *
 * A driver plug-in is a shared library that exports two entry points, cus_camsensor_init_handle
 * and cus_camsensor_release_handle, and knows nothing of the framework except the records below.
 * The framework hands the driver a zeroed CusSensorHandle; the driver fills in its identity,
 * interface parameters, private state and operation slots, and the framework then adds the bus
 * interface and the hardware services.
 *
 * Every record here is a fixed binary layout shared by separately built programs: 32-bit
 * little-endian words, 32-bit pointers, the byte offsets checked at the end of this file. Records
 * passed by value (CusI2cCfg, CusOrderList) travel exactly as laid out. Results are 32-bit signed,
 * 0 for success.
 */
#ifndef QUOREL_CUS_SENSOR_H
#define QUOREL_CUS_SENSOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CusSensorHandle CusSensorHandle;
typedef struct CusI2cOps CusI2cOps;

/* How to address the sensor on the bus; passed by value to every register operation. */
typedef struct CusI2cCfg {
    uint32_t mode;     /* bus mode, interpreted by the bus interface */
    uint32_t reg_fmt;  /* register address/data format, interpreted by the bus interface */
    uint32_t speed;    /* bus clock in Hz */
    uint16_t address;  /* device address in its 8-bit (write) form */
    uint16_t reserved; /* zero */
} CusI2cCfg;

/* One register: 16-bit address and value (this system's sensors use the low 8 bits). */
typedef struct CusRegEntry {
    uint16_t reg;
    uint16_t data;
} CusRegEntry;

typedef struct CusVideoRes {
    uint32_t width;
    uint32_t height;
    uint32_t max_fps;
    uint32_t min_fps;
} CusVideoRes;

/* The framework accepts only cap_version 1. */
typedef struct CusSensorCap {
    uint32_t cap_size;
    uint32_t cap_version;
} CusSensorCap;

typedef struct CusShutterInfo {
    uint32_t reserved; /* left as the caller set it */
    uint32_t max_ns;
    uint32_t min_ns;
    uint32_t step_ns;
} CusShutterInfo;

/* Ordering list handed to the ISP by value: count byte, then up to 17 entries. */
#define CUS_ORDER_MAX 17
typedef struct CusOrderList {
    uint8_t count;
    uint8_t entries[CUS_ORDER_MAX];
} CusOrderList;

/* Hardware services: every service takes the driver's handle first. */
typedef int32_t (*CusHW_SetPin_fn)(CusSensorHandle *h, uint32_t index, uint32_t level);
typedef int32_t (*CusHW_MclkSwitch_fn)(CusSensorHandle *h, uint32_t on, uint32_t code);
typedef int32_t (*CusHW_SetPclk_fn)(CusSensorHandle *h, uint32_t code);
typedef int32_t (*CusHW_SetAttr_fn)(CusSensorHandle *h, uint32_t value, uint32_t value2);
typedef int32_t (*CusHW_SensorDataPrecision_fn)(CusSensorHandle *h, uint32_t value);
typedef int32_t (*CusHW_CtxCall_fn)(CusSensorHandle *h, uint32_t value, uint32_t value2);
typedef int32_t (*CusHW_SetOrder_fn)(CusSensorHandle *h, CusOrderList list);
typedef int32_t (*CusHW_Switch_fn)(CusSensorHandle *h, uint32_t value);
typedef int32_t (*CusHW_SetCsiIf_fn)(CusSensorHandle *h, uint32_t type);
typedef int32_t (*CusHW_SetCsiLane_fn)(CusSensorHandle *h, uint32_t lanes);
typedef int32_t (*CusHW_SetCsiLongPacket_fn)(CusSensorHandle *h, uint32_t ignored, uint32_t value,
                                             uint32_t value2);
typedef int32_t (*CusHW_SetCsiVc0HsMode_fn)(CusSensorHandle *h, uint32_t mode);
typedef int32_t (*CusHW_SetCsiClkDataSkip_fn)(CusSensorHandle *h, uint32_t clk_skip,
                                              uint32_t data_skip);
typedef int32_t (*CusHW_IspIoctl_fn)(CusSensorHandle *h, uint32_t value);

/* The services block inside the handle: word 0 reserved, words 1 to 21 the services. */
typedef struct CusSensorServices {
    uint32_t reserved; /* 0 */
    CusHW_SetPin_fn CusHW_SetPinA;
    CusHW_SetPin_fn CusHW_SetPinB;
    CusHW_MclkSwitch_fn CusHW_MclkSwitch;
    CusHW_SetPclk_fn CusHW_SetPclk;
    CusHW_SetAttr_fn CusHW_SetAttrA;
    CusHW_SetAttr_fn CusHW_SetAttrB;
    CusHW_SetAttr_fn CusHW_SetAttrC;
    CusHW_SetAttr_fn CusHW_SetAttrD;
    CusHW_SetAttr_fn CusHW_SetAttrE;
    CusHW_SetAttr_fn CusHW_SetAttrF;
    CusHW_SensorDataPrecision_fn CusHW_SensorDataPrecision;
    CusHW_CtxCall_fn CusHW_CtxCallA;
    CusHW_CtxCall_fn CusHW_CtxCallB;
    CusHW_SetOrder_fn CusHW_SetOrder;
    CusHW_Switch_fn CusHW_Switch;
    CusHW_SetCsiIf_fn CusHW_SetCsiIf;
    CusHW_SetCsiLane_fn CusHW_SetCsiLane;
    CusHW_SetCsiLongPacket_fn CusHW_SetCsiLongPacket;
    CusHW_SetCsiVc0HsMode_fn CusHW_SetCsiVc0HsMode;
    CusHW_SetCsiClkDataSkip_fn CusHW_SetCsiClkDataSkip;
    CusHW_CtxCall_fn CusHW_CtxCallC;
} CusSensorServices;

/* The separately allocated copy of the services, with one extra service at word 22. */
typedef struct CusSensorServicesExt {
    CusSensorServices base;
    CusHW_IspIoctl_fn CusHW_IspIoctl;
} CusSensorServicesExt;

/* Register access, owned by the ISP service. Every operation returns 0 for success. */
typedef int32_t (*CusI2cOpen_fn)(CusI2cOps *ops, CusI2cCfg *cfg);
typedef int32_t (*CusI2cClose_fn)(CusI2cOps *ops);
typedef int32_t (*CusI2cWriteReg_fn)(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t value);
typedef int32_t (*CusI2cReadReg_fn)(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t *value);
typedef int32_t (*CusI2cWriteTable_fn)(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *table,
                                       uint32_t count);
typedef int32_t (*CusI2cReadTable_fn)(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *table,
                                      uint32_t count);

struct CusI2cOps {
    uint32_t reserved[2]; /* not touched by the framework or the drivers */
    CusI2cOpen_fn i2c_open;
    CusI2cClose_fn i2c_close;
    CusI2cWriteReg_fn i2c_write_reg;
    CusI2cReadReg_fn i2c_read_reg;
    CusI2cWriteTable_fn i2c_write_table;
    CusI2cReadTable_fn i2c_read_table;
};

/* Operation slots: every operation takes the driver's handle first. A null slot is allowed. */
typedef int32_t (*CusSen_Void_fn)(CusSensorHandle *h);
typedef int32_t (*CusSen_SetU32_fn)(CusSensorHandle *h, uint32_t value);
typedef int32_t (*CusSen_GetU32_fn)(CusSensorHandle *h, uint32_t *value);
typedef int32_t (*CusSen_GetVideoRes_fn)(CusSensorHandle *h, CusVideoRes **res);
typedef int32_t (*CusSen_GetSensorCap_fn)(CusSensorHandle *h, CusSensorCap *cap);
typedef int32_t (*CusSen_GetMinMax_fn)(CusSensorHandle *h, uint32_t *min, uint32_t *max);
typedef int32_t (*CusSen_SetFPS_fn)(CusSensorHandle *h, int32_t fps);
typedef int32_t (*CusSen_TwoArgs_fn)(CusSensorHandle *h, uint32_t a, uint32_t b);
typedef int32_t (*CusSen_GetShutterInfo_fn)(CusSensorHandle *h, CusShutterInfo *info);

#define CUS_NAME_MAX 34 /* name runs from byte 2 to before byte 36, NUL included */
#define CUS_RES_MAX 6   /* res spans bytes 220 to 315 */

struct CusSensorHandle {
    uint16_t reserved0;          /* 0: stays zero */
    char name[CUS_NAME_MAX];     /* 2: NUL-terminated model name */
    void *sensor_handle;         /* 36: the framework handle (framework) */
    void *drv_data;              /* 40: driver's private state (driver) */
    CusI2cCfg i2c_cfg;           /* 44 */
    CusI2cOps *i2c_ops;          /* 60: register access (framework) */
    CusSensorServices services;  /* 64: hardware services (framework) */
    uint32_t isp_param0;         /* 152 */
    uint32_t isp_param1;         /* 156 */
    uint32_t pin_b_pol;          /* 160 */
    uint32_t pin_a_pol;          /* 164 */
    uint32_t attr_b;             /* 168 */
    uint32_t attr_a;             /* 172 */
    uint32_t attr_c;             /* 176 */
    uint32_t isp_param2;         /* 180 */
    uint32_t attr_d;             /* 184 */
    uint32_t reserved188;        /* 188: not used */
    uint32_t attr_f;             /* 192 */
    uint32_t data_prec;          /* 196 */
    uint32_t attr_e;             /* 200 */
    uint32_t isp_param3;         /* 204 */
    uint32_t mclk;               /* 208: master-clock code */
    uint16_t param_u16;          /* 212 */
    uint16_t reserved214;
    uint32_t res_count;          /* 216 */
    CusVideoRes res[CUS_RES_MAX]; /* 220: entry 0 is the current mode */
    uint32_t gain_param;         /* 316 */

    /* 320: operation slots */
    CusSen_Void_fn poweron;                          /* 320 */
    CusSen_Void_fn poweroff;                         /* 324 */
    CusSen_Void_fn init;                             /* 328 */
    CusSen_Void_fn release;                          /* 332 */
    void *reserved336;                               /* 336: not used */
    void *reserved340;                               /* 340: not used */
    CusSen_SetU32_fn SetPatternMode;                 /* 344 */
    CusSen_GetU32_fn GetSensorID;                    /* 348 */
    CusSen_GetVideoRes_fn GetVideoRes;               /* 352 */
    CusSen_SetU32_fn SetVideoRes;                    /* 356 */
    CusSen_GetU32_fn GetOrien;                       /* 360 */
    CusSen_SetU32_fn SetOrien;                       /* 364 */
    CusSen_GetSensorCap_fn GetSensorCap;             /* 368 */
    CusSen_SetU32_fn AEStatusNotify;                 /* 372 */
    CusSen_GetU32_fn GetAEUSecs;                     /* 376 */
    CusSen_SetU32_fn SetAEUSecs;                     /* 380 */
    CusSen_GetU32_fn GetAEGain;                      /* 384 */
    CusSen_SetU32_fn SetAEGain;                      /* 388 */
    CusSen_GetMinMax_fn GetAEMinMaxUSecs;            /* 392 */
    CusSen_GetMinMax_fn GetAEMinMaxGain;             /* 396 */
    CusSen_Void_fn GetFPS;                           /* 400: the result is the frame rate */
    CusSen_SetFPS_fn SetFPS;                         /* 404 */
    CusSen_SetU32_fn SetAEGain_cal;                  /* 408 */
    CusSen_TwoArgs_fn setCaliData_gain_linearity;    /* 412 */
    CusSen_GetShutterInfo_fn GetShutterInfo;         /* 416 */
    CusSensorServicesExt *services_ext;              /* 420: 92-byte copy (framework) */
    CusSen_TwoArgs_fn CustDefineFunction;            /* 424: optional */
    CusSen_TwoArgs_fn CustSetWBGain;                 /* 428: optional */
};

/* The two entry points a plug-in exports by these names. */
typedef int32_t (*cus_camsensor_init_handle_fn)(CusSensorHandle *handle);
typedef int32_t (*cus_camsensor_release_handle_fn)(CusSensorHandle *handle);

#define CUS_CAMSENSOR_INIT_HANDLE "cus_camsensor_init_handle"
#define CUS_CAMSENSOR_RELEASE_HANDLE "cus_camsensor_release_handle"

#ifdef __cplusplus
} /* extern "C" */
#define CUS_STATIC_ASSERT static_assert
#else
#define CUS_STATIC_ASSERT _Static_assert
#endif

/* The layout is the interface: any change here breaks every separately built driver. */
CUS_STATIC_ASSERT(sizeof(void *) == 4, "the driver interface is defined for 32-bit pointers");
CUS_STATIC_ASSERT(sizeof(CusI2cCfg) == 16, "CusI2cCfg");
CUS_STATIC_ASSERT(offsetof(CusI2cCfg, reg_fmt) == 4, "CusI2cCfg.reg_fmt");
CUS_STATIC_ASSERT(offsetof(CusI2cCfg, speed) == 8, "CusI2cCfg.speed");
CUS_STATIC_ASSERT(offsetof(CusI2cCfg, address) == 12, "CusI2cCfg.address");
CUS_STATIC_ASSERT(sizeof(CusRegEntry) == 4, "CusRegEntry");
CUS_STATIC_ASSERT(offsetof(CusRegEntry, data) == 2, "CusRegEntry.data");
CUS_STATIC_ASSERT(sizeof(CusVideoRes) == 16, "CusVideoRes");
CUS_STATIC_ASSERT(offsetof(CusVideoRes, height) == 4, "CusVideoRes.height");
CUS_STATIC_ASSERT(offsetof(CusVideoRes, max_fps) == 8, "CusVideoRes.max_fps");
CUS_STATIC_ASSERT(offsetof(CusVideoRes, min_fps) == 12, "CusVideoRes.min_fps");
CUS_STATIC_ASSERT(sizeof(CusSensorCap) == 8, "CusSensorCap");
CUS_STATIC_ASSERT(offsetof(CusSensorCap, cap_version) == 4, "CusSensorCap.cap_version");
CUS_STATIC_ASSERT(sizeof(CusShutterInfo) == 16, "CusShutterInfo");
CUS_STATIC_ASSERT(offsetof(CusShutterInfo, max_ns) == 4, "CusShutterInfo.max_ns");
CUS_STATIC_ASSERT(offsetof(CusShutterInfo, min_ns) == 8, "CusShutterInfo.min_ns");
CUS_STATIC_ASSERT(offsetof(CusShutterInfo, step_ns) == 12, "CusShutterInfo.step_ns");
CUS_STATIC_ASSERT(sizeof(CusOrderList) == 18, "CusOrderList");
CUS_STATIC_ASSERT(offsetof(CusOrderList, entries) == 1, "CusOrderList.entries");
CUS_STATIC_ASSERT(sizeof(CusSensorServices) == 88, "CusSensorServices");
CUS_STATIC_ASSERT(sizeof(CusSensorServicesExt) == 92, "CusSensorServicesExt");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetPinA) == 4, "services word 1");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetPinB) == 8, "services word 2");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_MclkSwitch) == 12, "services word 3");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetPclk) == 16, "services word 4");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetAttrA) == 20, "services word 5");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetAttrB) == 24, "services word 6");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetAttrC) == 28, "services word 7");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetAttrD) == 32, "services word 8");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetAttrE) == 36, "services word 9");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetAttrF) == 40, "services word 10");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SensorDataPrecision) == 44, "services word 11");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_CtxCallA) == 48, "services word 12");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_CtxCallB) == 52, "services word 13");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetOrder) == 56, "services word 14");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_Switch) == 60, "services word 15");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetCsiIf) == 64, "services word 16");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetCsiLane) == 68, "services word 17");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetCsiLongPacket) == 72, "services word 18");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetCsiVc0HsMode) == 76, "services word 19");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_SetCsiClkDataSkip) == 80, "services word 20");
CUS_STATIC_ASSERT(offsetof(CusSensorServices, CusHW_CtxCallC) == 84, "services word 21");
CUS_STATIC_ASSERT(offsetof(CusSensorServicesExt, CusHW_IspIoctl) == 88, "services word 22");
CUS_STATIC_ASSERT(offsetof(CusI2cOps, i2c_open) == 8, "i2c_open");
CUS_STATIC_ASSERT(offsetof(CusI2cOps, i2c_close) == 12, "i2c_close");
CUS_STATIC_ASSERT(offsetof(CusI2cOps, i2c_write_reg) == 16, "i2c_write_reg");
CUS_STATIC_ASSERT(offsetof(CusI2cOps, i2c_read_reg) == 20, "i2c_read_reg");
CUS_STATIC_ASSERT(offsetof(CusI2cOps, i2c_write_table) == 24, "i2c_write_table");
CUS_STATIC_ASSERT(offsetof(CusI2cOps, i2c_read_table) == 28, "i2c_read_table");
CUS_STATIC_ASSERT(sizeof(CusSensorHandle) == 432, "CusSensorHandle");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, name) == 2, "name");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, sensor_handle) == 36, "sensor_handle");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, drv_data) == 40, "drv_data");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, i2c_cfg) == 44, "i2c_cfg");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, i2c_ops) == 60, "i2c_ops");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, services) == 64, "services");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, isp_param0) == 152, "isp_param0");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, isp_param1) == 156, "isp_param1");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, pin_b_pol) == 160, "pin_b_pol");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, pin_a_pol) == 164, "pin_a_pol");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, attr_b) == 168, "attr_b");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, attr_a) == 172, "attr_a");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, attr_c) == 176, "attr_c");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, isp_param2) == 180, "isp_param2");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, attr_d) == 184, "attr_d");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, attr_f) == 192, "attr_f");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, data_prec) == 196, "data_prec");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, attr_e) == 200, "attr_e");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, isp_param3) == 204, "isp_param3");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, mclk) == 208, "mclk");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, param_u16) == 212, "param_u16");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, res_count) == 216, "res_count");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, res) == 220, "res");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, gain_param) == 316, "gain_param");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, poweron) == 320, "poweron");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, poweroff) == 324, "poweroff");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, init) == 328, "init");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, release) == 332, "release");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetPatternMode) == 344, "SetPatternMode");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetSensorID) == 348, "GetSensorID");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetVideoRes) == 352, "GetVideoRes");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetVideoRes) == 356, "SetVideoRes");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetOrien) == 360, "GetOrien");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetOrien) == 364, "SetOrien");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetSensorCap) == 368, "GetSensorCap");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, AEStatusNotify) == 372, "AEStatusNotify");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetAEUSecs) == 376, "GetAEUSecs");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetAEUSecs) == 380, "SetAEUSecs");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetAEGain) == 384, "GetAEGain");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetAEGain) == 388, "SetAEGain");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetAEMinMaxUSecs) == 392, "GetAEMinMaxUSecs");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetAEMinMaxGain) == 396, "GetAEMinMaxGain");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetFPS) == 400, "GetFPS");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetFPS) == 404, "SetFPS");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, SetAEGain_cal) == 408, "SetAEGain_cal");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, setCaliData_gain_linearity) == 412,
                  "setCaliData_gain_linearity");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, GetShutterInfo) == 416, "GetShutterInfo");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, services_ext) == 420, "services_ext");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, CustDefineFunction) == 424, "CustDefineFunction");
CUS_STATIC_ASSERT(offsetof(CusSensorHandle, CustSetWBGain) == 428, "CustSetWBGain");

#undef CUS_STATIC_ASSERT

#endif /* QUOREL_CUS_SENSOR_H */
