// The recovery session: brings back a tablet that a failed session left in download mode,
// running the programmer, or in normal mode with its NV items wiped or restored in part.
// It joins the upgrade where the tablet is, writes the images again (when they were not
// all written) and restores the NV items from the backup that the operator confirmed as
// this tablet's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.h"
#include "engine/session_log.h"
#include "nv/nv_items.h"

namespace k4 {

class CVeltroUpdateDoc;

// Where the recovery joins the upgrade.
enum class RecoveryFrom {
  DownloadMode,  // at the flash information, then the programmer's upload and start
  Programmer,    // greets the running programmer, then the write plan
  NormalMode,    // images written, NV items lost: the restore and the closing steps only
};

struct RecoveryPlan {
  // The mode the operator was asked about (Engine::StartRecovery fills in the watcher's
  // last detection when it is missing). A tablet found in another mode once the watcher
  // has stopped gets nothing: the recovery ends before its first request.
  std::optional<RecoveryFrom> from;
  // The confirmed backup; empty for a recovery of the images only (no NV restore).
  std::string backupPath;
  // The IMEI in that file, which the operator compared with the tablet's label.
  std::string confirmedImei;
  // Delete for the working folder's backup that was offered; keep a file the operator named.
  AfterRestore afterRestore = AfterRestore::KeepFile;
  // The logged session whose backup this is (empty for a named file).
  std::string ofSession;
  // The backup's bytes as read when the operator confirmed it: what the restore writes,
  // whatever becomes of the file meanwhile.
  std::vector<uint8_t> backupBytes;
  // Who the tablet was at that session's START (see SwitchRecord); none for a named file.
  std::optional<uint32_t> esn;
  std::string serial;
  // The operator named the file for this run: the log's choice never replaces it.
  bool named = false;
};

// Where a recovery of the tablet found by the watcher would join: from its mode flags.
// Nothing for a tablet in normal mode (whether its NV items are wiped is for a request
// to tell: CheckImei).
std::optional<RecoveryFrom> RecoveryStartOf(const CVeltroUpdateDoc& doc);
// The mode of the tablet that the watcher's last detection found, normal mode included;
// nothing when no tablet answered.
std::optional<RecoveryFrom> RecoveryModeOf(const CVeltroUpdateDoc& doc);

// The question for a tablet whose last session wrote its images and did not finish: a
// restore only of that session's backup.
std::string RestoreQuestion(const BackupOffer& offer);

// The recovery of a logged session's backup from `from`: the working folder's file is
// deleted once restored, a file the operator once named (logged to keep) stays.
RecoveryPlan OfferedPlan(std::optional<RecoveryFrom> from, const BackupOffer& offer);

// The restore-only recovery of such a session, as the operator confirmed it.
RecoveryPlan UnfinishedSessionPlan(const BackupOffer& offer);

// The recovery's steps, on the calling thread, like UpgradeSessionThread; it logs itself
// in the session log.
SessionEnding RecoverySessionThread(Reporter& reporter, const SessionOptions& options,
                                    const RecoveryPlan& plan);

}  // namespace k4
