// ispsim's command line: the options of one session, its usage text and its parser.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "pictures.h"

namespace ispsim {

struct Options {
    std::string config;
    std::string lib;
    std::string bus_model;
    unsigned frames = 4;
    uint32_t orien = 1;
    uint32_t pattern = 1;
    uint32_t mode = 0;
    uint32_t exposure = 10000;
    uint32_t exposure_step = 2000;
    uint32_t gain = 1024;
    uint32_t gain_step = 512;
    bool init = false;
    bool iq_load = false;
    std::string iq_dump;
    ispsim::PictureOptions pictures;
};

void usage(FILE *to);
// Fills o from the arguments. -1 when the session is to run, else the exit status (0 after
// --help, 2 for a usage error, said on stderr).
int parse_args(int argc, char **argv, Options *o);

}  // namespace ispsim
