// Placeholder until the debug channel lands.
#include "pub_debug.h"

extern "C" int PubDebug_Print(int, int, const char *, ...) { return 0; }
