// k4-upgrade-cli --station: every tablet whose diagnostic port has a USB location is a
// slot of its own, upgraded when it is Ready, until --count sessions have ended or Ctrl+C.
#pragma once

#include "base/instance_lock.h"
#include "cli/options.h"
#include "system/settings.h"

namespace k4::cli {

[[noreturn]] void RunStation(const CliOptions& options, const Settings& settings,
                             const InstanceLock& lock);

}  // namespace k4::cli
