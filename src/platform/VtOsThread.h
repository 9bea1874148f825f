#pragma once
// Thread scheduling.

namespace vt::os {

// Lowers the calling thread's priority one step below normal, so that
// receiving goes first. Failure is harmless and ignored.
void LowerCurrentThreadPriority();

}  // namespace vt::os
