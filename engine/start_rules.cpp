#include "engine/start_rules.h"

#include "base/format.h"
#include "context/reporting.h"
#include "engine/eligibility.h"
#include "engine/session.h"
#include "engine/session_steps.h"

namespace k4 {
namespace {

constexpr const char* kUnfinishedDeclined =
    "Nothing started: the NV backup of this tablet's unfinished upgrade is kept at %s";

constexpr const char* kNothingToRecover =
    "The tablet is in normal mode with its IMEI readable: there is nothing to recover. Run "
    "without --recover to upgrade it.";

}  // namespace

StartDecision DecideStart(Reporter& reporter, const StartRules& rules) {
  CVeltroUpdateDoc& doc = reporter.Document();
  if (IsPrepaidVersion(doc.CopyVersions())) return {StartDecision::Kind::Session, {}};
  // The mode the question speaks of: the recovery starts only if the tablet is still in it.
  const auto asked = RecoveryStartOf(doc);
  if (!rules.recovery || !asked) {
    reporter.ShowInfoBox(kTextNotPrepaid);
    return {StartDecision::Kind::NotPrepaid, {}};
  }
  // A tablet that a session left behind: recovered with its own backup, or refused.
  std::string logError;
  const auto offer = FindBackupOffer(SessionLog(SessionLogPath()), &logError, rules.location);
  if (!offer) {
    reporter.ShowInfoBox(logError.empty() ? kTextNotPrepaid : std::string_view(logError));
    return {StartDecision::Kind::NotRecovered, {}};
  }
  const auto preset = rules.answerOffer ? rules.answerOffer(*offer) : std::nullopt;
  if (!(preset ? *preset : reporter.AskNoYes(RecoveryQuestion(*offer)))) {
    return {StartDecision::Kind::NotRecovered, {}};
  }
  return {StartDecision::Kind::Recovery,
          RecoveryPlan{asked, offer->path, offer->imei, AfterRestore::DeleteFile, offer->session,
                       offer->bytes, offer->esn, offer->serial}};
}

SessionEnding RecoverWhereTheTabletIs(Reporter& reporter, const SessionOptions& options,
                                      const RecoveryPlan& plan) {
  // The mode flags are the watcher's until it has stopped.
  if (!reporter.WaitForWatcherStop()) return SessionEnding::Stopped;
  if (plan.from == RecoveryFrom::NormalMode &&
      RecoveryModeOf(reporter.Document()) == RecoveryFrom::NormalMode) {
    std::string imei;
    const bool readable = CheckImei(reporter, &imei);
    const auto unfinished =
        readable ? FindUnfinishedSession(SessionLog(SessionLogPath()), imei) : std::nullopt;
    const bool imagesOnly = plan.backupPath.empty();
    const bool planned = unfinished && unfinished->session == plan.ofSession;
    // The tablet said who it is: the log's offer, chosen before it was seen, gives way to
    // its own newest backup; a file the operator named does not.
    const bool ownInstead =
        unfinished && !planned && plan.afterRestore == AfterRestore::DeleteFile;
    if (imagesOnly || (readable && !planned && !ownInstead)) {
      reporter.ShowInfoBox(kNothingToRecover);
      return SessionEnding::Stopped;
    }
    if (ownInstead) {
      // The label's IMEI confirmed the offered one; another IMEI is asked about.
      if (unfinished->imei != plan.confirmedImei &&
          !reporter.AskOperator(RestoreQuestion(*unfinished))) {
        reporter.ShowInfoBox(Format(kUnfinishedDeclined, unfinished->path.c_str()));
        return SessionEnding::Stopped;
      }
      return RecoverySessionThread(reporter, options, UnfinishedSessionPlan(*unfinished));
    }
  }
  return RecoverySessionThread(reporter, options, plan);
}

std::string RecoveryQuestion(const BackupOffer& offer) {
  return "The tablet is in download mode: its last upgrade did not finish. Write the images "
         "again and restore the NV items saved at " +
         OfferTimeText(offer.start) + " for the IMEI " + offer.imei +
         "? Compare this IMEI with the label on the tablet.";
}

SessionEnding UpgradeSessionThread(Reporter& reporter, const SessionOptions& options) {
  SessionRun run(reporter, options);
  SessionLog log(SessionLogPath());
  const SessionOpening opening = OpenSession(run);
  if (opening.ending) return *opening.ending;
  // A tablet whose last session wrote its images and did not finish holds NV items that
  // are not its own (wiped, or half restored): a new backup would save those and set the
  // good one aside. It gets that session's restore, or nothing.
  if (const auto offer = FindUnfinishedSession(log, opening.imei, options.slotLocation)) {
    if (!reporter.AskOperator(RestoreQuestion(*offer))) {
      run.record.declinedRestore = offer->path + " (IMEI " + offer->imei + ")";
      return steps::EndUnstarted(run, Format(kUnfinishedDeclined, offer->path.c_str()), true);
    }
    // The recovery takes the session thread's level anew; START's stays held, so the
    // watcher stays stopped in between.
    reporter.EndSessionHold();
    return RecoverySessionThread(reporter, options, UnfinishedSessionPlan(*offer));
  }
  // Only a session that reaches the switch is logged.
  return RunLogged(run, log, [&opening](SessionRun& r, SessionLog& l, std::string& id) {
    return ContinueSession(r, l, id, opening.imei);
  });
}

}  // namespace k4
