// The stand-alone NV actions of k4-upgrade-cli on a tablet in normal mode: a backup to a
// file of the user's, and a restore from one. They run on a worker thread with the
// watcher paused, and report through the reporting operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/publish_file.h"

namespace k4 {
class Reporter;
}

namespace k4::cli {

// The IMEI check and the backup pass into `path`, which must not exist and is never
// replaced; durable. When the finished backup cannot be put under `path` it is kept in
// the working folder and the message says where.
bool BackupNvToFile(Reporter& reporter, const std::string& path,
                    const PublishSteps& steps = SystemPublishSteps());
// The restore pass from a copy of `path`, read once (refused when its IMEI is not the
// tablet's, or the tablet's cannot be read, unless `force`), then item 453 to zeros,
// offline and reset.
bool RestoreNvFromFile(Reporter& reporter, const std::string& path, bool force);

}  // namespace k4::cli
