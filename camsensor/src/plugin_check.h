// The check a driver plug-in passes before it is handed to the platform's loader.
#pragma once

#include <stddef.h>

namespace quorel {

// True when `path` names a regular file that is a complete shared object of this machine: an
// ELF header of this word size, byte order and machine, and a file at least as long as its
// program and section headers and every segment they describe. Otherwise false with the reason
// in `why` (one line, no newline). Never blocks: the type is checked before the file is opened.
bool plugin_file_usable(const char *path, char *why, size_t why_size);

} // namespace quorel
