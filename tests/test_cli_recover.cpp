// k4-upgrade-cli --recover against k4-sim: a session leaves the tablet behind, a second
// run of the program brings it back; and what the program refuses before it sends
// anything.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/sha256.h"
#include "cli/options.h"
#include "engine/session_log.h"
#include "support/changed_backup.h"
#include "support/cli_process.h"
#include "support/nv_fixture.h"
#include "support/package_images.h"

namespace k4::test {
namespace {

std::map<int, std::string> NvItems(CliWorld& world) {
  return SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
}

// A first session that the tablet does not survive: stopped during the image writes.
// With `keepNv` the tablet's flash leaves its NV items as they are; `nvBefore`, when
// given, receives the items as they were before the session.
void LeaveTabletBehind(CliWorld& world, const char* fault, bool keepNv = false,
                       std::map<int, std::string>* nvBefore = nullptr) {
  std::vector<std::string> args = {"--fault", fault};
  if (keepNv) args.push_back("--keep-nv");
  world.StartSim(args);
  if (nvBefore != nullptr) *nvBefore = NvItems(world);
  const auto first = world.Run({"--no"}, 300000);
  ASSERT_TRUE(first.code == cli::kExitSilentStop || first.code == cli::kExitFailed)
      << first.out << first.err;
  ASSERT_EQ(world.Sim().Control("clear-faults"), "ok");
}

TEST(CliRecover, AfterAStopDuringTheWritesTheLoggedBackupComesBack) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "wrongaddr:block:delta=4"));
  const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
  ASSERT_TRUE(std::filesystem::exists(backup));
  const auto nvBefore = NvItems(world);

  const auto r = world.Run({"--recover", "--imei", kSimImei}, 300000);
  std::printf("%s%s", r.out.c_str(), r.err.c_str());  // the transcript of a recovery
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "NV backup saved at ")) << r.out;
  EXPECT_TRUE(Contains(r.out, backup + ", IMEI " + kSimImei)) << r.out;
  const auto lines = StatusLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(IsSucceedText(lines.back())) << r.out;
  EXPECT_FALSE(Contains(r.out, "Backing up NV Items...")) << "no backup of a tablet in programmer mode";
  EXPECT_TRUE(Contains(r.out, "Restoring NV Items..."));
  EXPECT_FALSE(std::filesystem::exists(backup)) << "the offered backup goes after PASS";
  EXPECT_EQ(NvItems(world), nvBefore);
}

// Each case: a world with one logged session whose backup holds the simulator's IMEI and
// the tablet attached in normal mode, then a command line that must end before anything
// is sent: the tablet's trace shows no request.
TEST(CliRecover, RefusedBeforeAnythingIsSent) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool logged;  // a session that left the tablet behind is logged
    int code;
    const char* says;
    const char* loggedAt = "";  // the USB location in the logged switch line
  } cases[] = {
      {"yes never confirms", {"--recover", "--yes"}, true, cli::kExitUsage, "--imei"},
      {"another IMEI", {"--recover", "--imei", kOtherImei}, true, cli::kExitUsage, kOtherImei},
      {"short IMEI", {"--recover", "--imei", "35693803564380"}, true, cli::kExitUsage, "15 digits"},
      {"imei without recover", {"--imei", kSimImei}, true, cli::kExitUsage, "--recover"},
      {"images only and a file", {"--recover", "--images-only", "--nv", "x"}, true,
       cli::kExitUsage, "excludes"},
      {"images only without a terminal", {"--recover", "--images-only"}, true, cli::kExitUsage,
       "--yes"},
      {"named file without IMEI", {"--recover", "--imei", kSimImei, "--nv", "empty.nvm"}, true,
       cli::kExitUsage, "holds no IMEI record"},
      {"nothing logged", {"--recover", "--imei", kSimImei}, false, cli::kExitFailed, "--nv FILE"},
      {"logged at another location", {"--recover", "--imei", kSimImei, "--location", "1-1.3"},
       true, cli::kExitFailed, "--nv FILE", "1-1.2"},
  };
  for (const auto& c : cases) {
    CliWorld world;
    std::filesystem::create_directories(world.WorkFolder());
    std::ofstream(world.Path("empty.nvm")) << "";
    if (c.logged) {
      const std::string bytes = BackupFileBytes(kSimImei);
      const std::string path = world.WorkFolder() + "/NvBackUp.nvm";
      std::ofstream(path, std::ios::binary) << bytes;
      SessionLog log(world.Path("state/") + std::string(kSessionLogName));
      ASSERT_TRUE(log.AppendSwitch(SwitchRecord{
          "s1", 1700000000, "COM101", "", kSimImei, path,
          Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}), "",
          c.loggedAt, {}, {}}));
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "empty.nvm") a = world.Path("empty.nvm");
    }
    world.StartSim();
    ASSERT_TRUE(world.Sim().TraceOn()) << c.name;
    const auto r = world.Run(args, 30000);
    const auto requests = world.Sim().TraceOff();
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << c.name << ": " << r.err;
    EXPECT_FALSE(Contains(r.out, "Ready!")) << c.name;
    ASSERT_TRUE(requests) << c.name;
    EXPECT_TRUE(requests->empty()) << c.name << ": " << requests->size() << " requests, the first "
                                   << requests->front();
  }
}

// The restore reads the tablet's IMEI first: another tablet's is refused with nothing
// restored and the backup kept.
TEST(CliRecover, ATabletWithAnotherReadableImeiGetsNothing) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "nak:0x0F:reason=7", /*keepNv=*/true));
  // The tablet reads its identity when it starts in normal mode, after the recovery's reset.
  std::ofstream(world.SimState() + "/identity.txt", std::ios::app) << "imei=" << kOtherImei << "\n";
  const auto nvBefore = NvItems(world);

  const auto r = world.Run({"--recover", "--imei", kSimImei}, 300000);
  EXPECT_EQ(r.code, cli::kExitFailed) << r.out << r.err;
  EXPECT_EQ(NvItems(world), nvBefore);
  const auto lines = StatusLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The NV backup belongs to another tablet.");
  EXPECT_FALSE(Contains(r.out, "Restoring NV Items...")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
}

TEST(CliRecover, ImagesOnlyLeavesTheNvItemsAndTheBackupAlone) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "nak:0x0F:reason=7", /*keepNv=*/true));
  const auto nvBefore = NvItems(world);

  const auto r = world.Run({"--recover", "--images-only", "--yes"}, 300000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_FALSE(Contains(r.out, "Restoring NV Items...")) << r.out;
  EXPECT_EQ(NvItems(world), nvBefore);
  EXPECT_TRUE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
}

// On a terminal the question comes once the tablet is found, and --yes does not answer
// it: No ends without a request to the tablet beyond the watcher's, Yes recovers.
TEST(CliRecover, TheTerminalQuestionDecides) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "nak:0x0F:reason=7"));
  const std::string question =
      "for the IMEI " + std::string(kSimImei) +
      "? Compare this IMEI with the label on the tablet. [y/N]";
  {
    auto cli = world.Start({"--recover", "--yes"}, false, /*terminal=*/true);
    ASSERT_TRUE(cli->WaitForOutput(question, 60000)) << cli->Out();
    cli->Type("n\n");
    EXPECT_EQ(cli->Wait(30000), cli::kExitStopped) << cli->Out();
    EXPECT_FALSE(Contains(cli->Out(), "Releasing files...")) << cli->Out();
  }
  auto cli = world.Start({"--recover"}, false, /*terminal=*/true);
  ASSERT_TRUE(cli->WaitForOutput(question, 60000)) << cli->Out();
  cli->Type("y\n");
  EXPECT_EQ(cli->Wait(300000), cli::kExitPassed) << cli->Out();
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
}

// A session that fails at the restore leaves the tablet in normal mode, its NV items
// wiped by the images; once its IMEI item reads as zeros, --recover restores the logged
// backup and closes (no images).
TEST(CliRecover, NormalModeWithItsNvItemsWipedGetsThemBack) {
  CliWorld world;
  std::map<int, std::string> nvBefore;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "drop:diag:0x29", false, &nvBefore));  // offline never answers
  ASSERT_EQ(world.Sim().Control("fault zeroimei"), "ok");
  ASSERT_NE(NvItems(world), nvBefore) << "the images wiped them";

  const auto r = world.Run({"--recover", "--imei", kSimImei}, 300000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_FALSE(Contains(r.out, "Releasing files...")) << "no images for a tablet in normal mode";
  EXPECT_TRUE(Contains(r.out, "Restoring NV Items...")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
  EXPECT_EQ(NvItems(world), nvBefore);
}

// The file that --recover restores from, as its note names it ("" when none is named).
std::string OfferedFile(const std::string& out) {
  const std::string lead = "NV backup";
  const size_t at = out.find(lead);
  if (at == std::string::npos) return "";
  const size_t from = out.find(": ", at) + 2;
  return out.substr(from, out.find(", IMEI ", from) - from);
}

// Two sessions fail after the switch; the second one's backup pass moves the first
// one's kept backup aside. The newer backup is offered; once its bytes have changed, the
// older one is, under its new name, and brings the tablet back.
TEST(CliRecover, NewestIntactBackupIsOfferedUnderItsCurrentName) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "wrongaddr:block:delta=4"));
  const std::string newer = world.WorkFolder() + "/NvBackUp.nvm";
  const std::string firstBytes = ReadAll(newer);
  ASSERT_FALSE(firstBytes.empty());
  // Reset by hand, the tablet starts in normal mode again and fails a second session.
  ASSERT_EQ(world.Sim().Control("manual-reset"), "ok");
  ASSERT_TRUE(world.Sim().WaitAttached());
  ASSERT_EQ(world.Sim().Control("fault wrongaddr:block:delta=4"), "ok");
  const auto second = world.Run({"--no"}, 300000);
  ASSERT_EQ(second.code, cli::kExitSilentStop) << second.out << second.err;
  ASSERT_EQ(world.Sim().Control("clear-faults"), "ok");
  std::vector<std::string> dated;
  for (const auto& entry : std::filesystem::directory_iterator(world.WorkFolder())) {
    const std::string name = entry.path().filename();
    if (name.starts_with("NvBackUp-") && name.ends_with(".nvm")) dated.push_back(entry.path());
  }
  ASSERT_EQ(dated.size(), 1u);
  const std::string older = dated.front();
  EXPECT_EQ(ReadAll(older), firstBytes) << "the first session's backup, moved aside";

  // Another IMEI on the command line ends before anything is sent, after the offer.
  auto r = world.Run({"--recover", "--imei", kOtherImei}, 30000);
  EXPECT_EQ(r.code, cli::kExitUsage) << r.err;
  EXPECT_EQ(OfferedFile(r.out), newer) << r.out;

  std::string bytes = ReadAll(newer);
  bytes[bytes.size() / 2] ^= 0x01;
  std::ofstream(newer, std::ios::binary | std::ios::trunc) << bytes;
  r = world.Run({"--recover", "--imei", kOtherImei}, 30000);
  EXPECT_EQ(r.code, cli::kExitUsage) << r.err;
  EXPECT_EQ(OfferedFile(r.out), older) << r.out;

  r = world.Run({"--recover", "--imei", kSimImei}, 300000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_EQ(OfferedFile(r.out), older);
  EXPECT_FALSE(std::filesystem::exists(older)) << "the offered backup goes after PASS";
  EXPECT_EQ(ReadAll(newer), bytes) << "a file that was not offered is left as it is";
}

// A recovery whose restore fails keeps the offered backup, which stays on offer; a file
// that the operator names is restored from and never deleted.
TEST(CliRecover, FailedRestoreKeepsTheBackupAndANamedFileIsNeverDeleted) {
  CliWorld world;
  // The last recovery meets a readable IMEI after the first recovery's images.
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "wrongaddr:block:delta=4", /*keepNv=*/true));
  const std::string offered = world.WorkFolder() + "/NvBackUp.nvm";
  const std::string named = world.Path("label-356938035643809.nvm");
  std::filesystem::copy_file(offered, named);

  ASSERT_EQ(world.Sim().Control("fault drop:diag:0x29"), "ok");  // offline never answered
  auto r = world.Run({"--recover", "--imei", kSimImei}, 300000);
  EXPECT_EQ(r.code, cli::kExitFailed) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Restoring NV Items...")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(offered)) << "a failed restore keeps its file";
  r = world.Run({"--recover", "--imei", kOtherImei}, 30000);
  EXPECT_EQ(OfferedFile(r.out), offered) << "still on offer: " << r.out;

  // The failed recovery wrote the images: START starts no new session but names the
  // backup; the recovery then takes the named file, a copy of it.
  ASSERT_EQ(world.Sim().Control("clear-faults"), "ok");
  r = world.Run({"--no"}, 120000);
  ASSERT_EQ(r.code, cli::kExitNotNormalMode) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, offered)) << r.err;
  const std::string namedBytes = ReadAll(named);
  r = world.Run({"--recover", "--imei", kSimImei, "--nv", named}, 300000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_EQ(OfferedFile(r.out), named) << r.out;
  EXPECT_EQ(ReadAll(named), namedBytes) << "a named file is kept as it was";
}

// A recovery from a copy of the logged backup (--nv FILE, the same SHA-256) that passes
// marks that session recovered: its backup is no longer offered for the next tablet.
TEST(CliRecover, ANamedCopyOfTheLoggedBackupMarksItsSessionRecovered) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "wrongaddr:block:delta=4"));
  const std::string offered = world.WorkFolder() + "/NvBackUp.nvm";
  const std::string named = world.Path("copy.nvm");
  std::filesystem::copy_file(offered, named);
  const SessionLog log(world.Path("state/VeltroUpgrade-sessions.jsonl"));
  ASSERT_TRUE(FindBackupOffer(log));

  const auto r = world.Run({"--recover", "--imei", kSimImei, "--nv", named}, 300000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(offered)) << "the logged file itself was not used";
  EXPECT_FALSE(FindBackupOffer(log)) << "the session was recovered";
}

// A session killed in the middle of a raw block of system.img (the programmer drops the
// torn block when its stall ends): --recover writes the images again and restores the
// NV items.
TEST(CliRecover, AfterAKillInTheMiddleOfARawBlock) {
  CliWorld world;
  // The tablet stops reading inside the first block of system.img: the tool cannot finish
  // the block (larger than the pty holds) before it is killed.
  world.StartSim({"--fault", "hold:block:system.img"});
  ASSERT_EQ(world.Sim().Control("trace on"), "ok");
  const auto nvBefore = NvItems(world);
  {
    auto cli = world.Start({"--no"});
    ASSERT_TRUE(world.Sim().WaitFor("note holding inside a raw block of system.img", 300000))
        << cli->Out();
    cli->Signal(SIGKILL);
    EXPECT_EQ(cli->Wait(30000), -2);
  }

  // The recovery starts while the programmer still holds the torn block: the requests
  // of its first search (no answer came: it searches again) wait on the port. The tool
  // is held while the tablet reads them as block data and drops the torn block when its
  // stall ends; then the tool goes on against a programmer that takes framed requests.
  auto recover = world.Start({"--recover", "--imei", kSimImei});
  const bool searching = recover->WaitForOutput("Searching port", 60000);
  if (searching) recover->Signal(SIGSTOP);
  ASSERT_EQ(world.Sim().Control("release"), "ok");
  ASSERT_TRUE(searching) << recover->Out() << recover->Err();
  const auto dropped = world.Sim().WaitFor("note raw data stopped mid-block", 30000);
  recover->Signal(SIGCONT);
  ASSERT_TRUE(dropped) << "the kill came between blocks";
  ASSERT_TRUE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
  ASSERT_EQ(world.Sim().Control("trace off"), "ok");
  ASSERT_EQ(recover->Wait(300000), cli::kExitPassed) << recover->Out() << recover->Err();
  EXPECT_TRUE(FlashEqualsPackage(world.SimState() + "/flash", SmallPackageDir()));
  EXPECT_EQ(NvItems(world), nvBefore);
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
}

// The recovery restores the bytes that were read when the operator confirmed them: a
// backup file overwritten during the image writes reaches neither the tablet nor the bin.
TEST(CliRecover, ABackupChangedAfterTheConfirmationIsNotRestoredAndIsKept) {
  CliWorld world;
  std::map<int, std::string> nvBefore;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "wrongaddr:block:delta=4", false, &nvBefore));
  const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
  ASSERT_TRUE(std::filesystem::exists(backup));

  auto cli = world.Start({"--recover", "--imei", kSimImei});
  ExpectAChangedBackupNotRestoredAndKept(world, *cli, kSimImei, nvBefore);
}

// A recovery whose line cannot go into the session log sends nothing: without it, a
// passed recovery would leave its session's backup on offer.
TEST(CliRecover, AnUnwritableSessionLogStartsNoRecovery) {
  CliWorld world;
  ASSERT_NO_FATAL_FAILURE(LeaveTabletBehind(world, "wrongaddr:block:delta=4"));
  const std::string named = world.Path("named.nvm");
  std::filesystem::copy_file(world.WorkFolder() + "/NvBackUp.nvm", named);
  const std::string logPath = world.Path("state/") + std::string(kSessionLogName);
  std::filesystem::remove(logPath);
  std::filesystem::create_directories(logPath);
  const auto nvBefore = NvItems(world);

  ASSERT_TRUE(world.Sim().TraceOn());
  const auto r = world.Run({"--recover", "--imei", kSimImei, "--nv", named}, 60000);
  const auto requests = world.Sim().TraceOff();
  EXPECT_EQ(r.code, cli::kExitStopped) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "The session log ")) << r.err;
  const auto lines = StatusLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The recovery did not start: the session log cannot be written.");
  // The watcher's detection (DLOAD no-operation, the version requests) is all the tablet
  // took: no greeting's follow-up, no image.
  const std::set<std::string> detection = {"streaming 0x06", "streaming 0x01", "streaming 0x39",
                                           "streaming 0x7C"};
  ASSERT_TRUE(requests);
  for (const auto& q : *requests) EXPECT_TRUE(detection.contains(q)) << q;
  EXPECT_EQ(NvItems(world), nvBefore);
}

// A session killed late in its restore (about 250 of its 519 items back, the IMEI among
// them, so the tablet reads as itself); `nvBefore` receives the items before it.
void KillLateInTheRestore(CliWorld& world, std::map<int, std::string>& nvBefore) {
  // The tablet stops reading before it takes the 250th NV write.
  world.StartSim({"--fault", "hold:diag:0x27:at=250"});
  nvBefore = NvItems(world);
  const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
  ASSERT_TRUE(world.Sim().TraceOn());
  {
    auto cli = world.Start({"--no"});
    // Item 550 is the 34th record the restore writes.
    ASSERT_TRUE(world.Sim().WaitFor("note nv write 550 ", 300000)) << cli->Out();
    ASSERT_TRUE(world.Sim().WaitFor("note holding before request diag 0x27", 300000)) << cli->Out();
    const auto& lines = world.Sim().Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("note nv write "); }),
              249);
    cli->Signal(SIGKILL);
    EXPECT_EQ(cli->Wait(30000), -2);
  }
  ASSERT_EQ(world.Sim().Control("release"), "ok");
  ASSERT_EQ(world.Sim().Control("trace off"), "ok");
  ASSERT_NE(NvItems(world), nvBefore) << "the restore was cut short";
}

// A session killed late in its restore (about 250 of its 519 items back, the IMEI among
// them, so the tablet reads as itself): START finds that the session wrote its images
// and finishes it instead of backing up the half-restored items. Unconfirmed (--no,
// --yes, no terminal) nothing starts; on the terminal, Yes brings every item back.
TEST(CliRecover, StartFinishesASessionKilledLateInItsRestore) {
  CliWorld world;
  std::map<int, std::string> nvBefore;
  ASSERT_NO_FATAL_FAILURE(KillLateInTheRestore(world, nvBefore));
  const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
  const std::string saved = ReadAll(backup);
  ASSERT_FALSE(saved.empty());

  for (const char* answer : {"--no", "--yes"}) {
    const auto r = world.Run({answer}, 120000);
    EXPECT_EQ(r.code, cli::kExitNotNormalMode) << answer << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, backup + " (IMEI " + kSimImei + ")")) << answer << r.err;
    EXPECT_TRUE(Contains(r.err, "--recover")) << answer << r.err;
    EXPECT_FALSE(Contains(r.out, "Backing up NV Items...")) << answer << r.out;
    EXPECT_EQ(ReadAll(backup), saved) << answer << ": no new backup";
  }

  auto cli = world.Start({}, false, /*terminal=*/true);
  ASSERT_TRUE(cli->WaitForOutput(
      "for the IMEI " + std::string(kSimImei) +
          "? Compare this IMEI with the label on the tablet. [y/N]",
      60000))
      << cli->Out();
  cli->Type("y\n");
  EXPECT_EQ(cli->Wait(300000), cli::kExitPassed) << cli->Out();
  EXPECT_FALSE(Contains(cli->Out(), "Backing up NV Items...")) << cli->Out();
  EXPECT_TRUE(Contains(cli->Out(), "Restoring NV Items...")) << cli->Out();
  EXPECT_EQ(NvItems(world), nvBefore);
  EXPECT_FALSE(std::filesystem::exists(backup)) << "the restored backup goes after PASS";
}

// The log's newest backup is another tablet's; this tablet, its IMEI readable after a
// restore cut short, is offered its own older backup once it has said who it is, and
// restored from it; the other tablet's backup stays as it is.
TEST(CliRecover, AReadableImeiIsOfferedItsOwnBackup) {
  CliWorld world;
  std::map<int, std::string> nvBefore;
  ASSERT_NO_FATAL_FAILURE(KillLateInTheRestore(world, nvBefore));
  const std::string own = world.WorkFolder() + "/NvBackUp.nvm";
  const std::string otherBytes = BackupFileBytes(kOtherImei);
  const std::string other = world.WorkFolder() + "/NvBackUp-other.nvm";
  std::ofstream(other, std::ios::binary) << otherBytes;
  SessionLog log(world.Path("state/") + std::string(kSessionLogName));
  ASSERT_TRUE(log.AppendSwitch(SwitchRecord{
      "other", std::time(nullptr) + 60, "COM101", "", kOtherImei, other,
      Sha256Hex({reinterpret_cast<const uint8_t*>(otherBytes.data()), otherBytes.size()}), "",
      "", {}, {}}));

  auto cli = world.Start({"--recover"}, false, /*terminal=*/true);
  ASSERT_TRUE(cli->WaitForOutput("for the IMEI " + std::string(kOtherImei) + "? Compare", 60000))
      << cli->Out();
  cli->Type("y\n");
  ASSERT_TRUE(cli->WaitForOutput("did not finish. Restore the NV items saved at ", 120000))
      << cli->Out();
  ASSERT_TRUE(cli->WaitForOutput("for the IMEI " + std::string(kSimImei) + "? Compare", 60000))
      << cli->Out();
  cli->Type("y\n");
  EXPECT_EQ(cli->Wait(300000), cli::kExitPassed) << cli->Out();
  EXPECT_TRUE(Contains(cli->Out(), "Restoring NV Items...")) << cli->Out();
  EXPECT_EQ(NvItems(world), nvBefore);
  EXPECT_FALSE(std::filesystem::exists(own)) << "the restored backup goes after PASS";
  EXPECT_EQ(ReadAll(other), otherBytes) << "another tablet's backup is left as it is";
}

// A recovery from a file that no logged session saved, killed in its restore: the next
// START finds it as an unfinished session and offers that file, as it would a session's.
TEST(CliRecover, ANamedFileRecoveryCutOffIsOfferedAtTheNextStart) {
  CliWorld world;
  world.StartSim();
  const std::string named = world.Path("tablet.nvm");
  const auto saved = world.Run({"--backup-nv", named}, 120000);
  ASSERT_EQ(saved.code, cli::kExitPassed) << saved.out << saved.err;
  ASSERT_EQ(world.Sim().Control("fault zeroimei"), "ok");
  ASSERT_EQ(world.Sim().Control("fault hold:diag:0x27:at=250"), "ok");
  ASSERT_TRUE(world.Sim().TraceOn());
  {
    auto cli = world.Start({"--recover", "--imei", kSimImei, "--nv", named});
    ASSERT_TRUE(world.Sim().WaitFor("note holding before request diag 0x27", 300000)) << cli->Out();
    cli->Signal(SIGKILL);
    EXPECT_EQ(cli->Wait(30000), -2);
  }
  ASSERT_EQ(world.Sim().Control("release"), "ok");
  ASSERT_EQ(world.Sim().Control("trace off"), "ok");
  ASSERT_EQ(world.Sim().Control("clear-faults"), "ok");

  const auto r = world.Run({"--no"}, 120000);
  EXPECT_EQ(r.code, cli::kExitNotNormalMode) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, named + " (IMEI " + kSimImei + ")")) << r.err;
  EXPECT_FALSE(Contains(r.out, "Backing up NV Items...")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(named));

  // Recovered through the log's offer, the operator's file is restored and stays.
  const std::string namedBytes = ReadAll(named);
  const auto recovered = world.Run({"--recover", "--imei", kSimImei}, 300000);
  ASSERT_EQ(recovered.code, cli::kExitPassed) << recovered.out << recovered.err;
  EXPECT_EQ(OfferedFile(recovered.out), named) << recovered.out;
  EXPECT_EQ(ReadAll(named), namedBytes) << "a named file is never deleted after its restore";
  EXPECT_FALSE(FindBackupOffer(SessionLog(world.Path("state/VeltroUpgrade-sessions.jsonl"))))
      << "the session was recovered";
}

}  // namespace
}  // namespace k4::test
