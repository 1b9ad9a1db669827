// The ports this process holds in exclusive mode (TIOCEXCL), so that every way out of the
// program can clear the mode on the open descriptor first: a flag left set keeps an
// ordinary user's next run from opening the tty.
#pragma once

namespace k4 {

// Called by CSerial after TIOCEXCL succeeded and before it closes.
void NoteExclusivePort(int fd);
void ForgetExclusivePort(int fd);
// TIOCNXCL on every port still held; safe in a signal handler and with workers inside a
// request (the descriptors stay open). Call it just before the program ends.
void ReleaseExclusivePorts();

}  // namespace k4
