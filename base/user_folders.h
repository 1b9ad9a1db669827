// The user's folders, found by one rule for every program of the tool and the simulator:
// an absolute $XDG_* value; else the folder's usual place under the home folder, which is
// an absolute $HOME, else the password database's home of the real user. A relative value
// counts as unset (it would name a folder below whatever the current folder is). Empty
// when nothing is known; never a trailing separator.
#pragma once

#include <string>

namespace k4 {

// $HOME, else the password database's entry.
std::string HomeFolder();
// $XDG_STATE_HOME, else ~/.local/state.
std::string StateHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::string ConfigHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::string DataHome();
// $XDG_RUNTIME_DIR only: a runtime folder lives as long as the login and has no place
// under the home folder, so each caller has its own checked fallback.
std::string RuntimeFolder();

}  // namespace k4
