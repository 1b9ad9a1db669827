// A backup file overwritten while a session or a recovery writes the images: what the
// program restores must be the bytes it held since they were saved or confirmed.
#pragma once

#include <map>
#include <string>

#include "support/cli_process.h"

namespace k4::test {

// Once `cli` writes system.img, overwrites the working folder's NV backup with another
// backup of `imei` (item 22 as the tablet never had it), then waits for the program's end:
// it passes, the tablet holds `nvBefore` again, and the changed file is kept and named.
void ExpectAChangedBackupNotRestoredAndKept(CliWorld& world, CliProcess& cli,
                                            const std::string& imei,
                                            const std::map<int, std::string>& nvBefore);

}  // namespace k4::test
