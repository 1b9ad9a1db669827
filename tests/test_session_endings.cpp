// Whole sessions through the engine (watcher, START, the session thread) against the
// simulated tablet, each ending in a failure after the NV backup was made: what the
// operator is left with, and that the backup, the tablet's only copy of its NV items
// once the writes began, is still there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "context/string_table.h"
#include "engine/engine.h"
#include "engine/session_log.h"
#include "engine/write_gate.h"
#include "package/paths.h"
#include "support/recording_tones.h"
#include "support/recording_view.h"
#include "support/sim_bench.h"

namespace k4 {
namespace {

using test::RecordedTone;
using test::RecordingTones;
using test::RecordingView;
using test::SimBench;
using test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The state pictures by their resource ids.
constexpr int kPictureFail = 149;
constexpr int kPictureRunning = 152;
constexpr int kPictureReset = 159;
constexpr int kPictureBlank = 160;
constexpr char kResetBox[] = "fail,please reset the modem manually";
constexpr uintmax_t kWholeBackup = 519 * 136;

class SessionEndings : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_engine) {
      m_engine->Shutdown();
      EXPECT_TRUE(m_engine->WaitForWorkers(60000));
    }
  }

  // The tablet with `simArgs`, the engine over the recording view, START once the watcher
  // shows the tablet Ready; returns how the session ended.
  std::optional<SessionEnding> Run(std::vector<std::string> simArgs) {
    if (m_bench.Start(std::move(simArgs)).number == 0) return std::nullopt;
    EngineOptions options;
    options.session = [this](Reporter& reporter) {
      SessionOptions session;
      session.tones = &m_tones;
      session.writeGate = m_writeGate;
      session.takeTablet = m_takeTablet;
      return UpgradeSessionThread(reporter, session);
    };
    options.drivers.isInstalled = [] { return true; };
    options.onSessionEnd = [this](SessionEnding ending) {
      std::lock_guard lock(m_mutex);
      m_ending = ending;
      m_ended.notify_all();
    };
    m_engine = std::make_unique<Engine>(m_view, std::move(options));
    m_engine->StartWatcher();
    if (!WaitUntil([this] { return m_view.StartEnabled(); })) return std::nullopt;
    if (m_engine->OnStartButton() != StartResult::Started) return std::nullopt;
    std::unique_lock lock(m_mutex);
    m_ended.wait_for(lock, std::chrono::minutes(10), [this] { return m_ending.has_value(); });
    return m_ending;
  }

  // Ending B: the failure text, FAIL, the bar at 0, not busy, and one pause level left,
  // so the watcher stays stopped and START disabled until the program closes.
  void ExpectFailureEnding(const std::string& text, bool resetBox) {
    EXPECT_EQ(m_view.StatusLine(), text);
    EXPECT_EQ(m_view.Picture(), kPictureFail);
    EXPECT_EQ(m_view.BarPosition(), 0);
    EXPECT_FALSE(m_engine->IsBusy());
    EXPECT_EQ(m_engine->Report().PauseLevel(), 1);
    EXPECT_FALSE(m_view.StartEnabled());
    if (resetBox) {
      EXPECT_THAT(m_view.MessageBoxes(), ElementsAre(kResetBox));
    } else {
      EXPECT_THAT(m_view.MessageBoxes(), IsEmpty());
    }
  }

  // The status lines from the first `from` on.
  std::vector<std::string> StatusLinesFrom(const std::string& from) const {
    const auto lines = m_view.StatusLines();
    return {std::find(lines.begin(), lines.end(), from), lines.end()};
  }
  std::vector<int> PicturesAfter(const std::string& status) const {
    std::vector<int> pictures;
    bool seen = false;
    for (const auto& call : m_view.Calls()) {
      seen = seen || (call.op == "SetStatusLine" && call.text == status);
      if (seen && call.op == "ShowPicture") pictures.push_back(call.value);
    }
    return pictures;
  }
  std::optional<uintmax_t> BackupSize() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(GetWorkFolder() + "/NvBackUp.nvm", error);
    return error ? std::nullopt : std::optional(size);
  }

  SimBench m_bench{0.05};
  // A station's memory of the last tablet that passed at the slot (none: one tablet alone).
  std::function<std::optional<int>(const std::string& imei)> m_takeTablet;
  RecordingView m_view;
  RecordingTones m_tones;
  WriteGate* m_writeGate = nullptr;  // a station's place to write, when given
  std::unique_ptr<Engine> m_engine;
  std::mutex m_mutex;
  std::condition_variable m_ended;
  std::optional<SessionEnding> m_ending;
};

// The tablet does not come back after the reset, nor during the manual-reset call.
TEST_F(SessionEndings, ResetNeverAnsweredEndsAfterTheManualResetCall) {
  ASSERT_EQ(Run({"--fault", "noreturn"}), SessionEnding::Failed);
  ExpectFailureEnding("Failed to reset the device!", false);
  EXPECT_THAT(StatusLinesFrom("Reseting the device..."),
              ElementsAre("Reseting the device...", "Please reset your device manually...",
                          "Searching for a port...", "Failed to reset the device!"));
  // Fifteen calls, each a blank picture, RESET and three tones; then RUNNING, then FAIL.
  std::vector<int> pictures;
  std::vector<RecordedTone> tones;
  for (int call = 0; call < 15; ++call) {
    pictures.insert(pictures.end(), {kPictureBlank, kPictureReset});
    tones.insert(tones.end(), {{330, 50}, {392, 50}, {262, 50}});
  }
  pictures.insert(pictures.end(), {kPictureRunning, kPictureFail});
  EXPECT_EQ(PicturesAfter("Reseting the device..."), pictures);
  EXPECT_EQ(m_tones.Played(), tones);
  EXPECT_EQ(BackupSize(), kWholeBackup);
}

// The tablet keeps item 22 with its last byte turned: the read-back differs.
TEST_F(SessionEndings, RestoreWhoseReadBackDiffersEndsKeepingTheBackup) {
  ASSERT_EQ(Run({"--fault", "nv:22:corrupt"}), SessionEnding::Failed);
  ExpectFailureEnding("Failed to restore NV items!", false);
  EXPECT_THAT(StatusLinesFrom("Restoring NV Items..."),
              ElementsAre("Restoring NV Items...", "Send SPC", "Restore NV Item = 22 ",
                          "Restore NV Item = 22 : read check ", "Failed to restore NV items!"));
  EXPECT_EQ(BackupSize(), kWholeBackup);
}

// Ending C: the programmer acknowledges every raw block of oemsbl.mbn at a wrong address,
// so that write fails and the session stops without a text or box of its own. The
// operator is left with the step's text, RUNNING and the bar where the step set it; the
// session stays busy with both pause levels, so START stays off.
TEST_F(SessionEndings, StopDuringTheWritesLeavesTheStepsTextAndStartOff) {
  ASSERT_EQ(Run({"--fault", "wrongaddr:block:delta=4"}), SessionEnding::StoppedWriting);
  EXPECT_THAT(StatusLinesFrom("Downloading oemsblhd.mbn and oemsbl.mbn..."),
              ElementsAre("Downloading oemsblhd.mbn and oemsbl.mbn..."));
  EXPECT_EQ(m_view.Picture(), kPictureRunning);
  EXPECT_EQ(m_view.BarPosition(), 14);
  EXPECT_EQ(m_view.RatioLabel(), "14/100");
  EXPECT_THAT(m_view.MessageBoxes(), IsEmpty());
  EXPECT_TRUE(m_engine->IsBusy());
  EXPECT_EQ(m_engine->Report().PauseLevel(), 2);
  // The watcher parks at its safe point and stays there: nothing offers START again.
  EXPECT_TRUE(m_engine->Report().WaitForWatcherStop());
  EXPECT_FALSE(m_view.StartEnabled());
  EXPECT_EQ(BackupSize(), kWholeBackup);
}

// The failures up to the first write that the session reports with a text of its own.
struct MidSessionCase {
  const char* name;
  std::vector<std::string> simArgs;
  const char* status;
  bool resetBox;          // the link was in download mode
  uintmax_t backupBytes;  // what the backup pass left
};

void PrintTo(const MidSessionCase& c, std::ostream* os) { *os << c.name; }

class MidSessionFailures : public SessionEndings, public ::testing::WithParamInterface<MidSessionCase> {};

TEST_P(MidSessionFailures, EndWithTheSessionsTextAndOnePauseLevel) {
  const MidSessionCase& c = GetParam();
  ASSERT_EQ(Run(c.simArgs), SessionEnding::Failed);
  ExpectFailureEnding(c.status, c.resetBox);
  EXPECT_EQ(BackupSize(), c.backupBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Each, MidSessionFailures,
    ::testing::Values(
        // Item 22 unreadable twice: the pass stops with an empty file.
        MidSessionCase{"Backup", {"--fault", "nv:22:fail"}, "Failed to backup NV Items.", false, 0},
        // The service programming code refused three times.
        MidSessionCase{"Switch", {"--fault", "diagerr:0x41:code=0x14"}, "Failed to switch to download mode.", false,
                       kWholeBackup},
        // The boot ROM refuses the programmer's blocks: the tablet stays in download mode.
        MidSessionCase{"ProgrammerUpload", {"--fault", "nak:0x0F:reason=7"}, "Failed to download armprg.bin!", true,
                       kWholeBackup},
        // The programmer greets but never answers its no-operation.
        MidSessionCase{"ProgrammerStart", {"--fault", "drop:stream:0x09"}, "Failed to skip to armprg.bin!", false,
                       kWholeBackup},
        // The programmer refuses the partition table, also when it is sent with the override flag.
        MidSessionCase{"PartitionTable", {"--fault", "tablerefused"}, "Failed to download partition.mbn!", false,
                       kWholeBackup}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure's box waits for the operator: the session's place at a station's write gate
// is given back before the box opens, so another tablet never waits on it.
TEST_F(SessionEndings, TheWritePlaceIsGivenBackBeforeTheFailureBox) {
  WriteGate gate(1);
  m_writeGate = &gate;
  std::optional<int> holdersAtBox;
  m_view.SetMessageBoxHook([&gate, &holdersAtBox](const std::string& text) {
    if (text == kResetBox) holdersAtBox = gate.Holders();
  });
  ASSERT_EQ(Run({"--fault", "nak:0x0F:reason=7"}), SessionEnding::Failed);
  ExpectFailureEnding("Failed to download armprg.bin!", true);
  EXPECT_EQ(holdersAtBox, 0);
  EXPECT_EQ(gate.Holders(), 0);
}

// The time a session logs ends at its ending: the PASS box, held open here for longer
// than a second, adds nothing to it.
TEST_F(SessionEndings, TheLoggedTimeEndsBeforeThePassBoxCloses) {
  constexpr uint32_t kBoxOpenMs = 1500;
  std::optional<uint64_t> untilBoxMs;  // from the run's beginning to its PASS box
  m_view.SetMessageBoxHook([this, &untilBoxMs](const std::string& text) {
    if (text.rfind(LoadString(IDS_UPGRADED), 0) != 0) return;
    // On the session thread: the run's own record.
    untilBoxMs = clock::TickMs() - m_engine->Doc().CurrentRunRecord()->startTick;
    clock::SleepExact(kBoxOpenMs);
  });
  ASSERT_EQ(Run({}), SessionEnding::Passed);
  ASSERT_TRUE(untilBoxMs.has_value());
  std::ifstream file(SessionLogPath());
  std::optional<uint64_t> loggedS;
  for (std::string line; std::getline(file, line);) {
    const size_t at = line.find(R"("elapsed_s":)");
    if (line.find(R"("event":"end")") != std::string::npos && at != std::string::npos) {
      loggedS = std::stoull(line.substr(at + 12));
    }
  }
  ASSERT_TRUE(loggedS.has_value());
  // Whole seconds: with the box's time it would be at least one more.
  EXPECT_LE(*loggedS, *untilBoxMs / 1000);
  EXPECT_LE(m_engine->LastOutcome().elapsedMs, *untilBoxMs);
}

// The one value a session's ending gives the programs: what they map to an exit code, a
// note of the backup or a summary row, without reading the document or the status texts.
struct OutcomeCase {
  const char* name;
  std::vector<std::string> simArgs;
  SessionEnding ending;
  bool imagesTouched;  // the tablet needs its NV backup back
  bool backupKept;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcomes : public SessionEndings, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, SayWhatTheSessionDidToTheTabletAndItsBackup) {
  const OutcomeCase& c = GetParam();
  ASSERT_EQ(Run(c.simArgs), c.ending);
  const Outcome outcome = m_engine->LastOutcome();
  EXPECT_EQ(outcome.ending, c.ending);
  EXPECT_EQ(outcome.imagesTouched, c.imagesTouched);
  EXPECT_EQ(outcome.backupPath, GetWorkFolder() + "/NvBackUp.nvm");
  EXPECT_EQ(outcome.backupKept, c.backupKept);
  EXPECT_EQ(outcome.backupKept, BackupSize().has_value());
  EXPECT_EQ(outcome.imei.size(), 15u) << outcome.imei;
  EXPECT_EQ(outcome.unsavedItems, 0);
  EXPECT_TRUE(outcome.passNote.empty()) << outcome.passNote;
  EXPECT_TRUE(outcome.declinedRestore.empty());
  EXPECT_FALSE(outcome.sameTablet);
  EXPECT_GT(outcome.elapsedMs, 0u);
}

// The tablet that has just passed at a station's slot, back after its restart: nothing
// starts, and the outcome says so, so that a program counts no ending of a tablet for it.
TEST_F(SessionEndings, TheLastTabletBackAgainIsNoRunOfItsOwn) {
  std::string asked;
  m_takeTablet = [&asked](const std::string& imei) -> std::optional<int> {
    asked = imei;
    return IDB_PASS;
  };
  ASSERT_EQ(Run({}), SessionEnding::Stopped);
  const Outcome outcome = m_engine->LastOutcome();
  EXPECT_TRUE(outcome.sameTablet);
  EXPECT_EQ(outcome.imei, asked);
  EXPECT_EQ(outcome.imei.size(), 15u) << outcome.imei;
  EXPECT_TRUE(outcome.backupPath.empty()) << outcome.backupPath;
  EXPECT_FALSE(outcome.imagesTouched);
  EXPECT_EQ(m_view.Picture(), IDB_PASS);
  EXPECT_FALSE(BackupSize().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Each, Outcomes,
    ::testing::Values(
        OutcomeCase{"Passed", {}, SessionEnding::Passed, false, false},
        // Refused before the first write: the tablet keeps its NV items.
        OutcomeCase{"BeforeTheWrites", {"--fault", "tablerefused"}, SessionEnding::Failed, false, true},
        OutcomeCase{"InTheWrites", {"--fault", "wrongaddr:block:delta=4"}, SessionEnding::StoppedWriting,
                    true, true},
        // Written, then lost at the reset: only the backup holds the NV items now.
        OutcomeCase{"AfterTheWrites", {"--fault", "noreturn"}, SessionEnding::Failed, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace k4
