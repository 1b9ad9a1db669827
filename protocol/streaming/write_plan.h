// The image write plan: security mode, partition tables and every image, in order.
#pragma once

#include <string>

namespace k4 {

class Reporter;
class WriteObserver;

enum class PlanResult {
  Written,
  SecurityModeFailed,    // step 1
  PartitionTableFailed,  // step 2
  WriteFailed,           // any later step (the session stops silently)
};

// Runs the twelve steps with the files of `workFolder`.
PlanResult RunWritePlan(Reporter& reporter, const std::string& workFolder,
                        WriteObserver* observer);

}  // namespace k4
