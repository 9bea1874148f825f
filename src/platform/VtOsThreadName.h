#pragma once
// Names of the threads of the running process.

#include <string>

namespace vt::os {

// True on the process's first thread.
bool IsMainThread();
// The name the system keeps for the calling thread ("" when it has none).
std::string CurrentThreadName();

}  // namespace vt::os
