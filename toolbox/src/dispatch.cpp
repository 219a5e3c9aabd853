// Choosing the tool from the name the program was run under, or from an "@"NAME first argument.
#include "tools.h"

#include <cstdio>
#include <cstring>

namespace {

using ToolEntry = int (*)(int argc, char **argv);

struct Tool {
    const char *name;
    ToolEntry entry;
};

constexpr Tool kTools[] = {
    {"toolbox", ToolboxTool},
    {"setprop", SetpropTool},
    {"getprop", GetpropTool},
    {nullptr, nullptr},
};

}  // namespace

int ToolboxDispatch(int argc, char **argv) {
    // A caller may exec the program with no argument 0 at all; it then names no tool.
    if (argc < 1 || argv[0] == nullptr) {
        std::printf("%s: no such tool\n", "");
        return -1;
    }
    const char *name = argv[0];
    if (argc >= 2 && argv[1][0] == '@') {
        // "@"NAME runs NAME whatever the program is called; the "@" argument becomes argument 0.
        name = argv[1] + 1;
        ++argv;
        --argc;
    } else if (const char *slash = std::strrchr(name, '/')) {
        name = slash + 1;
    }
    for (const Tool *tool = kTools; tool->name != nullptr; ++tool) {
        if (std::strcmp(name, tool->name) == 0) return tool->entry(argc, argv);
    }
    std::printf("%s: no such tool\n", argv[0]);
    return -1;
}

int ToolboxTool(int argc, char **argv) {
    if (argc > 1) return ToolboxDispatch(argc - 1, argv + 1);
    std::puts("Toolbox!");
    return 0;
}
