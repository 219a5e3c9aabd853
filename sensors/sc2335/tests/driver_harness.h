// Plays the framework's part for the SC2335 plug-in: loads the built library with dlopen, hands
// cus_camsensor_init_handle a zeroed 432-byte handle, then fills in recording services and a
// register-access interface over the SC2335 model, the way the framework does before it calls
// any operation. The handle is read field by field by byte offset.
//
// Every service call, every register transfer and every sleep of the driver goes into one
// timeline, in order. Sleeps are seen through usleep, which this test program defines itself: the
// plug-in's usleep binds to it, so a sleep is recorded and takes no time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorel/cus_sensor.h"
#include "sc2335_model/sc2335_model.h"

namespace sc2335test {

// The ordered record of what the driver did: "SetPinA 1 1", "sleep 100000", "W 0103=01",
// "R 3040=40", "i2c_open", ...
std::vector<std::string> &timeline();
// The timeline entries that start with prefix, in order.
std::vector<std::string> timeline_of(const char *prefix);

class Sc2335Driver {
public:
    // Loads a fresh copy of the plug-in (module state as at load) and fills a handle.
    Sc2335Driver();
    ~Sc2335Driver();
    Sc2335Driver(const Sc2335Driver &) = delete;
    Sc2335Driver &operator=(const Sc2335Driver &) = delete;

    int32_t init_result() const { return init_result_; }
    // The handle exactly as cus_camsensor_init_handle left it, before the framework's part.
    const unsigned char *as_initialised() const { return initial_; }
    // The handle as raw bytes, and its fields by byte offset.
    unsigned char *bytes() { return bytes_; }
    CusSensorHandle *handle() { return reinterpret_cast<CusSensorHandle *>(bytes_); }
    uint32_t u32(size_t offset) const;
    uint16_t u16(size_t offset) const;
    const void *ptr(size_t offset) const;

    // Calls the operation slot at the handle's byte offset with the handle first.
    template <class Fn, class... Args>
    int32_t call(size_t offset, Args... args) {
        Fn fn;
        std::memcpy(&fn, bytes_ + offset, sizeof fn);
        return fn(handle(), args...);
    }

    // Shorthands for the operations the tests use most (slot offsets of the interface).
    int32_t poweron() { return call<CusSen_Void_fn>(320); }
    int32_t poweroff() { return call<CusSen_Void_fn>(324); }
    int32_t init() { return call<CusSen_Void_fn>(328); }
    int32_t release() { return call<CusSen_Void_fn>(332); }
    int32_t get_id(uint32_t *id) { return call<CusSen_GetU32_fn>(348, id); }
    int32_t set_orien(uint32_t o) { return call<CusSen_SetU32_fn>(364, o); }
    int32_t get_orien(uint32_t *o) { return call<CusSen_GetU32_fn>(360, o); }
    int32_t notify(uint32_t v) { return call<CusSen_SetU32_fn>(372, v); }
    int32_t get_us(uint32_t *us) { return call<CusSen_GetU32_fn>(376, us); }
    int32_t set_us(uint32_t us) { return call<CusSen_SetU32_fn>(380, us); }
    int32_t set_gain(uint32_t g) { return call<CusSen_SetU32_fn>(388, g); }

    // A notification with value 1 followed by a frame boundary of the model: what a frame does.
    void frame();

    // An exported symbol of the loaded plug-in (null when not exported).
    void *symbol(const char *name) const;
    // An exported register record of the plug-in.
    CusRegEntry *table(const char *name) const {
        return static_cast<CusRegEntry *>(symbol(name));
    }
    void *library() const { return dl_; }

    sc2335model::Sc2335Model model;

    // The register-access interface handed to the driver, and whose it is.
    struct Bus {
        CusI2cOps ops;  // first: the driver hands this pointer back
        Sc2335Driver *owner;
    };

private:
    void *dl_ = nullptr;
    std::string copy_;
    alignas(8) unsigned char bytes_[432];
    unsigned char initial_[432];
    Bus bus_{};
    int32_t init_result_ = -1;
    uint32_t frame_ = 0;
};

// The built library and its stripped copy.
const char *library_path();
const char *stripped_path();

}  // namespace sc2335test
