// k4-upgrade-cli --station against two k4-sim tablets at two USB locations: each session
// on its own tablet, with its own NV items and its own ending.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "cli/options.h"
#include "context/string_table.h"
#include "engine/session_log.h"
#include "support/cli_process.h"
#include "support/nv_fixture.h"
#include "support/package_images.h"

namespace k4::test {
namespace {

constexpr int kStationMs = 300000;  // an upper bound for the run, never a pace
constexpr const char* kThirdImei = "352099001761481";

// Another tablet (its own IMEI), its state in sim2, started with `args`.
std::unique_ptr<SimProcess> StartOtherTablet(CliWorld& world, const std::vector<std::string>& args) {
  std::filesystem::create_directories(world.Path("sim2"));
  std::ofstream(world.Path("sim2/identity.txt")) << "imei=" << kOtherImei << "\n";
  return world.StartOtherSim("sim2", args);
}

struct Bench {
  CliWorld world;
  std::unique_ptr<SimProcess> right;
  std::map<int, std::string> leftNv, rightNv;

  // The tablet at 1-1.2 (named "left" by the settings) with `leftArgs`; the one at 1-1.3
  // is another tablet (its own IMEI) with `rightArgs`.
  Bench(std::vector<std::string> leftArgs, std::vector<std::string> rightArgs) {
    world.WriteSettings("slot=left 1-1.2");
    leftArgs.insert(leftArgs.begin(), {"--location", "1-1.2"});
    world.StartSim(leftArgs);
    rightArgs.insert(rightArgs.begin(), {"--location", "1-1.3"});
    right = StartOtherTablet(world, rightArgs);
    leftNv = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
    rightNv = SimNvItemsWithoutFlag(world.Path("sim2/nv.txt"));
  }
};

// Lines of the plain output that start with a slot's prefix.
bool SlotSaid(const std::string& out, const std::string& slot, const std::string& text) {
  return Contains(out, "[" + slot + "] " + text);
}

// How many times `text` is in `out`.
size_t Occurrences(const std::string& out, const std::string& text) {
  size_t count = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
  return count;
}

// The summary's row of `slot` (its first) reads: slot, IMEI (unless empty), ending, time,
// NV backup.
void ExpectSummaryRow(const std::string& out, const std::string& slot, const std::string& imei,
                      const std::string& ending, const std::string& backup) {
  const size_t header = out.find("Slot   IMEI");
  ASSERT_NE(header, std::string::npos) << out;
  const size_t at = out.find("\n" + slot + " ", header);
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream row(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
  std::vector<std::string> cells;
  for (std::string cell; row >> cell;) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 5u) << out;
  if (!imei.empty()) {
    EXPECT_EQ(cells[1], imei) << out;
  }
  EXPECT_EQ(cells[2], ending) << out;
  EXPECT_EQ(cells[4], backup) << out;
}

TEST(CliStation, TwoTabletsEachPassWithTheirOwnNvItems) {
  // The left tablet's port comes back under another number after the switch.
  Bench bench({"--fault", "renumber"}, {});
  ASSERT_NE(bench.leftNv, bench.rightNv) << "the two tablets must differ to tell them apart";
  const auto r = bench.world.Run({"--no", "--station", "--count", "2"}, kStationMs);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;

  for (const auto& [slot, imei, other] :
       {std::tuple{"left", kSimImei, kOtherImei}, std::tuple{"1-1.3", kOtherImei, kSimImei}}) {
    EXPECT_TRUE(SlotSaid(r.out, slot, "Ready! Please click START button to start.")) << r.out;
    EXPECT_TRUE(SlotSaid(r.out, slot, "Succeed!")) << r.out;
    // Each slot names its own tablet, once.
    EXPECT_EQ(Occurrences(r.out, "[" + std::string(slot) + "] IMEI: "), 1u) << r.out;
    EXPECT_TRUE(SlotSaid(r.out, slot, std::string("IMEI: ") + imei)) << r.out;
    EXPECT_FALSE(SlotSaid(r.out, slot, std::string("IMEI: ") + other)) << r.out;
    ExpectSummaryRow(r.out, slot, imei, "passed", "-");
  }
  EXPECT_TRUE(FlashEqualsPackage(bench.world.SimState() + "/flash", SmallPackageDir()));
  EXPECT_TRUE(FlashEqualsPackage(bench.world.Path("sim2/flash"), SmallPackageDir()));
  EXPECT_EQ(SimNvItemsWithoutFlag(bench.world.SimState() + "/nv.txt"), bench.leftNv);
  EXPECT_EQ(SimNvItemsWithoutFlag(bench.world.Path("sim2/nv.txt")), bench.rightNv);

  // The log names each session's slot and location, under ids of their own.
  const auto sessions = SessionLog(bench.world.Path("state/") + std::string(kSessionLogName)).Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0].record.session, sessions[1].record.session);
  for (const LoggedSession& s : sessions) {
    EXPECT_EQ(s.ending, kLogPassed) << s.record.session;
    EXPECT_EQ(s.record.location, s.record.slot == "left" ? "1-1.2" : "1-1.3");
    EXPECT_EQ(s.record.imei, s.record.slot == "left" ? "356938035643809" : kOtherImei);
    EXPECT_EQ(s.record.backup,
              bench.world.WorkFolder() + "/" + s.record.location + "/NvBackUp.nvm");
    EXPECT_TRUE(s.record.session.ends_with("-" + s.record.location)) << s.record.session;
    // Each tablet's ESN and USB serial, as its port announced it, beside its IMEI.
    const SimIdentity identity =
        ReadSimIdentity(s.record.slot == "left" ? bench.world.SimState() : bench.world.Path("sim2"));
    ASSERT_TRUE(identity.esn);
    EXPECT_EQ(s.record.esn, identity.esn);
    EXPECT_FALSE(identity.serial.empty());
    EXPECT_EQ(s.record.serial, identity.serial);
  }
  EXPECT_NE(sessions[0].record.esn, sessions[1].record.esn);
  EXPECT_TRUE(Contains(r.out, "Slot   IMEI")) << r.out;
}

TEST(CliStation, AFaultOnOneTabletEndsOnlyItsSession) {
  // The left tablet's boot ROM refuses the programmer's upload.
  Bench bench({"--fault", "nak:0x0F:reason=7"}, {});
  const auto r = bench.world.Run({"--no", "--station", "--count", "2"}, kStationMs);
  EXPECT_EQ(r.code, cli::kExitFailed) << r.out << r.err;
  EXPECT_TRUE(SlotSaid(r.out, "left", "Failed to download armprg.bin!")) << r.out;
  EXPECT_TRUE(SlotSaid(r.out, "1-1.3", "Succeed!")) << r.out;
  EXPECT_TRUE(FlashEqualsPackage(bench.world.Path("sim2/flash"), SmallPackageDir()));
  EXPECT_EQ(SimNvItemsWithoutFlag(bench.world.Path("sim2/nv.txt")), bench.rightNv);
  // The failed tablet's backup stays in its slot's folder and the summary names it.
  // Its folder is named by the slot's USB location, not by its shown name.
  const std::string backup = bench.world.WorkFolder() + "/1-1.2/NvBackUp.nvm";
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_TRUE(Contains(r.out, backup)) << r.out;
  ExpectSummaryRow(r.out, "left", kSimImei, "failed", backup);
}

// A session that ends after its backup but before its log line (the log cannot take it)
// still names its tablet and its backup in its summary row.
TEST(CliStation, ASessionWithoutItsLogLineNamesItsTabletAndBackup) {
  CliWorld world;
  world.StartSim({"--location", "1-1.2"});
  std::filesystem::create_directories(world.Path("state/") + std::string(kSessionLogName));
  const auto r = world.Run({"--no", "--station", "--count", "1"}, kStationMs);
  EXPECT_EQ(r.code, cli::kExitFailed) << r.out << r.err;
  EXPECT_TRUE(SlotSaid(r.out, "1-1.2", "Failed to backup NV Items.")) << r.out;
  const std::string backup = world.WorkFolder() + "/1-1.2/NvBackUp.nvm";
  EXPECT_TRUE(std::filesystem::exists(backup));
  ExpectSummaryRow(r.out, "1-1.2", kSimImei, "failed", backup);
}

// SIGTERM ends the station at once: each tablet cut off in its session has its NV backup
// named, in a line of its slot and in its row.
TEST(CliStation, SigtermNamesEachRunningTabletsBackup) {
  // Both tablets stop answering in the middle of their backups.
  Bench bench({"--fault", "hold:diag:0x26:at=40"}, {"--fault", "hold:diag:0x26:at=40"});
  auto cli = bench.world.Start({"--no", "--station"});
  for (SimProcess* sim : {&bench.world.Sim(), bench.right.get()}) {
    ASSERT_TRUE(sim->WaitFor("note holding before request diag 0x26", kStationMs)) << cli->Out();
  }
  cli->Signal(SIGTERM);
  ASSERT_EQ(cli->Wait(60000), cli::kExitInterrupted) << cli->Out() << cli->Err();
  for (const auto& [slot, location, imei] :
       {std::tuple{"left", "1-1.2", kSimImei}, std::tuple{"1-1.3", "1-1.3", kOtherImei}}) {
    SCOPED_TRACE(slot);
    const std::string backup = bench.world.WorkFolder() + "/" + location + "/NvBackUp.nvm";
    EXPECT_TRUE(std::filesystem::exists(backup));
    EXPECT_TRUE(SlotSaid(cli->Out(), slot, "NV backup: " + backup)) << cli->Out();
    // The IMEI read at START names the tablet cut off.
    ExpectSummaryRow(cli->Out(), slot, imei, "running", backup);
  }
}

// SIGHUP (the terminal closed) cuts no running session: both tablets, held in their
// backups when it comes, run on to their endings and nothing new is taken; the failed
// tablet's row names its IMEI and its backup.
TEST(CliStation, SighupLetsTheRunningSessionsEnd) {
  // The left tablet's boot ROM then refuses the programmer's upload.
  Bench bench({"--fault", "hold:diag:0x26:at=40", "--fault", "nak:0x0F:reason=7"},
              {"--fault", "hold:diag:0x26:at=40"});
  auto cli = bench.world.Start({"--no", "--station"});
  for (SimProcess* sim : {&bench.world.Sim(), bench.right.get()}) {
    ASSERT_TRUE(sim->WaitFor("note holding before request diag 0x26", kStationMs)) << cli->Out();
  }
  cli->Signal(SIGHUP);
  ASSERT_TRUE(cli->WaitForOutput("No new tablet is taken; the running sessions end first.", 60000))
      << cli->Out() << cli->Err();
  for (SimProcess* sim : {&bench.world.Sim(), bench.right.get()}) {
    ASSERT_EQ(sim->Control("release"), "ok");
  }
  ASSERT_EQ(cli->Wait(kStationMs), cli::kExitInterrupted) << cli->Out() << cli->Err();
  EXPECT_TRUE(SlotSaid(cli->Out(), "left", "Failed to download armprg.bin!")) << cli->Out();
  EXPECT_TRUE(SlotSaid(cli->Out(), "1-1.3", "Succeed!")) << cli->Out();
  EXPECT_TRUE(FlashEqualsPackage(bench.world.Path("sim2/flash"), SmallPackageDir()));
  const std::string backup = bench.world.WorkFolder() + "/1-1.2/NvBackUp.nvm";
  EXPECT_TRUE(std::filesystem::exists(backup));
  ExpectSummaryRow(cli->Out(), "left", kSimImei, "failed", backup);
  ExpectSummaryRow(cli->Out(), "1-1.3", kOtherImei, "passed", "-");
}

// Ctrl+C (no terminal: no question) takes no new tablet and lets the running session end:
// the second tablet, attached after it, is never started. In JSON each object of a slot
// names its tablet; the program's own do not.
TEST(CliStation, CtrlCLetsTheRunningSessionEndAndTakesNoNewTablet) {
  CliWorld world;
  world.StartSim({"--location", "1-1.2"});
  auto cli = world.Start({"--no", "--station", "--json"});
  ASSERT_TRUE(cli->WaitForOutput(
      R"({"tablet":"1-1.2","event":"status","text":"Backing up NV Items..."})", 60000))
      << cli->Out() << cli->Err();
  cli->Signal(SIGINT);
  ASSERT_TRUE(cli->WaitForOutput(
      R"({"event":"note","text":"No new tablet is taken; the running sessions end first."})",
      60000))
      << cli->Out();
  auto second = world.StartOtherSim("sim2", {"--location", "1-1.3"});
  ASSERT_TRUE(second->TraceOn());
  EXPECT_EQ(cli->Wait(kStationMs), cli::kExitInterrupted) << cli->Out() << cli->Err();
  EXPECT_TRUE(Contains(cli->Out(), R"({"tablet":"1-1.2","event":"status","text":"Succeed!)"))
      << cli->Out();
  EXPECT_EQ(Occurrences(cli->Out(), R"("event":"imei")"), 1u) << cli->Out();
  EXPECT_TRUE(Contains(cli->Out(), std::string(R"({"tablet":"1-1.2","event":"imei","imei":")") +
                                       kSimImei + "\"}"))
      << cli->Out();
  EXPECT_TRUE(Contains(cli->Out(), R"({"event":"finish","ending":"interrupted","code":6})"))
      << cli->Out();
  EXPECT_TRUE(FlashEqualsPackage(world.SimState() + "/flash", SmallPackageDir()));
  const auto requests = second->TraceOff();
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty()) << "the tablet attached after Ctrl+C got " << requests->front();
}

// Slot names that read alike are refused before any tablet hears a word: exit 78, the
// message naming the lines.
TEST(CliStation, SlotNamesThatReadAlikeStopBeforeAnything) {
  CliWorld world;
  world.WriteSettings("slot=left 1-1.2\nslot=left 1-1.3");
  world.StartSim({"--location", "1-1.2"});
  ASSERT_TRUE(world.Sim().TraceOn());
  const auto r = world.Run({"--no", "--station", "--count", "1"}, kStationMs);
  EXPECT_EQ(r.code, cli::kExitConfig) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "settings: lines 1 and 2: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "\"left\"")) << r.err;
  const auto requests = world.Sim().TraceOff();
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty()) << "the tablet got " << requests->front();
}

// The summary's rows of `slot` (the lines after its header that start with the slot).
int SummaryRows(const std::string& out, const std::string& slot) {
  const size_t header = out.find("Slot   IMEI");
  if (header == std::string::npos) return 0;
  int rows = 0;
  for (size_t at = out.find('\n', header); at != std::string::npos; at = out.find('\n', at + 1)) {
    if (out.compare(at + 1, slot.size() + 1, slot + " ") == 0) ++rows;
  }
  return rows;
}

// The tablet at 1-1.2 left in download mode by a one-tablet session that failed at the
// programmer's upload; its NV items as they were before.
std::map<int, std::string> LeaveLeftTabletInDownloadMode(CliWorld& world) {
  world.StartSim({"--location", "1-1.2", "--fault", "nak:0x0F:reason=7"});
  auto nv = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
  const auto first = world.Run({"--no"}, kStationMs);
  EXPECT_EQ(first.code, cli::kExitFailed) << first.out << first.err;
  EXPECT_EQ(world.Sim().Control("clear-faults"), "ok");
  return nv;
}

// A socket takes one tablet after another: the tablet that has just passed, back after its
// restart, is not upgraded again, and a failure leaves its slot watching; the next tablet
// attached there is upgraded. The failed tablet leaves by itself (it never comes back from
// its switch to download mode), so no unplug of the test races the slot's next look.
TEST(CliStation, ASlotTakesOneTabletAfterAnother) {
  const struct {
    const char* name;
    std::vector<std::string> firstTablet;
    const char* firstEnding;  // the station's line once the first tablet is done
    bool unplug;              // the test takes the first tablet away
    int code;
  } cases[] = {
      {"after a pass", {}, "[1-1.2] Nothing started: this tablet has just been upgraded here.",
       true, cli::kExitPassed},
      {"after a failure", {"--fault", "vanish"}, "[1-1.2] State: FAIL", false, cli::kExitFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliWorld world;
    std::vector<std::string> first = {"--location", "1-1.2"};
    first.insert(first.end(), c.firstTablet.begin(), c.firstTablet.end());
    world.StartSim(first);
    auto cli = world.Start({"--no", "--station", "--count", "2"});
    ASSERT_TRUE(cli->WaitForOutput(c.firstEnding, kStationMs)) << cli->Out() << cli->Err();
    if (c.unplug) {
      ASSERT_EQ(world.Sim().Control("unplug"), "ok");
    }
    auto next = StartOtherTablet(world, {"--location", "1-1.2"});
    ASSERT_EQ(cli->Wait(kStationMs), c.code) << cli->Out() << cli->Err();
    EXPECT_EQ(SummaryRows(cli->Out(), "1-1.2"), 2) << cli->Out();
    EXPECT_TRUE(Contains(cli->Out(), std::string("1-1.2  ") + kSimImei)) << cli->Out();
    EXPECT_TRUE(Contains(cli->Out(), std::string("1-1.2  ") + kOtherImei + "  passed")) << cli->Out();
    EXPECT_TRUE(FlashEqualsPackage(world.Path("sim2/flash"), SmallPackageDir()));
  }
}

// A tablet found in download mode gets its slot's recovery offer: --imei answers it with
// one tablet (another IMEI leaves it unanswered: No without a terminal).
TEST(CliStation, ATabletInDownloadModeGetsItsSlotsRecoveryOffer) {
  CliWorld world;
  const auto nvBefore = LeaveLeftTabletInDownloadMode(world);
  const auto refused = world.Run({"--station", "--count", "1", "--imei", kOtherImei}, kStationMs);
  EXPECT_EQ(refused.code, cli::kExitFailed) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.out, "not-recovered")) << refused.out;
  EXPECT_TRUE(Contains(refused.err, "--recover --location 1-1.2")) << refused.err;

  const auto r = world.Run({"--station", "--count", "1", "--imei", kSimImei}, kStationMs);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_TRUE(SlotSaid(r.out, "1-1.2", "Restoring NV Items...")) << r.out;
  // The recovery names the tablet it confirmed, once.
  EXPECT_EQ(Occurrences(r.out, "[1-1.2] IMEI: "), 1u) << r.out;
  EXPECT_TRUE(SlotSaid(r.out, "1-1.2", std::string("IMEI: ") + kSimImei)) << r.out;
  EXPECT_TRUE(FlashEqualsPackage(world.SimState() + "/flash", SmallPackageDir()));
  EXPECT_EQ(SimNvItemsWithoutFlag(world.SimState() + "/nv.txt"), nvBefore);
}

// On a terminal a slot's question names its tablet and waits its turn without holding the
// other tablets: the second tablet passes while the first one's recovery offer is open.
TEST(CliStation, ATerminalQuestionNamesItsTabletAndHoldsNoOther) {
  CliWorld world;
  world.WriteSettings("slot=left 1-1.2");
  const auto leftNv = LeaveLeftTabletInDownloadMode(world);
  auto right = StartOtherTablet(world, {"--location", "1-1.3"});
  const auto rightNv = SimNvItemsWithoutFlag(world.Path("sim2/nv.txt"));

  auto cli = world.Start({"--station", "--count", "2"}, false, /*terminal=*/true);
  const std::string question = "for the IMEI " + std::string(kSimImei) +
                               "? Compare this IMEI with the label on the tablet. [y/N]";
  ASSERT_TRUE(cli->WaitForOutput(question, 60000)) << cli->Out();
  const std::string& out = cli->Out();
  const size_t line = out.find_last_of("\r\n", out.find(question));
  EXPECT_EQ(out.compare(line + 1, 7, "[left] "), 0) << out;
  ASSERT_TRUE(cli->WaitForOutput("[1-1.3] Succeed!", kStationMs)) << cli->Out();
  cli->Type("y\n");
  ASSERT_EQ(cli->Wait(kStationMs), cli::kExitPassed) << cli->Out();
  EXPECT_TRUE(FlashEqualsPackage(world.SimState() + "/flash", SmallPackageDir()));
  EXPECT_TRUE(FlashEqualsPackage(world.Path("sim2/flash"), SmallPackageDir()));
  EXPECT_EQ(SimNvItemsWithoutFlag(world.SimState() + "/nv.txt"), leftNv);
  EXPECT_EQ(SimNvItemsWithoutFlag(world.Path("sim2/nv.txt")), rightNv);
}

// A tablet replaced at its socket while it waits at the write gate (the new one may get
// the old one's port number) is not switched: its session ends before the switch, keeping
// the backup of the tablet that left; the new tablet is read once and never written.
TEST(CliStation, ATabletReplacedAtTheWriteGateIsNotSwitched) {
  CliWorld world;
  world.WriteSettings("writers=1");
  // The left tablet holds the one place: it stops inside a block of system.img.
  world.StartSim({"--location", "1-1.2", "--fault", "hold:block:system.img"});
  const auto leftNv = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
  auto cli = world.Start({"--no", "--station", "--count", "2"});
  ASSERT_TRUE(world.Sim().WaitFor("note holding inside a raw block", kStationMs)) << cli->Out();
  auto right = StartOtherTablet(world, {"--location", "1-1.3"});
  ASSERT_TRUE(cli->WaitForOutput("[1-1.3] Waiting for another tablet's writes to end...", kStationMs))
      << cli->Out() << cli->Err();

  // Another tablet takes the right one's socket.
  right->Terminate();
  right.reset();
  std::filesystem::create_directories(world.Path("sim3"));
  std::ofstream(world.Path("sim3/identity.txt")) << "imei=" << kThirdImei << "\n";
  auto replacement = world.StartOtherSim("sim3", {"--location", "1-1.3"});
  const auto replacementNv = SimNvItemsWithoutFlag(world.Path("sim3/nv.txt"));
  ASSERT_TRUE(replacement->TraceOn());
  ASSERT_EQ(world.Sim().Control("release"), "ok");

  ASSERT_EQ(cli->Wait(kStationMs), cli::kExitFailed) << cli->Out() << cli->Err();
  EXPECT_TRUE(SlotSaid(cli->Out(), "1-1.3",
                       "The tablet changed before the switch to download mode. Nothing was "
                       "written to it."))
      << cli->Out();
  EXPECT_TRUE(SlotSaid(cli->Out(), "1-1.2", "Succeed!")) << cli->Out();
  EXPECT_EQ(SimNvItemsWithoutFlag(world.SimState() + "/nv.txt"), leftNv);

  const auto trace = replacement->TraceOff();
  ASSERT_TRUE(trace);
  EXPECT_EQ(std::count(trace->begin(), trace->end(), "diag 0x26"), 1);
  for (const char* request : {"diag 0x41", "diag 0x27", "diag 0x29", "diag 0x3A"}) {
    EXPECT_EQ(std::count(trace->begin(), trace->end(), request), 0) << request;
  }
  const std::string flash = world.Path("sim3/flash");
  EXPECT_TRUE(!std::filesystem::exists(flash) || std::filesystem::is_empty(flash));
  EXPECT_EQ(SimNvItemsWithoutFlag(world.Path("sim3/nv.txt")), replacementNv);

  // The right tablet's backup stays, named in its row; no offer is logged for it.
  const std::string backup = world.WorkFolder() + "/1-1.3/NvBackUp.nvm";
  EXPECT_TRUE(std::filesystem::exists(backup));
  ExpectSummaryRow(cli->Out(), "1-1.3", kOtherImei, "failed", backup);
  const auto sessions = SessionLog(world.Path("state/") + std::string(kSessionLogName)).Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].record.location, "1-1.2");
}

constexpr const char* kLabelQuestion = "Type or scan the IMEI printed on its label:";

// Two tablets swapped between the sockets while both wait in the manual-reset call: their
// IMEI items are wiped by the images and each answers an ESN that is not the one recorded,
// so neither gets the other's NV items; without an operator to type a label's IMEI, each
// session keeps its backup and says how to recover it.
TEST(CliStation, TabletsSwappedDuringTheManualResetCallGetNoneOfEachOthersItems) {
  CliWorld world;
  world.WriteSettings("slot=left 1-1.2");
  world.StartSim({"--location", "1-1.2", "--fault", "noreturn"});
  auto right = StartOtherTablet(world, {"--location", "1-1.3", "--fault", "noreturn"});
  const auto leftNv = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
  const auto rightNv = SimNvItemsWithoutFlag(world.Path("sim2/nv.txt"));
  auto cli = world.Start({"--no", "--station", "--count", "2"});
  for (const char* slot : {"[left] ", "[1-1.3] "}) {
    ASSERT_TRUE(cli->WaitForOutput(slot + std::string("Please reset your device manually..."),
                                   kStationMs))
        << cli->Out() << cli->Err();
  }
  ASSERT_NE(ReadSimIdentity(world.SimState()).esn, ReadSimIdentity(world.Path("sim2")).esn);
  world.Sim().Terminate();
  right->Terminate();
  auto leftTabletNowRight = world.StartOtherSim("sim", {"--location", "1-1.3"});
  auto rightTabletNowLeft = world.StartOtherSim("sim2", {"--location", "1-1.2"});

  ASSERT_EQ(cli->Wait(kStationMs), cli::kExitFailed) << cli->Out() << cli->Err();
  EXPECT_FALSE(Contains(cli->Out(), "Restoring NV Items...")) << cli->Out();
  const auto leftAfter = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
  const auto rightAfter = SimNvItemsWithoutFlag(world.Path("sim2/nv.txt"));
  EXPECT_NE(leftAfter.count(550) ? leftAfter.at(550) : "", rightNv.at(550));
  EXPECT_NE(rightAfter.count(550) ? rightAfter.at(550) : "", leftNv.at(550));
  for (const auto& [slot, location] : {std::pair{"left", "1-1.2"}, std::pair{"1-1.3", "1-1.3"}}) {
    SCOPED_TRACE(slot);
    const std::string backup = world.WorkFolder() + "/" + location + "/NvBackUp.nvm";
    EXPECT_TRUE(SlotSaid(cli->Out(), slot, "Failed to restore NV items!")) << cli->Out();
    EXPECT_TRUE(Contains(cli->Err(), "[" + std::string(slot) + "] ")) << cli->Err();
    EXPECT_TRUE(Contains(cli->Err(), "The NV backup is kept at " + backup +
                                         "; k4-upgrade-cli --recover restores it"))
        << cli->Err();
    EXPECT_TRUE(std::filesystem::exists(backup));
  }
}

// A tablet whose ESN proves nothing (it answers 0xFFFFFFFF) is confirmed by its label's
// IMEI: given beforehand with --imei to a station of one slot, or typed on the terminal in
// the slot's turn, where an empty line or a wrong one is refused and asked again.
TEST(CliStation, ATabletWithoutAValidEsnIsConfirmedByItsLabel) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "typed" : "--imei");
    CliWorld world;
    world.StartSim({"--location", "1-1.2", "--fault", "invalidesn"});
    const auto nvBefore = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
    std::vector<std::string> args = {"--station", "--count", "1"};
    if (!terminal) args.insert(args.end(), {"--imei", kSimImei});
    auto cli = world.Start(args, false, terminal);
    if (terminal) {
      // The question names the slot.
      ASSERT_TRUE(cli->WaitForOutput("[1-1.2] " + std::string(LoadString(IDS_APP_TITLE)) +
                                         ": This tablet cannot prove",
                                     kStationMs))
          << cli->Out();
      ASSERT_TRUE(cli->WaitForOutput(kLabelQuestion, kStationMs)) << cli->Out();
      // A stray Enter is one try; a wrong IMEI another, refused.
      size_t asked = cli->Out().size();
      cli->Type("\n");
      ASSERT_TRUE(cli->WaitForOutput(kLabelQuestion, kStationMs, asked)) << cli->Out();
      asked = cli->Out().size();
      cli->Type(std::string(kOtherImei) + "\n");
      ASSERT_TRUE(cli->WaitForOutput(std::string(kOtherImei) + " is not the IMEI of this NV backup. " +
                                         "This tablet cannot prove",
                                     kStationMs, asked))
          << cli->Out();
      cli->Type(std::string(kSimImei) + "\n");
    }
    ASSERT_EQ(cli->Wait(kStationMs), cli::kExitPassed) << cli->Out() << cli->Err();
    EXPECT_TRUE(FlashEqualsPackage(world.SimState() + "/flash", SmallPackageDir()));
    EXPECT_EQ(SimNvItemsWithoutFlag(world.SimState() + "/nv.txt"), nvBefore);
  }
}

}  // namespace
}  // namespace k4::test
