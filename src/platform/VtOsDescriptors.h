#pragma once
// Descriptors that no started program inherits. Every descriptor the
// dispatcher makes is closed on exec from the moment it exists: a program it
// starts (the live viewer) that held a copy of a listening socket would keep
// the port or the local socket taken after the dispatcher ended, and a sender
// would connect to a socket that nobody serves.

namespace vt::os {

// A new socket (the arguments of socket(2)). Returns its descriptor, or -1
// with `error` set to the system's error number.
int NewSocket(int family, int type, int protocol, int& error);

// Takes one pending connection from a listening socket whose descriptor is
// non-blocking; the new descriptor is blocking. -1 with `error` set when
// there is none (EAGAIN) or accepting failed.
int AcceptConnection(int listener, int& error);

void CloseDescriptor(int fd);

// Whether the error number of a failed accept means that the process or the
// system has run out of descriptors or memory: retrying at once fails again.
bool IsResourceExhausted(int error);
// Whether it concerns only the connection that was taken (reset or aborted
// before it was accepted, an interrupted call, nothing pending any more):
// the next one can be accepted at once.
bool IsConnectionOnlyError(int error);

}  // namespace vt::os
