// Fuzz target: the SC2335 model's option string, through the factory ispsim loads
// ("--bus-model PATH[:OPTIONS]"), with the error buffer ispsim would give it cut to a few sizes
// and each on the heap at exactly its size, so that a message written past it is caught.
//   input: 1 byte, the error buffer's size; then the option text
//
// A model that was made answers its identification and takes a few transfers and frame
// boundaries; one that was not made leaves a NUL-terminated message naming the model. Options
// that name a journal are not tried: the model would write the file they name.
#include "bus_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" ispsim::BusModel *ispsim_create_bus_model(const char *options, char *err, size_t errlen);

namespace {

void Check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "options_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t errlen = data[0] % 160;
    const std::string options(reinterpret_cast<const char *>(data + 1), size - 1);
    if (options.find("journal") != std::string::npos) return 0;

    std::vector<char> err(errlen == 0 ? 1 : errlen, '\x7f');
    std::unique_ptr<ispsim::BusModel> model(
        ispsim_create_bus_model(options.c_str(), errlen == 0 ? nullptr : err.data(), errlen));
    if (!model) {
        if (errlen == 0) return 0;
        Check(std::memchr(err.data(), '\0', errlen) != nullptr, "an error without its NUL");
        Check(std::strncmp(err.data(), "sc2335 model: ", errlen - 1 < 14 ? errlen - 1 : 14) == 0,
              "an error that does not name the model");
        return 0;
    }
    const CusI2cCfg cfg{};
    uint16_t value = 0;
    model->open(cfg);
    model->read(cfg, 0x3107, &value);
    model->read(cfg, 0x3108, &value);
    model->write(cfg, 0x3e01, 0x46);
    model->write(cfg, 0x3e09, 0x10);
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        model->frame_boundary(frame);
        (void)model->frame_report();
    }
    model->close();
    return 0;
}
