// The SC2335 model as a bus model that ispsim loads by path ("--bus-model PATH[:OPTIONS]").
#include <cstdio>
#include <string>

#include "sc2335_model/sc2335_model.h"

extern "C" __attribute__((visibility("default"))) ispsim::BusModel *
ispsim_create_bus_model(const char *options, char *err, size_t errlen) {
    std::string message;
    auto model = sc2335model::make_model(options ? options : "", &message);
    if (!model) {
        if (err && errlen > 0) std::snprintf(err, errlen, "%s", message.c_str());
        return nullptr;
    }
    // ispsim never reads the journal back: a long session keeps none of it in memory.
    model->keep_journal(false);
    return model.release();
}

// The factory must keep the type ispsim looks it up as.
static_assert(sizeof(&ispsim_create_bus_model) == sizeof(ispsim_create_bus_model_fn), "");
