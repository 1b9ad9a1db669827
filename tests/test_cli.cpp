// k4-upgrade-cli against k4-sim with the small package: each ending of a session with its
// texts and exit code, the refusals before a session, the command line, and the pieces
// of the console that must not leak or lie (the trace, the elapsed time).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/options.h"
#include "cli/trace.h"
#include "engine/session.h"
#include "support/cli_process.h"

namespace k4::test {
namespace {

using cli::FrameTrace;

bool FlashWritten(CliWorld& world) {
  const std::string flash = world.SimState() + "/flash";
  return std::filesystem::exists(flash) && !std::filesystem::is_empty(flash);
}

TEST(CliSmall, ElapsedTimeInWholeMinutesAndSeconds) {
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {125400, "Succeed!  It costs 2 minutes and 5 seconds."},
      {999, "Succeed!  It costs 0 minutes and 0 seconds."},
      {3600000, "Succeed!  It costs 60 minutes and 0 seconds."},
  };
  for (const auto& c : cases) EXPECT_EQ(SucceedText(c.ms), c.text) << c.ms;
}

TEST(CliSmall, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--bogus"}, cli::kExitUsage},
      {{"--yes", "--no"}, cli::kExitUsage},
      {{"--force"}, cli::kExitUsage},
      {{"--backup-nv", "a", "--restore-nv", "b"}, cli::kExitUsage},
      {{"--wait", "-1"}, cli::kExitUsage},
      {{"--wait", "x"}, cli::kExitUsage},
      {{"--wait", "1e300"}, cli::kExitUsage},  // beyond a week: refused, not converted
      {{"--wait", "604801"}, cli::kExitUsage},
      {{"--trace"}, cli::kExitUsage},
      {{"--backup-nv", ""}, cli::kExitUsage},
      {{"--location", ""}, cli::kExitUsage},
      {{"--location"}, cli::kExitUsage},
      {{"stray"}, cli::kExitUsage},
      // A station upgrades; the one-tablet actions are refused with it.
      {{"--station", "--backup-nv", "f"}, cli::kExitUsage},
      {{"--station", "--restore-nv", "f"}, cli::kExitUsage},
      {{"--station", "--recover"}, cli::kExitUsage},
      {{"--count", "2"}, cli::kExitUsage},
      {{"--station", "--count", "0"}, cli::kExitUsage},
      {{"--imei", "356938035643809"}, cli::kExitUsage},
      {{"--station", "--imei", "35693803564380"}, cli::kExitUsage},
      // --list only lists: nothing else goes with it but --json.
      {{"--list", "--station"}, cli::kExitUsage},
      {{"--list", "--yes"}, cli::kExitUsage},
      {{"--list", "--location", "1-1.2"}, cli::kExitUsage},
  };
  for (const auto& c : cases) {
    const cli::ParsedCli parsed = cli::ParseCli(c.args);
    EXPECT_FALSE(parsed.options) << c.args[0];
    EXPECT_EQ(parsed.exitCode, c.code) << c.args[0];
  }
  const cli::ParsedCli good =
      cli::ParseCli({"--yes", "--wait", "5", "--json", "--restore-nv", "f", "--force"});
  ASSERT_TRUE(good.options);
  EXPECT_TRUE(good.options->yes && good.options->json && good.options->force);
  EXPECT_EQ(good.options->waitSeconds, 5.0);
  EXPECT_EQ(good.options->restoreNvPath, "f");
  EXPECT_EQ(cli::ParseCli({"--wait", "604800"}).options->waitSeconds, 604800.0);
  EXPECT_EQ(cli::ParseCli({"--location", "1-1.2"}).options->location, "1-1.2");
  EXPECT_EQ(cli::ParseCli({"--station", "--count", "2"}).options->count, 2);
  EXPECT_TRUE(cli::ParseCli({"--station", "--imei", "356938035643809"}).options);
  EXPECT_TRUE(cli::ParseCli({"--list", "--json"}).options->list);

  const std::string help = cli::ParseCli({"--help"}).text;
  for (const char* word :
       {"--yes", "--no", "--wait", "--location", "--json", "--trace", "--backup-nv", "--restore-nv",
        "--force", "--version", "Exit codes", "not in normal mode", "64", "78", "another copy"}) {
    EXPECT_TRUE(Contains(help, word)) << word;
  }
  EXPECT_TRUE(Contains(cli::ParseCli({"--version"}).text, "KRMW_DL_K4PRENRLV1.0.0B01"));
}

// The simulated tablet's port is listed as a tablet port; with none, exit 5. Nothing is sent:
// the simulator sees no request.
TEST(CliSmall, ListNamesTheTabletPortsAndExitsFiveWithoutOne) {
  CliWorld world;
  const auto none = world.Run({"--list"});
  EXPECT_EQ(none.code, cli::kExitNoDevice) << none.out << none.err;
  EXPECT_TRUE(Contains(none.out, "No tablet port found.")) << none.out;

  world.StartSim();
  std::string path;
  for (const std::string& line : world.Sim().Lines()) {
    if (line.rfind("attached ", 0) == 0) path = line.substr(line.find('/'), line.find(' ', line.find('/')) - line.find('/'));
  }
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(world.Sim().TraceOn());
  const auto text = world.Run({"--list"});
  EXPECT_EQ(text.code, cli::kExitPassed) << text.out << text.err;
  const std::string tablets = text.out.substr(0, text.out.find("Other serial ports"));
  EXPECT_TRUE(Contains(tablets, "Tablet ports:")) << text.out;
  EXPECT_TRUE(Contains(tablets, path)) << text.out;
  const auto json = world.Run({"--list", "--json"});
  EXPECT_EQ(json.code, cli::kExitPassed);
  EXPECT_TRUE(Contains(json.out, "{\"event\":\"port\",\"taken\":true,\"port\":\"COM")) << json.out;
  EXPECT_TRUE(Contains(json.out, "\"device\":\"" + path + "\"")) << json.out;
  const auto trace = world.Sim().TraceOff();
  ASSERT_TRUE(trace);
  EXPECT_TRUE(trace->empty()) << trace->front();
}

TEST(CliSmall, BadSettingsFileStopsBeforeAnything) {
  CliWorld world;
  world.WriteSettings("spc=12345x");
  const auto r = world.Run({"--no", "--wait", "1"});
  EXPECT_EQ(r.code, cli::kExitConfig);
  EXPECT_TRUE(Contains(r.err, "settings")) << r.err;
  EXPECT_FALSE(Contains(r.err, "12345x"));
}

TEST(CliSmall, TraceHidesTheServiceCode) {
  const std::array<char, 6> spc = {'3', '1', '4', '1', '5', '9'};
  const std::vector<uint8_t> request = {0x41, '3', '1', '4', '1', '5', '9', 0x12, 0x7D, 0x5E, 0x7E};
  const std::vector<uint8_t> nvAnswer = {0x26, 0x55, 0x00, '3',  '1',  '4', '1',
                                         '5',  '9',  0x00, 0xAB, 0xCD, 0x7E};
  const std::vector<uint8_t> modem = {'A', 'T', '$', 'Q', 'C', 'D', 'M', 'G', '\r'};
  for (const auto& bytes : {request, nvAnswer}) {
    const std::string line = FrameTrace::FormatLine(1234, true, ModeDiag, bytes, spc, "x");
    EXPECT_FALSE(Contains(line, "33 31 34 31 35 39")) << line;
    EXPECT_FALSE(Contains(line, "314159")) << line;
    EXPECT_FALSE(Contains(line, " 12 ") || Contains(line, "AB"))
        << line;  // nor the CRC, which would give it away
    EXPECT_TRUE(Contains(line, "1.234 > diag")) << line;
  }
  EXPECT_EQ(FrameTrace::RequestName(ModeDiag, request), "service programming code");
  EXPECT_EQ(FrameTrace::RequestName(ModeDiag, modem), "modem command");
  EXPECT_TRUE(Contains(FrameTrace::FormatLine(0, true, ModeDiag, modem, spc, "m"), "41 54 24 51"));
}

TEST(CliSmall, NotPrepaidIsRefusedAtStart) {
  CliWorld world;
  world.StartSim({"--fault", "notprepaid"});
  const auto r = world.Run({"--no"});
  EXPECT_EQ(r.code, cli::kExitNotPrepaid) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Norla_K4 Upgrade Tool: This tool is only for prepaid devices."))
      << r.err;
  EXPECT_FALSE(Contains(r.out, "Releasing files..."));
}

// A tablet found in download or programmer mode has an ending of its own, naming the
// mode; one that answered only the build identification is in normal mode, not prepaid.
TEST(CliSmall, TabletOutsideNormalModeIsToldApartFromNotPrepaid) {
  const struct {
    std::vector<std::string> sim;
    int code;
    const char* says;
  } cases[] = {
      {{"--mode", "dload"}, 7, "The tablet is not in normal mode: it is in download mode."},
      {{"--mode", "streaming"}, 7, "The tablet is not in normal mode: it is in programmer mode."},
      {{"--fault", "drop:diag:0x39"}, 4, "This tool is only for prepaid devices."},
  };
  for (const auto& c : cases) {
    CliWorld world;
    world.StartSim(c.sim);
    const auto r = world.Run({"--no"});
    EXPECT_EQ(r.code, c.code) << c.sim[1] << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << c.sim[1] << r.err;
    EXPECT_EQ(Contains(r.err, "prepaid"), c.code == 4) << c.sim[1] << r.err;
    EXPECT_EQ(Contains(r.err, "--recover"), c.code == 7) << c.sim[1] << r.err;
    EXPECT_FALSE(Contains(r.out, "Releasing files...")) << c.sim[1];
  }
}

TEST(CliSmall, AnotherCarrierIsNeverReady) {
  CliWorld world;
  world.StartSim({"--fault", "carrier:OTHERTEL"});
  const auto r = world.Run({"--no", "--wait", "5"});
  EXPECT_EQ(r.code, cli::kExitNoDevice) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "You cannot upgrade your device. This tool is for Norla Kesto only!"))
      << r.err;
  EXPECT_FALSE(Contains(r.out, "Ready!"));
}

TEST(CliSmall, EndingAZeroImeiWritesNothing) {
  CliWorld world;
  world.StartSim({"--fault", "zeroimei"});
  const auto r = world.Run({"--no"});
  EXPECT_EQ(r.code, cli::kExitStopped) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Norla_K4 Upgrade Tool: Cannot Get IMEI from the device!")) << r.err;
  const std::vector<std::string> expected = {"Ready! Please click START button to start.",
                                             "Releasing files...", "Checking files...",
                                             "Downloading files..."};
  auto lines = StatusLines(r.out);
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), expected[0]));
  EXPECT_EQ(lines, expected) << r.out;
  EXPECT_FALSE(FlashWritten(world));
  // A real close deletes the released files.
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/system.img"));
}

// Ctrl+C while a session runs: on a terminal the question first, which does not hold the
// session up (its status lines keep coming above the question; No goes on), then the
// released files go, the NV backup stays and its path is printed, exit 6 without waiting
// for the device.
TEST(CliSmall, CtrlCAsksOnATerminalWhileTheSessionGoesOn) {
  CliWorld world;
  world.StartSim();
  auto cli = world.Start({"--no"}, false, /*terminal=*/true);
  ASSERT_TRUE(cli->WaitForOutput("Backing up NV Items...", 300000)) << cli->Out() << cli->Err();
  cli->Signal(SIGINT);
  ASSERT_TRUE(cli->WaitForOutput("Still running.Are you sure to exit? [y/N]", 10000)) << cli->Out();
  // Left open: the backup goes on to its end and the session to its next step.
  ASSERT_TRUE(cli->WaitForOutput("Switching to DownLoad mode...", 120000)) << cli->Out();
  cli->Type("n\n");
  ASSERT_TRUE(cli->WaitForOutput("Downloading armprgXQR.bin...", 120000)) << cli->Out();
  const size_t mark = cli->Out().size();
  cli->Signal(SIGINT);
  ASSERT_TRUE(cli->WaitForOutput("Are you sure to exit? [y/N]", 10000, mark)) << cli->Out();
  cli->Type("y\n");
  EXPECT_EQ(cli->Wait(10000), cli::kExitInterrupted) << cli->Out();
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/system.img"));
  EXPECT_TRUE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
  EXPECT_TRUE(Contains(cli->Out(), "NV backup: " + world.WorkFolder() + "/NvBackUp.nvm")) << cli->Out();
}

// Without a terminal Ctrl+C and SIGTERM end the session at once, and say where the NV
// backup is.
TEST(CliSmall, InterruptWithoutATerminalEndsAtOnceAndNamesTheBackup) {
  for (const int signo : {SIGINT, SIGTERM}) {
    CliWorld world;
    // The tablet stops answering in the middle of the backup: the signal finds the
    // session there, waiting for the tablet.
    world.StartSim({"--fault", "hold:diag:0x26:at=40"});
    auto cli = world.Start({"--no"});
    // The backup file is there once the first item is saved.
    ASSERT_TRUE(cli->WaitForOutput("Backup NV Item ID = 23", 300000)) << cli->Out() << cli->Err();
    ASSERT_TRUE(world.Sim().WaitFor("note holding before request diag 0x26", 300000)) << cli->Out();
    cli->Signal(signo);
    EXPECT_EQ(cli->Wait(10000), cli::kExitInterrupted) << signo << cli->Out();
    EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/system.img"));
    EXPECT_TRUE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
    EXPECT_TRUE(Contains(cli->Out(), "NV backup: " + world.WorkFolder() + "/NvBackUp.nvm"))
        << signo << cli->Out();
  }
}

// The stand-alone NV actions: a backup that never overwrites, a restore that keeps the
// user's file and refuses another tablet's identity unless forced.
TEST(CliSmall, BackupAndRestoreNvOfATabletInNormalMode) {
  CliWorld world;
  world.StartSim();
  const std::string file = world.Path("tablet.nvm");
  const auto backup = world.Run({"--no", "--backup-nv", file}, 300000);
  ASSERT_EQ(backup.code, cli::kExitPassed) << backup.out << backup.err;
  const std::string saved = ReadAll(file);
  EXPECT_EQ(saved.size() % 136, 0u);
  EXPECT_GT(saved.size(), 500u * 136);

  const auto again = world.Run({"--no", "--backup-nv", file}, 60000);
  EXPECT_EQ(again.code, cli::kExitFailed);
  EXPECT_TRUE(Contains(again.err, "already exists")) << again.err;
  EXPECT_EQ(ReadAll(file), saved);

  // Another tablet's file: item 550's first digit bytes changed.
  std::string other = saved;
  for (size_t at = 0; at + 136 <= other.size(); at += 136) {
    if (static_cast<uint8_t>(other[at]) == (550 & 0xFF) &&
        static_cast<uint8_t>(other[at + 1]) == (550 >> 8)) {
      other[at + 4 + 2] = static_cast<char>(other[at + 4 + 2] ^ 0x11);
    }
  }
  const std::string otherFile = world.Path("other.nvm");
  std::ofstream(otherFile, std::ios::binary) << other;
  const auto refused = world.Run({"--no", "--restore-nv", otherFile}, 60000);
  EXPECT_EQ(refused.code, cli::kExitFailed);
  EXPECT_TRUE(Contains(refused.err, "IMEI")) << refused.err;

  const auto restore = world.Run({"--no", "--restore-nv", file}, 300000);
  EXPECT_EQ(restore.code, cli::kExitPassed) << restore.out << restore.err;
  EXPECT_EQ(ReadAll(file), saved);  // the user's file is kept
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/NvRestoreCopy.nvm"));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> faults;
  int code;
  const char* status;
  bool resetBox;
  bool backupNote;  // the images were touched: the tablet needs its NV backup now
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CliEndings : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CliEndings, EndsWithItsTextAndCode) {
  const FailureCase& c = GetParam();
  CliWorld world;
  std::vector<std::string> args;
  for (const auto& fault : c.faults) args.insert(args.end(), {"--fault", fault});
  world.StartSim(args);
  const auto r = world.Run({"--no"}, 300000);
  EXPECT_EQ(r.code, c.code) << r.out << r.err;
  const auto lines = StatusLines(r.out);
  if (c.status != nullptr) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "State: FAIL")) << r.out;
  }
  EXPECT_EQ(Contains(r.err, "fail,please reset the modem manually"), c.resetBox) << r.err;
  // Once the writes began the operator is told where the NV backup is, and it is there.
  const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
  EXPECT_EQ(Contains(r.out, "NV backup: " + backup), c.backupNote) << r.out;
  EXPECT_EQ(Contains(r.out, "NV backup: "), c.backupNote) << r.out;
  if (c.backupNote) {
    EXPECT_TRUE(std::filesystem::exists(backup));
  }
}

INSTANTIATE_TEST_SUITE_P(Each, CliEndings,
                         ::testing::Values(FailureCase{"ProgrammerUploadRefused",
                                                       {"nak:0x0F:reason=7"},
                                                       cli::kExitFailed,
                                                       "Failed to download armprg.bin!",
                                                       true,
                                                       false},
                                           FailureCase{"SecurityModeRefused",
                                                       {"streamerr:0x17:code=1"},
                                                       cli::kExitFailed,
                                                       "Failed to enter the security mode!",
                                                       false,
                                                       false},
                                           // Refused also with the override flag: nothing was written.
                                           FailureCase{"PartitionTableRefused",
                                                       {"tablerefused"},
                                                       cli::kExitFailed,
                                                       "Failed to download partition.mbn!",
                                                       false,
                                                       false},
                                           FailureCase{"ImageWriteFails",
                                                       {"streamerr:0x07:code=1"},
                                                       cli::kExitSilentStop,
                                                       nullptr,
                                                       false,
                                                       true},
                                           // Not back after the reset, nor after the call.
                                           FailureCase{"ResetNeverAnswered",
                                                       {"noreturn"},
                                                       cli::kExitFailed,
                                                       "Failed to reset the device!",
                                                       false,
                                                       true},
                                           // Item 22 reads back with its last byte turned.
                                           FailureCase{"RestoreReadBackDiffers",
                                                       {"nv:22:corrupt"},
                                                       cli::kExitFailed,
                                                       "Failed to restore NV items!",
                                                       false,
                                                       true},
                                           // The IMEI item's restore is answered "not active"
                                           // and it stays wiped: never a PASS without it.
                                           FailureCase{"ImeiRestoreRefused",
                                                       {"nv:550:inactive:write"},
                                                       cli::kExitFailed,
                                                       "Failed to restore NV items!",
                                                       false,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session that passes although item 453 cannot be cleared, watched through --json and
// --trace with a service code of its own.
TEST(CliSmall, PassesWithJsonAndTraceAndAStubbornItem453) {
  CliWorld world;
  std::filesystem::create_directories(world.SimState());
  std::ofstream(world.SimState() + "/identity.txt") << "spc=314159\n";
  world.WriteSettings("spc=314159");
  world.StartSim({"--fault", "nv:453:readonly"});
  const std::string trace = world.Path("trace.txt");
  const auto r = world.Run({"--no", "--json", "--trace", trace}, 600000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;

  // Every line is one JSON object; the last one tells the ending.
  std::vector<std::string> statuses;
  std::string lastProgress, finish;
  std::istringstream in(r.out);
  std::string line;
  const std::string statusHead = R"({"event":"status","text":")";
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.rfind(R"({"event":")", 0) == 0 && line.back() == '}') << line;
    if (line.rfind(statusHead, 0) == 0 && line.ends_with("\"}")) {
      statuses.push_back(line.substr(statusHead.size(), line.size() - statusHead.size() - 2));
    }
    if (Contains(line, "\"event\":\"progress\"")) lastProgress = line;
    if (Contains(line, "\"event\":\"finish\"")) finish = line;
  }
  EXPECT_EQ(finish, R"({"event":"finish","ending":"passed","code":0})");
  ASSERT_FALSE(statuses.empty());
  EXPECT_TRUE(IsSucceedText(statuses.back())) << statuses.back();
  // The bar back at 0 while the label keeps 100/100.
  EXPECT_EQ(lastProgress, R"({"event":"progress","bar":0,"ratio":"100/100"})");
  EXPECT_TRUE(Contains(
      r.out,
      R"("text":"Your device has been successfully upgraded to Android 2.2. \nIt is restarting now.")"));
  EXPECT_TRUE(Contains(r.out, R"({"event":"picture","id":150,"name":"PASS"})"));

  struct stat st {};
  ASSERT_EQ(::stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(trace);
  EXPECT_TRUE(Contains(text, "service programming code"));
  std::string hex = text;
  std::erase(hex, ' ');
  EXPECT_FALSE(Contains(text, "314159"));
  EXPECT_FALSE(Contains(hex, "333134313539"));
}

}  // namespace
}  // namespace k4::test
