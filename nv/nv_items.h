// NV items: the IMEI check, the backup pass to a file and the restore pass from it.
#pragma once

#include <string>

namespace k4 {

class Reporter;

// True when NV item 550 can be read and is not fifteen zero digits.
bool CheckImei(Reporter& reporter);
// Reads the backup items into `path` (durable before it returns true).
bool BackupNvItems(Reporter& reporter, const std::string& path);
// Writes the records of `path` back and checks each; deletes the file after the last.
bool RestoreNvItems(Reporter& reporter, const std::string& path);

}  // namespace k4
