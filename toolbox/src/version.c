/* The build stamp that tools inspecting the installed file look for. No code reads it.
 *
 * C, not C++: only C lets a string literal fill a character array exactly, leaving out its
 * terminating NUL, and the 32 characters must fill the object with no NUL inside. */
#include "toolbox_revision.h"

__attribute__((used, visibility("default")))
const char version[32] = "QTV1####" TOOLBOX_SOURCE_REVISION "CM_KRBOX#####VTQ";

/* A revision of any other length would shift the trailing magic or put a NUL inside. */
_Static_assert(sizeof("QTV1####" TOOLBOX_SOURCE_REVISION "CM_KRBOX#####VTQ") == 33,
               "the stamp must be exactly 32 characters");
