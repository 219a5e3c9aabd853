/*
 * Hands one key and one value to property_set; wrong usage and a refusal both return 1.
 */
#include "tools.h"

#include "kr/property.h"

#include <cstdio>

int SetpropTool(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: setprop <key> <value>\n", stderr);
        return 1;
    }
    if (property_set(argv[1], argv[2]) != 0) {
        std::fputs("could not set property\n", stderr);
        return 1;
    }
    return 0;
}
