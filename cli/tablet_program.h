// k4-upgrade-cli without --station: the one tablet, upgraded when it is Ready (or
// recovered with --recover, or its NV items backed up or restored); the program ends with
// its ending.
#pragma once

#include <memory>

#include "base/instance_lock.h"
#include "cli/options.h"
#include "cli/trace.h"
#include "system/settings.h"

namespace k4::cli {

[[noreturn]] void RunTablet(const CliOptions& options, const Settings& settings,
                            const InstanceLock& lock, std::unique_ptr<FrameTrace> trace);

}  // namespace k4::cli
