// The recovery session against the simulated tablet over its pty: a real session leaves
// the tablet behind, then a second run (a document and a view of its own, as in a new run
// of the program) finds it, takes the logged backup and brings it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/clock.h"
#include "context/reporting.h"
#include "engine/engine.h"
#include "engine/modes.h"
#include "engine/recovery.h"
#include "engine/session_log.h"
#include "engine/write_gate.h"
#include "ports/port_discovery.h"
#include "support/cli_process.h"
#include "support/package_images.h"
#include "support/recording_tones.h"
#include "support/recording_view.h"
#include "support/scoped_home.h"
#include "support/sim_bench.h"

namespace k4::test {
namespace {

constexpr double kScale = 0.02;

std::map<int, std::string> NvItems(const std::string& path) { return SimNvItemsWithoutFlag(path); }

// One run of the program: its own document, view and reporter over the tablet's port.
struct ProgramRun {
  CVeltroUpdateDoc doc;
  RecordingView view;
  Reporter reporter{doc, view};
  RecordingTones tones;
  SessionOptions Options() { return SessionOptions{&tones, nullptr}; }
  // What the watcher does before START: find the port and tell the mode.
  bool Detect() {
    for (int pass = 0; pass < 100; ++pass) {
      const auto port = static_cast<int32_t>(FindDiagPort());
      if (port != 0) {
        doc.m_nPort = port;
        if (doc.m_pPacket->IsOpen()) doc.m_pPacket->Close();
        if (doc.m_pPacket->Open(port) && DetectMode(reporter)) return true;
      }
      clock::Sleep(100);
    }
    return false;
  }
};

class Recovery : public ::testing::Test {
 protected:
  std::string SimState() const { return m_home / "sim"; }
  std::string WorkFolder() const { return m_home / "state/VeltroUpgrade"; }
  void StartSim(const std::vector<std::string>& args = {}) {
    m_sim = std::make_unique<SimProcess>(K4_SIM_BINARY, SimState(), m_home.PortsDir(), args, kScale);
    ASSERT_TRUE(m_sim->WaitAttached());
  }
  // The simulator again after a power cut, in `mode`, with `items` wiped from its NV.
  void RestartSim(const std::string& mode, const std::vector<int>& wiped) {
    m_sim->Terminate();
    std::istringstream in(ReadAll(SimState() + "/nv.txt"));
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      int item = -1;
      std::string flag;
      fields >> item >> flag;
      if (std::find(wiped.begin(), wiped.end(), item) != wiped.end()) {
        line = std::to_string(item) + " " + flag + " " + std::string(256, '0');
      }
      out << line << "\n";
    }
    std::ofstream(SimState() + "/nv.txt", std::ios::trunc) << out.str();
    StartSim({"--mode", mode});
  }
  SessionEnding Upgrade() {
    ProgramRun run;
    if (!run.Detect()) return SessionEnding::Stopped;
    return UpgradeSessionThread(run.reporter, run.Options());
  }
  ::testing::AssertionResult FlashIsThePackage() {
    return FlashEqualsPackage(SimState() + "/flash", SmallPackageDir());
  }

  ScopedHome m_home;
  clock::ScopedTimeScale m_scale{kScale};
  std::unique_ptr<SimProcess> m_sim;
};

struct LeftBehind {
  const char* name;
  const char* fault;       // makes the first session fail
  SessionEnding first;     // how it ends
  const char* simMode;     // where the tablet is afterwards
  RecoveryFrom from;
};

void PrintTo(const LeftBehind& c, std::ostream* os) { *os << c.name; }

class RecoveryFromEachMode : public Recovery, public ::testing::WithParamInterface<LeftBehind> {};

// The first session fails after the switch; the tablet loses power and its file system
// (items 22 and 23 wiped); the recovery writes the images again and restores the items
// from the offered backup, which then goes.
TEST_P(RecoveryFromEachMode, BringsTheTabletBackWithItsOwnNvItems) {
  const LeftBehind& c = GetParam();
  StartSim({"--fault", c.fault});
  const auto before = NvItems(SimState() + "/nv.txt");
  ASSERT_EQ(Upgrade(), c.first);

  RestartSim(c.simMode, {22, 23});
  ASSERT_NE(NvItems(SimState() + "/nv.txt"), before);

  SessionLog log(SessionLogPath());
  const auto offer = FindBackupOffer(log);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->path, WorkFolder() + "/NvBackUp.nvm");
  EXPECT_EQ(offer->imei, "356938035643809");

  ProgramRun run;
  ASSERT_TRUE(run.Detect());
  ASSERT_EQ(RecoveryStartOf(run.doc), c.from);
  const RecoveryPlan plan{c.from, offer->path, offer->imei, AfterRestore::DeleteFile, offer->session,
                          offer->bytes, offer->esn, offer->serial};
  ASSERT_EQ(RecoverySessionThread(run.reporter, run.Options(), plan), SessionEnding::Passed)
      << run.view.StatusLine();
  EXPECT_TRUE(IsSucceedText(run.view.StatusLine())) << run.view.StatusLine();
  EXPECT_TRUE(FlashIsThePackage());
  EXPECT_EQ(NvItems(SimState() + "/nv.txt"), before);
  EXPECT_FALSE(std::filesystem::exists(offer->path));
  EXPECT_FALSE(FindBackupOffer(log));
}

INSTANTIATE_TEST_SUITE_P(
    Each, RecoveryFromEachMode,
    ::testing::Values(LeftBehind{"Programmer", "wrongaddr:block:delta=4", SessionEnding::StoppedWriting,
                                 "stream", RecoveryFrom::Programmer},
                      LeftBehind{"DownloadMode", "nak:0x0F:reason=7", SessionEnding::Failed,
                                 "dload", RecoveryFrom::DownloadMode}),
    [](const auto& info) { return std::string(info.param.name); });

// A recovery's label question (the tablet's IMEI wiped by the images, its ESN invalid)
// opens after the reset: its place at a station's write gate is given back before it,
// so that no other tablet waits on the operator.
TEST_F(Recovery, TheWritePlaceIsGivenBackBeforeTheLabelQuestion) {
  StartSim({"--fault", "nak:0x0F:reason=7"});
  const auto before = NvItems(SimState() + "/nv.txt");
  ASSERT_EQ(Upgrade(), SessionEnding::Failed);
  RestartSim("dload", {});
  ASSERT_EQ(m_sim->Control("fault invalidesn"), "ok");
  const auto offer = FindBackupOffer(SessionLog(SessionLogPath()));
  ASSERT_TRUE(offer);

  WriteGate gate(1);
  std::optional<int> holdersAtQuestion;
  ProgramRun run;
  run.view.SetTypedAnswerHook([&](const std::string&) -> std::optional<std::string> {
    holdersAtQuestion = gate.Holders();
    return offer->imei;
  });
  ASSERT_TRUE(run.Detect());
  SessionOptions options = run.Options();
  options.writeGate = &gate;
  const RecoveryPlan plan = OfferedPlan(RecoveryFrom::DownloadMode, *offer);
  ASSERT_EQ(RecoverySessionThread(run.reporter, options, plan), SessionEnding::Passed)
      << run.view.StatusLine();
  EXPECT_EQ(holdersAtQuestion, 0);
  EXPECT_EQ(NvItems(SimState() + "/nv.txt"), before);
}

// START in a new run of the program on the tablet that a session left in download mode:
// the question with the backup's time and IMEI; No leaves START's refusal (nothing
// starts), Yes runs the recovery with START's bookkeeping to PASS.
TEST_F(Recovery, StartAsksAboutTheLoggedBackupAndYesRecovers) {
  StartSim({"--fault", "nak:0x0F:reason=7"});
  ASSERT_EQ(Upgrade(), SessionEnding::Failed);
  RestartSim("dload", {});
  const auto offer = FindBackupOffer(SessionLog(SessionLogPath()));
  ASSERT_TRUE(offer);

  RecordingView view;
  RecordingTones tones;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<SessionEnding> ending;
  EngineOptions options;
  options.session = [](Reporter&) { return SessionEnding::Stopped; };  // never runs here
  options.recovery = [&tones](Reporter& r, const RecoveryPlan& plan) {
    return RecoverySessionThread(r, SessionOptions{&tones, nullptr}, plan);
  };
  options.onSessionEnd = [&](SessionEnding e) {
    std::lock_guard lock(mutex);
    ending = e;
    ended.notify_all();
  };
  Engine engine(view, std::move(options));
  engine.StartWatcher();
  ASSERT_TRUE(WaitUntil([&] { return view.StartEnabled(); }));

  view.SetAnswer(false);
  EXPECT_EQ(engine.OnStartButton(), StartResult::NotRecovered);
  const std::string question =
      "The tablet is in download mode: its last upgrade did not finish. Write the images again "
      "and restore the NV items saved at " +
      OfferTimeText(offer->start) + " for the IMEI 356938035643809? Compare this IMEI with the "
      "label on the tablet.";
  // The watcher goes on writing to the view: the question is looked for, not taken as last.
  const auto log = view.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "AskQuestion(" + question + "|Norla_K4 Upgrade Tool|0)"), 1)
      << "asked once, answered No";
  EXPECT_FALSE(engine.IsBusy());
  EXPECT_TRUE(view.StartEnabled());
  EXPECT_TRUE(view.MessageBoxes().empty());

  view.SetAnswer(true);
  EXPECT_EQ(engine.OnStartButton(), StartResult::Started);
  EXPECT_TRUE(engine.IsBusy());
  EXPECT_FALSE(view.StartEnabled());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::minutes(5), [&] { return ending.has_value(); }));
  }
  EXPECT_EQ(*ending, SessionEnding::Passed) << view.StatusLine();
  EXPECT_TRUE(FlashIsThePackage());
  EXPECT_FALSE(std::filesystem::exists(offer->path));
  engine.Shutdown();
  EXPECT_TRUE(engine.WaitForWorkers(60000));
}

// The watcher saw the programmer; the tablet fell back to its boot ROM before the
// recovery greeted it. The greeting fails, the DLOAD no-operation answers: the recovery
// uploads its own programmer before any go, and brings the tablet back.
TEST_F(Recovery, AProgrammerFallenBackToTheBootRomGetsNoGoBeforeAnUpload) {
  StartSim({"--mode", "stream"});
  ProgramRun run;
  ASSERT_TRUE(run.Detect());
  ASSERT_EQ(RecoveryStartOf(run.doc), RecoveryFrom::Programmer);
  m_sim->Terminate();
  StartSim({"--mode", "dload"});
  ASSERT_TRUE(m_sim->TraceOn());

  const RecoveryPlan imagesOnly{RecoveryFrom::Programmer, "", "", AfterRestore::KeepFile, "", {}, {}, {}};
  EXPECT_EQ(RecoverySessionThread(run.reporter, run.Options(), imagesOnly), SessionEnding::Passed)
      << run.view.StatusLine();
  const auto traced = m_sim->TraceOff();
  ASSERT_TRUE(traced);
  const std::vector<std::string>& requests = *traced;
  const auto go = std::find(requests.begin(), requests.end(), "dload 0x05");
  const auto write = std::find(requests.begin(), requests.end(), "dload 0x0F");
  ASSERT_NE(go, requests.end());
  EXPECT_LT(write, go) << "a go before any upload";
  EXPECT_TRUE(FlashIsThePackage());
}

// The operator was asked about one mode; once the watcher has stopped the tablet is in
// another: nothing is sent, the run is not busy, no pause level stays.
TEST_F(Recovery, ATabletInAnotherModeThanAskedGetsNothing) {
  StartSim();
  ProgramRun run;
  ASSERT_TRUE(run.Detect());
  ASSERT_TRUE(m_sim->TraceOn());
  run.doc.m_bBusy = 1;
  run.reporter.HoldForStart();
  const RecoveryPlan asked{RecoveryFrom::DownloadMode, "", "", AfterRestore::KeepFile, "", {}, {}, {}};
  EXPECT_EQ(RecoverySessionThread(run.reporter, run.Options(), asked), SessionEnding::Stopped);
  EXPECT_EQ(run.view.StatusLine(),
            "The recovery did not start: the tablet is in normal mode now, not in download mode.");
  EXPECT_EQ(run.doc.m_bBusy.load(), 0);
  EXPECT_EQ(run.reporter.PauseLevel(), 0);
  EXPECT_EQ(m_sim->TraceOff(), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_FALSE(FindBackupOffer(SessionLog(SessionLogPath())));
}

// A recovery that cannot start (no port) disables START first, as START does.
TEST(RecoveryStart, ARefusedStartDisablesStart) {
  RecordingView view;
  EngineOptions options;
  options.recovery = [](Reporter&, const RecoveryPlan&) { return SessionEnding::Passed; };
  Engine engine(view, std::move(options));
  engine.Report().EnableStart(true);
  ASSERT_TRUE(view.StartEnabled());
  EXPECT_EQ(engine.StartRecovery(RecoveryPlan{}), StartResult::NotStarted);
  EXPECT_FALSE(view.StartEnabled());
  EXPECT_FALSE(engine.IsBusy());
}

}  // namespace
}  // namespace k4::test
