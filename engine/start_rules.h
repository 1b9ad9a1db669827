// START's rules, in one place for the one-tablet programs and the station: the prepaid
// check, the offer for a tablet that a session left in download or programmer mode, and
// the restore-only offer for a tablet whose last session wrote its images and did not
// finish (met by the session at its IMEI read, which then hands the tablet to its
// recovery).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/recovery.h"
#include "engine/session_log.h"

namespace k4 {

class Reporter;

struct StartRules {
  // Whether a recovery procedure is there to offer (without one, a tablet in download or
  // programmer mode is refused as not prepaid).
  bool recovery = false;
  // A tablet bound to a USB location is offered only what was logged there (or nowhere).
  std::string location;
  // Answers the offer without asking (a station's --imei); nothing: the question is asked.
  std::function<std::optional<bool>(const BackupOffer&)> answerOffer;
};

// What START does for a press.
struct StartDecision {
  enum class Kind {
    Session,       // the tablet is prepaid: the session
    Recovery,      // the operator confirmed the offer: the recovery with `plan`
    NotPrepaid,    // refused with "This tool is only for prepaid devices."
    NotRecovered,  // a tablet left in download or programmer mode: its offer declined, or
                   // none to make (the box says why)
  };
  Kind kind = Kind::NotPrepaid;
  RecoveryPlan plan;
};

// The rules on the watcher's last detection; no request is sent. Boxes and the offer's
// question go through `reporter`.
StartDecision DecideStart(Reporter& reporter, const StartRules& rules);

// A recovery that the operator settled before any tablet was seen (the console's
// --recover), on the session thread: where the tablet is decides. In normal mode, only a
// tablet whose NV items are gone, or whose logged session `plan` is of wrote its images
// and did not finish (a restore cut short), is recovered, and never with the images only;
// any other is refused with a box. A tablet in another mode than at the press is the
// recovery's to refuse.
SessionEnding RecoverWhereTheTabletIs(Reporter& reporter, const SessionOptions& options,
                                      const RecoveryPlan& plan);

// The question that START asks for a tablet that a session left behind.
std::string RecoveryQuestion(const BackupOffer& offer);

}  // namespace k4
