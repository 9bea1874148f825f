#pragma once
// Whether the program's output goes to a terminal.

namespace vt::os {

// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace vt::os
