#pragma once
// Names of the threads of the running process.

#include <string>

namespace vt::os {

// True on the process's first thread.
bool IsMainThread();
// The name the system keeps for the calling thread ("" when it has none).
std::string CurrentThreadName();
// Names the calling thread (cut to the system's 15 bytes), so that operators
// and profilers tell the dispatcher's threads apart.
void SetCurrentThreadName(const std::string& name);

}  // namespace vt::os
