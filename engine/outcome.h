// How a session or a recovery ended, as one value: what the programs map to an exit
// code, a JSON ending, a summary row or a display, instead of reading the document or
// the status texts.
#pragma once

#include <cstdint>
#include <string>

#include "engine/session.h"

namespace k4 {

struct RunRecord;

struct Outcome {
  SessionEnding ending = SessionEnding::Stopped;
  std::string imei;             // the tablet's (empty: not read)
  std::string backupPath;       // the run's NV backup (empty: none made or confirmed)
  bool backupKept = false;      // that file is still there at the ending
  // The images were written, or in part: the tablet needs its NV backup back.
  bool imagesTouched = false;
  int unsavedItems = 0;         // a passed run's items its backup could not save
  std::string passNote;         // a passed run's lines after its success text
  // "path (IMEI digits)": START found an unfinished session whose restore the operator
  // did not confirm, and nothing started (empty: none).
  std::string declinedRestore;
  // At a station's slot: the tablet that has just passed there, back after its restart;
  // nothing started, so the run is no ending of a tablet of its own.
  bool sameTablet = false;
  uint64_t elapsedMs = 0;       // from its beginning to its ending (0: it did not begin)
};

// The outcome of a run that ended with `ending`, from what it recorded on its way.
Outcome MakeOutcome(SessionEnding ending, const RunRecord& record);

}  // namespace k4
