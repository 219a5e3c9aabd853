/*
 * libquorel: the camera-sensor framework as the ISP service sees it.
 *
 * The ISP service probes a sensor with camsensor_probe and from then on works on the returned
 * SensorHandle: it reads the driver's interface parameters from the copies in the handle and calls
 * the operation slots at their fixed byte offsets. In turn the framework calls members of the
 * service's context record (IspContext) and of its IQ handle (IqHandle) by position. All three
 * records are fixed binary layouts (32-bit words and pointers); the offsets are checked at the end.
 */
#ifndef QUOREL_CAMSENSOR_H
#define QUOREL_CAMSENSOR_H

#include <stddef.h>
#include <stdint.h>

#include "quorel/cus_sensor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the binary contract between the ISP service, the framework and a sensor driver, along
   with the calls that build and release a handle. camsensor_probe takes the bus table and the
   service's context and gives back a SensorHandle, which holds the driver's record, copies of its
   parameters and the operation slots. Control enters through a slot, with the handle as first
   argument, and goes back to the service through function pointers in IspContext and IqHandle.
   Since both sides find members by position, member order and width are part of the interface, and
   the assertions at the end stop a build that would shift them. */
typedef struct SensorHandle SensorHandle;
typedef struct IspContext IspContext;
typedef struct IqHandle IqHandle;

/* Members of the ISP service's context that the framework calls; each takes the context first. */
typedef int32_t (*IspCtx_Call2_fn)(IspContext *ctx, uint32_t value, uint32_t value2);
/* The argument count is part of the contract: the service's function is reached through a bare
   pointer, so nothing at run time notices a member declared with the wrong one of these types.
   Members that share a type can also be swapped without a compiler message. */
typedef int32_t (*IspCtx_Call1_fn)(IspContext *ctx, uint32_t value);
typedef int32_t (*IspCtx_SetOrder_fn)(IspContext *ctx, CusOrderList list);
/* The prototype narrows shift to 8 bits at the call, so 258 would arrive as 2, while flip keeps
   its full 32 bits. */
typedef int32_t (*IspCtx_SensorShift_fn)(IspContext *ctx, uint8_t shift, int32_t flip);

/* The last named member, a byte at 28136, plus three trailing bytes gives 28140, a multiple of the
   4-byte pointer alignment. */
#define ISP_CONTEXT_SIZE 28140

/* The byte arrays stand for parts of the record that the framework does not name. Each one's
   length is the next member's offset minus its own: opaque68 runs from 68 to 360, hence 292. To
   name something inside a gap, split the array so that the total stays the same. */
struct IspContext {
    uint8_t opaque0[24];
    IspCtx_Call2_fn ctx_call_a;           /* 24: CusHW_CtxCallA */
    uint8_t opaque28[4];
    IspCtx_Call2_fn ctx_call_b;           /* 32: CusHW_CtxCallB */
    uint8_t opaque36[28];
    IspCtx_SetOrder_fn set_order;         /* 64: CusHW_SetOrder */
    uint8_t opaque68[292];
    IspCtx_Call2_fn set_pin_b;            /* 360: CusHW_SetPinB */
    IspCtx_Call2_fn set_pin_a;            /* 364: CusHW_SetPinA */
    uint8_t opaque368[25468];
    /* The attribute members follow the service's order, not the alphabet: c comes before a and b,
       and e before d. Sorting them would make the framework call the wrong function. */
    IspCtx_Call2_fn set_attr_c;           /* 25836 */
    uint8_t opaque25840[4];
    IspCtx_Call2_fn set_attr_a;           /* 25844 */
    IspCtx_Call2_fn set_attr_b;           /* 25848 */
    uint8_t opaque25852[12];
    IspCtx_Call1_fn set_data_precision;   /* 25864 */
    uint8_t opaque25868[8];
    IspCtx_SensorShift_fn sensor_shift;   /* 25876: sensor shift and flip, from the probe */
    IspCtx_Call2_fn set_attr_e;           /* 25880 */
    IspCtx_Call2_fn set_attr_d;           /* 25884 */
    IspCtx_Call2_fn ctx_call_c;           /* 25888 */
    uint8_t opaque25892[12];
    IspCtx_Call2_fn set_attr_f;           /* 25904 */
    uint8_t opaque25908[2228];
    /* The one named member that is data rather than a function to call. It is a single byte, so
       reading it as a 32-bit word would also take in the three bytes after it. */
    uint8_t sensor_type;                  /* 28136: configured sensor type */
    uint8_t opaque28137[3];
};

/* The IQ handle: the framework calls only the member at 596860, with the handle and a mode. */
typedef int32_t (*IqHandle_SetMode_fn)(IqHandle *iq, uint8_t mode);
/* Also the length of the opaque array in IqHandle, so the member and this constant cannot drift
   apart. It is divisible by 4, so a 32-bit pointer follows the array without padding. */
#define IQ_HANDLE_SET_MODE_OFFSET 596860

/* The description stops right after the one member used, which makes sizeof 596864. That is how
   far this declaration reaches, not a checked size of the service's record, so work through a
   pointer and do not allocate or copy one by sizeof. */
struct IqHandle {
    uint8_t opaque[IQ_HANDLE_SET_MODE_OFFSET];
    IqHandle_SetMode_fn set_mode; /* 596860 */
};

/* Operation slots of the framework handle; each takes the SensorHandle first. */
typedef int32_t (*Sen_Void_fn)(SensorHandle *h);
typedef int32_t (*Sen_SetU32_fn)(SensorHandle *h, uint32_t value);
typedef int32_t (*Sen_GetU32_fn)(SensorHandle *h, uint32_t *value);
/* The double pointer lets the operation hand back the address of a resolution record, whereas
   Sen_GetSensorCap_fn works on a record that the caller provides. */
typedef int32_t (*Sen_GetVideoRes_fn)(SensorHandle *h, CusVideoRes **res);
typedef int32_t (*Sen_GetSensorCap_fn)(SensorHandle *h, CusSensorCap *cap);
typedef int32_t (*Sen_GetMinMax_fn)(SensorHandle *h, uint32_t *min, uint32_t *max);
/* The ignored argument still takes up a position, so the rate must be passed third: (h, 0, 25)
   asks for 25, while a rate given second is lost. */
typedef int32_t (*Sen_SetFPS_fn)(SensorHandle *h, uint32_t ignored, int32_t fps);
typedef int32_t (*Sen_RegIQHandle_fn)(SensorHandle *h, IqHandle *iq);
typedef int32_t (*Sen_TwoArgs_fn)(SensorHandle *h, uint32_t a, uint32_t b);
typedef int32_t (*Sen_GetShutterInfo_fn)(SensorHandle *h, CusShutterInfo *info);

#define SENSOR_HANDLE_SIZE 880

/* Members are grouped by offset, not by meaning or number: isp_param2 sits at 444, far ahead of
   isp_param0 at 560, and attr_b comes before attr_a. Reserved words keep the distances, so a new
   field must replace reserved space of the same size. */
struct SensorHandle {
    uint8_t reserved0[8];                           /* 0: not written */
    /* Embedded by value, so the size of CusSensorHandle is part of this layout: it has to fill the
       432 bytes from 8 to 440. One extra word in the driver's record would push every later member
       back by 4. */
    CusSensorHandle cus_embedded;                   /* 8: the driver's record */
    /* Test this for null before going through it wherever the code may run after a release. */
    CusSensorHandle *cus_sensor_handle;             /* 440: the record in use; null once released */
    uint32_t isp_param2;                            /* 444 */
    uint32_t attr_d;                                /* 448 */
    uint32_t reserved452;
    /* These copies do not follow later changes to the driver's record. With the example driver,
       i2c_speed holds 100000 and i2c_address 0x60. */
    uint32_t i2c_mode;                              /* 456: copy of i2c_cfg */
    uint32_t i2c_reg_fmt;                           /* 460 */
    uint32_t i2c_speed;                             /* 464 */
    uint16_t i2c_address;                           /* 468 */
    /* Fills the half word after the 16-bit address, so that pin_b_pol starts on a word boundary at
       472. */
    uint16_t reserved470;
    uint32_t pin_b_pol;                             /* 472 */
    uint32_t pin_a_pol;                             /* 476 */
    uint32_t reserved480[3];
    uint32_t attr_b;                                /* 492 */
    uint32_t attr_a;                                /* 496 */
    uint32_t attr_c;                                /* 500 */
    uint32_t reserved504[14];
    uint32_t isp_param0;                            /* 560 */
    uint32_t isp_param1;                            /* 564 */
    uint32_t reserved568[9];
    uint32_t data_prec;                             /* 604 */
    uint32_t attr_f;                                /* 608 */
    uint32_t isp_param3;                            /* 612 */
    uint32_t reserved616[3];

    /* 628: operation slots */
    Sen_Void_fn sen_init;                           /* 628 */
    /* Slots are 4 bytes apart from 628 on, so slot n is at 628 + 4n; sen_SetAEGain, for example,
       is n = 24, at 724. Inserting or removing a slot would move all those behind it. */
    Sen_Void_fn sen_poweron;                        /* 632 */
    Sen_Void_fn sen_poweroff;                       /* 636 */
    Sen_Void_fn sen_nop640;                         /* 640: does nothing */
    Sen_Void_fn sen_nop644;                         /* 644: does nothing */
    /* After this call the mutex in private_data no longer exists, so nothing may still hold it or
       try to lock it. */
    Sen_Void_fn sen_cleanup;                        /* 648: frees private_data */
    Sen_GetU32_fn sen_GetVideoResNum;               /* 652 */
    Sen_GetVideoRes_fn sen_GetVideoRes;             /* 656 */
    Sen_SetU32_fn sen_SetVideoRes;                  /* 660 */
    Sen_GetU32_fn sen_GetOrien;                     /* 664 */
    Sen_SetU32_fn sen_SetOrien;                     /* 668 */
    Sen_GetU32_fn sen_GetSensorID;                  /* 672 */
    Sen_GetSensorCap_fn sen_GetSensorCap;           /* 676 */
    Sen_SetU32_fn sen_SetPattern;                   /* 680 */
    /* Four pointers cover 684 to 699 and keep sen_AEStatusNotify at 700. Typed as void *, they
       cannot be called by accident without a cast. */
    void *unused684[4];                             /* 684..696: null */
    Sen_SetU32_fn sen_AEStatusNotify;               /* 700 */
    Sen_GetU32_fn sen_GetAEUSecs;                   /* 704 */
    Sen_SetU32_fn sen_SetAEUSecs;                   /* 708 */
    Sen_GetMinMax_fn sen_GetAEMinMaxUSecs;          /* 712 */
    Sen_GetU32_fn sen_GetAEGain;                    /* 716 */
    Sen_SetU32_fn sen_SetAEGain_cal;                /* 720 */
    Sen_SetU32_fn sen_SetAEGain;                    /* 724 */
    Sen_GetMinMax_fn sen_GetAEMinMaxGain;           /* 728 */
    /* Shares its type with sen_poweron, but the return value is a rate and not a status, so a
       caller must not read zero as success here. */
    Sen_Void_fn sen_GetFPS;                         /* 732: the result is the frame rate */
    Sen_SetFPS_fn sen_SetFPS;                       /* 736 */
    void *unused740[4];                             /* 740..752: null */
    Sen_RegIQHandle_fn sen_RegIQHandle;             /* 756 */
    Sen_Void_fn sen_UnRegIQHandle;                  /* 760 */
    Sen_GetU32_fn sen_GetAEGain2;                   /* 764: same wrapper as 716 */
    /* Twelve pointers of 4 bytes make 48, which carries the block from 768 to 816. */
    void *unused768[12];                            /* 768..812: null */
    Sen_SetU32_fn sen_SetGainParam;                 /* 816 */
    Sen_TwoArgs_fn sen_setCaliData_gain_linearity;  /* 820 */
    Sen_GetShutterInfo_fn sen_GetShutterInfo;       /* 824 */
    Sen_TwoArgs_fn sen_CustDefineFunction;          /* 828 */
    Sen_TwoArgs_fn sen_CustSetWBGain;               /* 832 */

    /* The driver's record has an i2c_ops pointer of its own, and that is the one the example
       driver uses for its bus access. Changing this one alone does not redirect a driver. */
    CusI2cOps *i2c_ops;                             /* 836 */
    IspContext *isp_ctx;                            /* 840 */
    IqHandle *iqhandle;                             /* 844 */
    /* Kept as void * so that users of this header need no mutex type. */
    void *private_data;                             /* 848: the handle's mutex */
    /* The driver's record holds pointers to functions inside the plug-in, its release function
       among them. The plug-in must therefore stay loaded until the driver has been released and no
       operation can run any more. */
    void *dl_handle;                                /* 852: the loaded plug-in */
    int32_t f_number;                               /* 856 */
    uint8_t mirror;                                 /* 860 */
    uint8_t flip;                                   /* 861 */
    int16_t crop_x;                                 /* 862 */
    int16_t crop_y;                                 /* 864 */
    /* Crop_y ends at 866; these two bytes bring mclk_code to its word boundary at 868. */
    uint16_t reserved866;
    int32_t mclk_code;                              /* 868: low byte goes to Set_SR_MCLK */
    int32_t isp_clk;                                /* 872 */
    int32_t io_pad;                                 /* 876 */
};

/* Probe and configuration. */
int camsensor_probe(SensorHandle **out, CusI2cOps *i2c_ops, IspContext *ctx);
int camsensor_release(SensorHandle *handle);
/* Works on a handle that the caller already has, unlike camsensor_probe, which hands one back
   through its out argument. */
int cus_camsensor_probe(SensorHandle *handle, CusI2cOps *i2c_ops, IspContext *ctx, void *unused);
/* The code comes back through an int32_t pointer, the same type as mclk_code in the handle. */
int parsing_mclk(const char *name, int32_t *code);
int cus_i2c_probe(void);
/* These three settings are global to the process, not kept per handle. They are 32 bits wide while
   the handle's mirror and flip are bytes, so a value stored there keeps its low 8 bits and 256
   would become 0. */
extern int32_t config_file_mirror;
extern int32_t config_file_flip;
extern int32_t config_file_Fnumber;

/* The framework handle around a driver's record. */
int32_t cus_sensor_init_handle(SensorHandle *handle, CusSensorHandle *cus);
int32_t cus_sensor_release_handle(SensorHandle *handle, uint32_t value);

/* Sensor test console. */
int camsensor_testfunc(void);
/* Like camsensor_testfunc, it takes no handle, so a caller cannot choose a sensor through an
   argument. */
int camsensor_ispmready(void);

#ifdef __cplusplus
} /* extern "C" */
/* C++ has static_assert as a keyword, while C11 has _Static_assert; the macro lets one list of
   checks serve both languages without including assert.h. */
#define QUOREL_STATIC_ASSERT static_assert
#else
#define QUOREL_STATIC_ASSERT _Static_assert
#endif

QUOREL_STATIC_ASSERT(sizeof(IspContext) == ISP_CONTEXT_SIZE, "IspContext");
QUOREL_STATIC_ASSERT(offsetof(IspContext, ctx_call_a) == 24, "ctx 24");
/* Shows why a build with 64-bit pointers is refused: ctx_call_a would take 24 to 31, the gap 32 to
   35, and alignment would put ctx_call_b at 40 instead of 32. */
QUOREL_STATIC_ASSERT(offsetof(IspContext, ctx_call_b) == 32, "ctx 32");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_order) == 64, "ctx 64");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_pin_b) == 360, "ctx 360");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_pin_a) == 364, "ctx 364");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_attr_c) == 25836, "ctx 25836");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_attr_a) == 25844, "ctx 25844");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_attr_b) == 25848, "ctx 25848");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_data_precision) == 25864, "ctx 25864");
QUOREL_STATIC_ASSERT(offsetof(IspContext, sensor_shift) == 25876, "ctx 25876");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_attr_e) == 25880, "ctx 25880");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_attr_d) == 25884, "ctx 25884");
QUOREL_STATIC_ASSERT(offsetof(IspContext, ctx_call_c) == 25888, "ctx 25888");
QUOREL_STATIC_ASSERT(offsetof(IspContext, set_attr_f) == 25904, "ctx 25904");
QUOREL_STATIC_ASSERT(offsetof(IspContext, sensor_type) == 28136, "ctx 28136");
/* With 8-byte pointers the member would be aligned up to 596864, so this fails as well on a 64-bit
   target. */
QUOREL_STATIC_ASSERT(offsetof(IqHandle, set_mode) == 596860, "IqHandle 596860");

/* The total alone is not enough: swapping attr_a and attr_b leaves it at 880, and only their own
   offset checks notice. Reserved and unused runs have no check of their own; a wrong length shows
   at the next checked member. */
QUOREL_STATIC_ASSERT(sizeof(SensorHandle) == SENSOR_HANDLE_SIZE, "SensorHandle");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, cus_embedded) == 8, "cus_embedded");
/* The first check to fail when the driver's record in cus_sensor.h changes size. */
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, cus_sensor_handle) == 440, "cus_sensor_handle");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, isp_param2) == 444, "isp_param2");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, attr_d) == 448, "attr_d");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, i2c_mode) == 456, "i2c_mode");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, i2c_reg_fmt) == 460, "i2c_reg_fmt");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, i2c_speed) == 464, "i2c_speed");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, i2c_address) == 468, "i2c_address");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, pin_b_pol) == 472, "pin_b_pol");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, pin_a_pol) == 476, "pin_a_pol");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, attr_b) == 492, "attr_b");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, attr_a) == 496, "attr_a");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, attr_c) == 500, "attr_c");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, isp_param0) == 560, "isp_param0");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, isp_param1) == 564, "isp_param1");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, data_prec) == 604, "data_prec");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, attr_f) == 608, "attr_f");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, isp_param3) == 612, "isp_param3");
/* The slot checks cover position only. Giving a slot another function type still passes here, yet
   breaks callers that pass the old arguments. */
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_init) == 628, "slot 628");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_poweron) == 632, "slot 632");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_poweroff) == 636, "slot 636");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_nop640) == 640, "slot 640");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_nop644) == 644, "slot 644");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_cleanup) == 648, "slot 648");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetVideoResNum) == 652, "slot 652");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetVideoRes) == 656, "slot 656");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetVideoRes) == 660, "slot 660");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetOrien) == 664, "slot 664");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetOrien) == 668, "slot 668");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetSensorID) == 672, "slot 672");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetSensorCap) == 676, "slot 676");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetPattern) == 680, "slot 680");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_AEStatusNotify) == 700, "slot 700");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetAEUSecs) == 704, "slot 704");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetAEUSecs) == 708, "slot 708");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetAEMinMaxUSecs) == 712, "slot 712");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetAEGain) == 716, "slot 716");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetAEGain_cal) == 720, "slot 720");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetAEGain) == 724, "slot 724");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetAEMinMaxGain) == 728, "slot 728");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetFPS) == 732, "slot 732");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetFPS) == 736, "slot 736");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_RegIQHandle) == 756, "slot 756");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_UnRegIQHandle) == 760, "slot 760");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetAEGain2) == 764, "slot 764");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_SetGainParam) == 816, "slot 816");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_setCaliData_gain_linearity) == 820, "slot 820");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_GetShutterInfo) == 824, "slot 824");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_CustDefineFunction) == 828, "slot 828");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, sen_CustSetWBGain) == 832, "slot 832");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, i2c_ops) == 836, "i2c_ops");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, isp_ctx) == 840, "isp_ctx");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, iqhandle) == 844, "iqhandle");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, private_data) == 848, "private_data");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, dl_handle) == 852, "dl_handle");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, f_number) == 856, "f_number");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, mirror) == 860, "mirror");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, flip) == 861, "flip");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, crop_x) == 862, "crop_x");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, crop_y) == 864, "crop_y");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, mclk_code) == 868, "mclk_code");
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, isp_clk) == 872, "isp_clk");
/* Io_pad is the last word: 876 + 4 = 880, so the record ends without tail padding. */
QUOREL_STATIC_ASSERT(offsetof(SensorHandle, io_pad) == 876, "io_pad");

#undef QUOREL_STATIC_ASSERT

#endif /* QUOREL_CAMSENSOR_H */
