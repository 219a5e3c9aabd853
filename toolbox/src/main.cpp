#include "tools.h"

// The exit status is the tool's result; a -1 reaches the shell as 255.
int main(int argc, char **argv) { return ToolboxDispatch(argc, argv); }
