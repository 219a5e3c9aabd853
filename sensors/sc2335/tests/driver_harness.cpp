#include "driver_harness.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

// The plug-in's sleeps land here instead of in the C library (the test program exports this
// definition, and a program's own definitions come first when the plug-in's symbols are bound).
extern "C" int usleep(useconds_t us) {
    // Nothing waits here, so tests run at full speed; a request for 5000 us leaves "sleep 5000".
    sc2335test::timeline().push_back("sleep " + std::to_string(us));
    return 0;
}

namespace sc2335test {

namespace {

// Arguments are in decimal, each after one space: join("SetPinA", {1, 0}) gives "SetPinA 1 0".
// Expected strings in tests depend on this exact form.
std::string join(const char *name, std::initializer_list<uint32_t> args) {
    std::string s = name;
    for (uint32_t a : args) s += " " + std::to_string(a);
    return s;
}

void note(const char *name, std::initializer_list<uint32_t> args) {
    timeline().push_back(join(name, args));
}

// Recording services: each notes its name and arguments and succeeds.
int32_t SetPinA(CusSensorHandle *, uint32_t i, uint32_t l) { return note("SetPinA", {i, l}), 0; }
int32_t SetPinB(CusSensorHandle *, uint32_t i, uint32_t l) { return note("SetPinB", {i, l}), 0; }
int32_t MclkSwitch(CusSensorHandle *, uint32_t on, uint32_t c) {
    return note("MclkSwitch", {on, c}), 0;
}
int32_t SetPclk(CusSensorHandle *, uint32_t c) { return note("SetPclk", {c}), 0; }
// The stringized NAME keeps the logged text equal to the function's name, so SetAttrA called with
// 3 and 0 records "SetAttrA 3 0".
#define ATTR(NAME)                                                   \
    int32_t NAME(CusSensorHandle *, uint32_t v, uint32_t v2) {       \
        return note(#NAME, {v, v2}), 0;                              \
    }
ATTR(SetAttrA)
ATTR(SetAttrB)
ATTR(SetAttrC)
ATTR(SetAttrD)
ATTR(SetAttrE)
ATTR(SetAttrF)
ATTR(CtxCallA)
ATTR(CtxCallB)
ATTR(CtxCallC)
#undef ATTR
int32_t DataPrecision(CusSensorHandle *, uint32_t v) { return note("SensorDataPrecision", {v}), 0; }
int32_t SetOrder(CusSensorHandle *, CusOrderList list) {
    std::string s = "SetOrder " + std::to_string(list.count) + ":";
    // Goes through the whole array whatever count says, so entries beyond count show up in the
    // text too.
    for (uint8_t e : list.entries) {
        // Exactly a space, two hex digits and the terminator; a uint8_t never needs more.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", e);
        s += hex;
    }
    timeline().push_back(s);
    return 0;
}
int32_t Switch(CusSensorHandle *, uint32_t v) { return note("Switch", {v}), 0; }
int32_t SetCsiIf(CusSensorHandle *, uint32_t t) { return note("SetCsiIf", {t}), 0; }
int32_t SetCsiLane(CusSensorHandle *, uint32_t n) { return note("SetCsiLane", {n}), 0; }
int32_t SetCsiLongPacket(CusSensorHandle *, uint32_t a, uint32_t b, uint32_t c) {
    return note("SetCsiLongPacket", {a, b, c}), 0;
}
int32_t SetCsiVc0HsMode(CusSensorHandle *, uint32_t m) { return note("SetCsiVc0HsMode", {m}), 0; }
int32_t SetCsiClkDataSkip(CusSensorHandle *, uint32_t a, uint32_t b) {
    return note("SetCsiClkDataSkip", {a, b}), 0;
}

}  // namespace

std::vector<std::string> &timeline() {
    // Built on first use, so a call arriving during static initialisation or while the plug-in
    // loads still finds a live vector.
    static std::vector<std::string> entries;
    return entries;
}

std::vector<std::string> timeline_of(const char *prefix) {
    std::vector<std::string> out;
    for (const std::string &e : timeline()) {
        // A match only at position 0, so "Switch" does not pick up "MclkSwitch 1 0", while
        // "SetCsiL" picks up both SetCsiLane and SetCsiLongPacket.
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}

const char *library_path() { return SC2335_LIBRARY; }
const char *stripped_path() { return SC2335_STRIPPED; }

namespace {

// Every transfer goes to the model and into the timeline as the model journals it.
struct BusAccess {
    static Sc2335Driver *owner(CusI2cOps *ops) {
        // The driver must hand back the interface it was given.
        EXPECT_NE(ops, nullptr);
        // Goes from the ops pointer to the structure around it, which works only while ops is the
        // first member of Bus and both share one address.
        return reinterpret_cast<Sc2335Driver::Bus *>(ops)->owner;
    }
    static void log_last(Sc2335Driver *d) {
        // Must run straight after a model transfer: it takes the newest journal entry, and back()
        // needs a journal that is not empty.
        timeline().push_back(sc2335model::Sc2335Model::format(d->model.journal().back()));
    }
    static int32_t open(CusI2cOps *ops, CusI2cCfg *cfg) {
        Sc2335Driver *d = owner(ops);
        // Compares addresses, not contents: an equal configuration held elsewhere still gets the
        // other text, which shows up when a test compares the timeline.
        const bool own_cfg = reinterpret_cast<unsigned char *>(cfg) == d->bytes() + 44;
        timeline().push_back(own_cfg ? "i2c_open" : "i2c_open (not the handle's i2c_cfg)");
        return d->model.open(*cfg);
    }
    static int32_t close(CusI2cOps *ops) {
        timeline().push_back("i2c_close");
        return owner(ops)->model.close();
    }
    static int32_t write_reg(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t value) {
        Sc2335Driver *d = owner(ops);
        // The result is held until the entry is logged, so a failed transfer returns its own code
        // and the timeline keeps its place.
        const int32_t rc = d->model.write(cfg, reg, value);
        log_last(d);
        return rc;
    }
    static int32_t read_reg(CusI2cOps *ops, CusI2cCfg cfg, uint16_t reg, uint16_t *value) {
        Sc2335Driver *d = owner(ops);
        const int32_t rc = d->model.read(cfg, reg, value);
        log_last(d);
        return rc;
    }
    // A table transfer stops at the first register that fails, as one bus transaction would.
    static int32_t write_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n) {
        // If the third of five entries fails, the first two stay written, the third is logged and
        // the last two are never tried. An empty table succeeds without touching the bus.
        for (uint32_t i = 0; i < n; ++i) {
            if (write_reg(ops, cfg, t[i].reg, t[i].data) != 0) return -1;
        }
        return 0;
    }
    static int32_t read_table(CusI2cOps *ops, CusI2cCfg cfg, CusRegEntry *t, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            // Values are stored straight into the caller's table, so entries read before a failure
            // keep their new data.
            if (read_reg(ops, cfg, t[i].reg, &t[i].data) != 0) return -1;
        }
        return 0;
    }
};

// Together with the process id this gives each load its own file name, both within one test
// program and between programs running side by side.
std::atomic<unsigned> copies{0};

}  // namespace

Sc2335Driver::Sc2335Driver() {
    // A private copy of the built file, so that this load starts from the module state at load
    // even when an earlier load of the same path is still mapped.
    copy_ = "/tmp/sc2335-test-" + std::to_string(getpid()) + "-" +
            std::to_string(copies++) + ".so";
    {
        // The inner block closes both streams, which flushes the copy to disk before dlopen reads
        // it.
        std::ifstream in(library_path(), std::ios::binary);
        std::ofstream out(copy_, std::ios::binary);
        out << in.rdbuf();
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps this copy's symbols from serving libraries loaded later.
    dl_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The mapping outlives the directory entry, so the file can go at once and is not left behind
    // if a test crashes.
    std::remove(copy_.c_str());
    if (!dl_) {
        ADD_FAILURE() << "dlopen " << library_path() << ": " << dlerror();
        return;
    }
    auto init_handle = reinterpret_cast<cus_camsensor_init_handle_fn>(
        dlsym(dl_, CUS_CAMSENSOR_INIT_HANDLE));
    if (!init_handle) {
        ADD_FAILURE() << "no " << CUS_CAMSENSOR_INIT_HANDLE;
        return;
    }
    // Starting from zero means that whatever is non-zero after init was put there by the plug-in.
    std::memset(bytes_, 0, sizeof bytes_);
    init_result_ = init_handle(handle());
    // Taken before the framework's fields are written below, so the snapshot holds only what init
    // left.
    std::memcpy(initial_, bytes_, sizeof initial_);

    // The framework's part: its handle, the register access and the services.
    static int framework_handle;
    void *fh = &framework_handle;
    std::memcpy(bytes_ + 36, &fh, sizeof fh);
    bus_.owner = this;
    bus_.ops.i2c_open = BusAccess::open;
    bus_.ops.i2c_close = BusAccess::close;
    bus_.ops.i2c_write_reg = BusAccess::write_reg;
    bus_.ops.i2c_read_reg = BusAccess::read_reg;
    bus_.ops.i2c_write_table = BusAccess::write_table;
    bus_.ops.i2c_read_table = BusAccess::read_table;
    CusI2cOps *ops = &bus_.ops;
    // The offsets assume 4-byte pointers: this one fills bytes 60 to 63 and the services start at
    // 64. A wider pointer would be partly overwritten by them.
    std::memcpy(bytes_ + 60, &ops, sizeof ops);
    CusSensorServices s{};
    s.reserved = 0;
    s.CusHW_SetPinA = SetPinA;
    s.CusHW_SetPinB = SetPinB;
    s.CusHW_MclkSwitch = MclkSwitch;
    s.CusHW_SetPclk = SetPclk;
    s.CusHW_SetAttrA = SetAttrA;
    s.CusHW_SetAttrB = SetAttrB;
    s.CusHW_SetAttrC = SetAttrC;
    s.CusHW_SetAttrD = SetAttrD;
    s.CusHW_SetAttrE = SetAttrE;
    s.CusHW_SetAttrF = SetAttrF;
    s.CusHW_SensorDataPrecision = DataPrecision;
    s.CusHW_CtxCallA = CtxCallA;
    s.CusHW_CtxCallB = CtxCallB;
    s.CusHW_SetOrder = SetOrder;
    s.CusHW_Switch = Switch;
    s.CusHW_SetCsiIf = SetCsiIf;
    s.CusHW_SetCsiLane = SetCsiLane;
    s.CusHW_SetCsiLongPacket = SetCsiLongPacket;
    s.CusHW_SetCsiVc0HsMode = SetCsiVc0HsMode;
    s.CusHW_SetCsiClkDataSkip = SetCsiClkDataSkip;
    s.CusHW_CtxCallC = CtxCallC;
    std::memcpy(bytes_ + 64, &s, sizeof s);
    // Comes last so that a test starts with an empty list, without entries from loading, init or
    // an earlier driver.
    timeline().clear();
}

Sc2335Driver::~Sc2335Driver() {
    if (dl_) {
        // Has to come before dlclose, after which the plug-in's code may no longer be mapped. It
        // is skipped when init failed or the word at offset 40 is still zero.
        if (init_result_ == 0 && u32(40) != 0) release();
        dlclose(dl_);
    }
}

uint32_t Sc2335Driver::u32(size_t offset) const {
    uint32_t v;
    // Copying avoids any alignment demand on the offset. There is no bounds check, so the caller
    // must keep offset plus 4 inside the handle.
    std::memcpy(&v, bytes_ + offset, sizeof v);
    return v;
}

uint16_t Sc2335Driver::u16(size_t offset) const {
    uint16_t v;
    std::memcpy(&v, bytes_ + offset, sizeof v);
    return v;
}

const void *Sc2335Driver::ptr(size_t offset) const {
    const void *p;
    std::memcpy(&p, bytes_ + offset, sizeof p);
    return p;
}

void Sc2335Driver::frame() {
    // The notification goes first, so register writes it causes reach the model before the
    // boundary. The count is raised before use: if frame_ is 0, the model is told 1.
    notify(1);
    model.frame_boundary(++frame_);
}

// A null result means either that the load failed or that the name is not found.
void *Sc2335Driver::symbol(const char *name) const { return dl_ ? dlsym(dl_, name) : nullptr; }

}  // namespace sc2335test
