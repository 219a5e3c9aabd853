// The IQ text through libquorel's exports: --iq-load and --iq-dump.
#pragma once

#include "command_line.h"

namespace ispsim {

// The IQ text through libquorel's exports, on the file the configuration named. Returns 0, or
// 2 when the text could not be loaded or the dump not written (the session still ends cleanly).
int iq_session(void *quorel, const Options &o);

}  // namespace ispsim
