/*
 * Offers register access as a table of C functions over a BusModel, and loads such a model from a
 * shared library. Each single operation asks the model first and then puts the transfer and its
 * result on the timeline, failures included. Table transfers go through the single ones, so every
 * register tried gets its own line. The model must stay alive as long as the operations are in
 * use.
 */
#include "sensor_bus.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "format.h"
#include "plugin_check.h"
#include "timeline.h"

namespace ispsim {

namespace {

// Valid only for the ops inside a Bus: the cast relies on ops being its first member, so both
// share one address.
BusModel *model_of(CusI2cOps *ops) { return reinterpret_cast<Bus *>(ops)->model; }

std::string cfg_text(const CusI2cCfg &c)
{
    return fmt("{mode %u, fmt %u, %u Hz, 0x%02x}", c.mode, c.reg_fmt, c.speed, c.address);
}

int32_t bus_open(CusI2cOps *ops, CusI2cCfg *cfg)
{
    int32_t rc = model_of(ops)->open(*cfg);
    timeline("bus", "open " + cfg_text(*cfg) + fmt(" -> %d", rc));
    return rc;
}

int32_t bus_close(CusI2cOps *ops)
{
    int32_t rc = model_of(ops)->close();
    timeline("bus", fmt("close -> %d", rc));
    return rc;
}

int32_t bus_write(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t value)
{
    int32_t rc = model_of(ops)->write(cfg, reg, value);
    timeline("bus", "write " + cfg_text(cfg) + fmt(" 0x%04x=0x%02x -> %d", reg, value, rc));
    return rc;
}

int32_t bus_read(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t *value)
{
    // Starts at 0, so a model that fails without storing a value still gives the caller and the
    // timeline a defined one.
    uint16_t v = 0;
    int32_t rc = model_of(ops)->read(cfg, reg, &v);
    if (value)
        *value = v;
    story_read(reg, v);
    timeline("bus", "read " + cfg_text(cfg) + fmt(" 0x%04x=0x%02x -> %d", reg, v, rc));
    return rc;
}

// Stops at the first failure and returns its code: if the third of five fails, two stay written
// and the last two are never tried. With n 0 the table is not touched.
int32_t bus_write_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; ++i)
        rc = bus_write(ops, cfg, t[i].reg, t[i].data);
    return rc;
}

// Stops like the write. The failing entry's data is overwritten too, with what bus_read passes on.
int32_t bus_read_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n)
{
    int32_t rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; ++i)
        rc = bus_read(ops, cfg, t[i].reg, &t[i].data);
    return rc;
}

}  // namespace

void bus_init(Bus *bus, BusModel *model)
{
    // Any operation not set below stays null.
    memset(&bus->ops, 0, sizeof bus->ops);
    bus->ops.i2c_open = bus_open;
    bus->ops.i2c_close = bus_close;
    bus->ops.i2c_write_reg = bus_write;
    bus->ops.i2c_read_reg = bus_read;
    bus->ops.i2c_write_table = bus_write_table;
    bus->ops.i2c_read_table = bus_read_table;
    bus->model = model;
}

bool loadable(const char *what, const std::string &path)
{
    char why[160];
    if (quorel::plugin_file_usable(path.c_str(), why, sizeof why))
        return true;
    fprintf(stderr, "ispsim: cannot load %s%s%s: %s\n", what, *what ? " " : "", path.c_str(), why);
    return false;
}

BusModel *load_bus_model(const std::string &model_arg, void **lib_out)
{
    // Only the first colon splits: "m.so:a:b" is path "m.so" with options "a:b", so the path
    // itself cannot hold a colon.
    size_t colon = model_arg.find(':');
    std::string path = model_arg.substr(0, colon);
    std::string options = colon == std::string::npos ? "" : model_arg.substr(colon + 1);
    if (!loadable("bus model", path))
        return nullptr;
    // RTLD_NOW makes a missing function fail here, not in the middle of a run.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "ispsim: cannot load bus model %s: %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    auto create = reinterpret_cast<ispsim_create_bus_model_fn>(dlsym(lib, ISPSIM_CREATE_BUS_MODEL));
    if (!create) {
        fprintf(stderr, "ispsim: %s has no %s\n", path.c_str(), ISPSIM_CREATE_BUS_MODEL);
        dlclose(lib);
        return nullptr;
    }
    // Empty at first, so a refusal without a text can be told apart.
    char err[256] = "";
    BusModel *model = create(options.c_str(), err, sizeof err);
    if (!model) {
        fprintf(stderr, "ispsim: bus model %s refused options \"%s\": %s\n", path.c_str(),
                options.c_str(), err[0] ? err : "no reason given");
        dlclose(lib);
        return nullptr;
    }
    *lib_out = lib;
    // The library stays open because the model's code lives in it. *lib_out is set on this path
    // alone.
    return model;
}

}  // namespace ispsim
