/*
 * The smallest sensor driver plug-in: it builds against the installed interface header alone.
 * It names itself, gives its bus address and one resolution, and implements power and
 * identification; every other operation is left empty, which the framework reports as not
 * implemented.
 */
#include <stdlib.h>
#include <string.h>

#include <quorel/cus_sensor.h>

#define EXAMPLE_REG_ID 0x3107

typedef struct ExampleState {
    int powered;
} ExampleState;

static int32_t example_poweron(CusSensorHandle *h)
{
    ExampleState *s = (ExampleState *)h->drv_data;
    h->services.CusHW_SetPinA(h, 0, h->pin_a_pol);
    h->i2c_ops->i2c_open(h->i2c_ops, &h->i2c_cfg);
    s->powered = 1;
    return 0;
}

static int32_t example_poweroff(CusSensorHandle *h)
{
    ExampleState *s = (ExampleState *)h->drv_data;
    h->i2c_ops->i2c_close(h->i2c_ops);
    h->services.CusHW_SetPinA(h, 0, !h->pin_a_pol);
    s->powered = 0;
    return 0;
}

static int32_t example_get_id(CusSensorHandle *h, uint32_t *id)
{
    uint16_t value = 0;
    if (h->i2c_ops->i2c_read_reg(h->i2c_ops, h->i2c_cfg, EXAMPLE_REG_ID, &value) != 0)
        return -1;
    *id = value;
    return 0;
}

__attribute__((visibility("default"))) int32_t cus_camsensor_release_handle(CusSensorHandle *h)
{
    if (!h)
        return -1;
    free(h->drv_data);
    h->drv_data = NULL;
    return 0;
}

__attribute__((visibility("default"))) int32_t cus_camsensor_init_handle(CusSensorHandle *h)
{
    if (!h)
        return -1;
    h->drv_data = calloc(1, sizeof(ExampleState));
    if (!h->drv_data)
        return -1;
    strncpy(h->name, "example", sizeof h->name - 1);
    h->i2c_cfg.speed = 100000;
    h->i2c_cfg.address = 0x60;
    h->res_count = 1;
    h->res[0].width = 640;
    h->res[0].height = 480;
    h->res[0].max_fps = 30;
    h->res[0].min_fps = 30;
    h->gain_param = 1024;
    h->poweron = example_poweron;
    h->poweroff = example_poweroff;
    h->GetSensorID = example_get_id;
    h->release = cus_camsensor_release_handle;
    return 0;
}
