// The client side of a running simulator's control socket: one command, one answer line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace k4::sim {

// The control socket of the simulator whose state directory is `stateDir`.
std::string ControlSocketPathOf(const std::string& stateDir);

// Sends `command` (one line) and returns the answer without its line break, or nothing
// with the reason in `error` when no simulator answers within `timeoutMs`.
std::optional<std::string> SendControlCommand(const std::string& stateDir, const std::string& command,
                                              int timeoutMs, std::string* error);

// `k4-sim control STATE-DIR COMMAND...`: prints the answer; 0 for "ok ...", 1 for an
// "error ..." answer or no simulator, 2 for a bad command line.
int RunControlCommand(const std::vector<std::string>& args);

}  // namespace k4::sim
