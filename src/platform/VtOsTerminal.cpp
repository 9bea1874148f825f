#include "platform/VtOsTerminal.h"

#include <unistd.h>

namespace vt::os {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace vt::os
