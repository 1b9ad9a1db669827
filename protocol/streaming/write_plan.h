// The image write plan: security mode, partition tables and every image, in order.
#pragma once

#include <cstdint>
#include <string>

namespace k4 {

class Reporter;
class WriteObserver;
class ImageWriter;

enum class PlanResult {
  Written,
  SecurityModeFailed,    // step 1
  PartitionTableFailed,  // step 2
  WriteFailed,           // any later step (the session stops silently)
};

// Runs the twelve steps with the files of `workFolder`, the bar from 10 to 92. Clears the
// partition-table override between the security mode and the partition table. `observer`
// (may be null) hears of every image written by raw blocks.
PlanResult RunWritePlan(Reporter& reporter, const std::string& workFolder,
                        WriteObserver* observer);

// ---- the steps, each true on success ----

// The partition table "partition.mbn" of `workFolder`.
bool WritePartitionTable(Reporter& reporter, const std::string& workFolder);
// A file written by stream writes of 1,024 bytes after an open-multi-image of `type`
// without payload, then closed ("qcsblhd_cfgdata.mbn" as type 2, "qcsbl.mbn" as type 3).
bool WriteByStreamWrites(Reporter& reporter, const std::string& path, uint8_t type);
// The open-multi-image of `selector` with the header file's bytes as payload, then the image
// by raw blocks, the bar from `startPercent` to `endPercent`.
bool WriteImageWithHeader(Reporter& reporter, ImageWriter& writer, const std::string& headerPath,
                          const std::string& imagePath, int startPercent, int endPercent,
                          uint8_t selector, WriteObserver* observer);
// The image by raw blocks; selector 9 ("cefs.mbn") is opened first, 20 to 24 (the Android
// images) are not.
bool WriteImage(Reporter& reporter, ImageWriter& writer, const std::string& imagePath,
                int startPercent, int endPercent, uint8_t selector, WriteObserver* observer);

}  // namespace k4
