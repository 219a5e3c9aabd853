#include "tools.h"

#include <csignal>

// The exit status is the tool's result; a -1 reaches the shell as 255.
int main(int argc, char **argv) {
    // A store write past a file-size limit then fails (EFBIG) and is reported, where the signal
    // would end the program before it could say anything.
    std::signal(SIGXFSZ, SIG_IGN);
    return ToolboxDispatch(argc, argv);
}
