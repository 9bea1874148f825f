/*
 * Tells whether standard output or input is a terminal, via isatty.
 */
#include "platform/VtOsTerminal.h"

#include <unistd.h>

namespace vt::os {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace vt::os
