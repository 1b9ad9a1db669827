// Signals as bytes on one pipe per process, read by the program's own loop (the console
// program's poll, the window's socket notifier). The handler only writes the signal's
// number: everything a signal does is decided later, on the main thread.
#pragma once

#include <initializer_list>
#include <vector>

namespace k4::signal_pipe {

// Routes each of `signos` to the pipe (made on first use). False when no pipe could be
// made; the signals then keep what they did.
bool Route(std::initializer_list<int> signos);
// Puts each of `signos` back to its default action.
void Unroute(std::initializer_list<int> signos);
// The pipe's reading end, or -1.
int ReadFd();
// The signals that came since the last call, in order (main thread).
std::vector<int> Take();
// What SIGTSTP does by default, now: the program stops until SIGCONT, then SIGTSTP is
// routed to the pipe again.
void StopNow();

}  // namespace k4::signal_pipe
