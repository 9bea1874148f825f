#pragma once
// Whether the program's input or output is a terminal.

namespace vt::os {

// True when standard output is a terminal.
bool StdoutIsTerminal();
// True when standard input is a terminal (false when it is a pipe, a file,
// /dev/null or closed).
bool StdinIsTerminal();

}  // namespace vt::os
