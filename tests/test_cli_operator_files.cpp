// Files the operator names or edits: anything but a regular file of a sane size is
// refused at once with a message naming it, never read into memory or waited on; a
// failed restore deletes nothing; a trace that cannot be written says so once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/operator_file.h"
#include "cli/options.h"
#include "cli/trace.h"
#include "support/cli_process.h"
#include "support/nv_fixture.h"

namespace k4::test {
namespace {

// Odd files in `world`: a FIFO with no writer, a 10 GB sparse file, a character device.
std::vector<std::string> OddFiles(CliWorld& world) {
  const std::string fifo = world.Path("nv.fifo");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = world.Path("huge.nvm");
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, 10ULL << 30);
  return {"/dev/zero", fifo, sparse, world.Path("home")};
}

TEST(OperatorFiles, OddFilesAreRefusedAtOnceNamingThem) {
  CliWorld world;
  for (const std::string& path : OddFiles(world)) {
    std::string error;
    EXPECT_FALSE(ReadOperatorFile(path, 70584, &error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // No tablet is there: a program that got past the check would wait for one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--restore-nv", path}, {"--recover", "--nv", path, "--imei", kSimImei}}) {
      const auto r = world.Run(args, 30000);
      EXPECT_EQ(r.code, cli::kExitUsage) << path << r.out << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
  }
  // The settings and the session log, as FIFOs.
  const std::string settings = world.Path("config/VeltroUpgrade/settings");
  std::filesystem::create_directories(world.Path("config/VeltroUpgrade"));
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  auto r = world.Run({"--recover", "--imei", kSimImei}, 30000);
  EXPECT_EQ(r.code, cli::kExitConfig) << r.err;
  EXPECT_NE(r.err.find(settings), std::string::npos) << r.err;
  std::filesystem::remove(settings);
  const std::string log = world.Path("state/VeltroUpgrade-sessions.jsonl");
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  r = world.Run({"--recover", "--imei", kSimImei}, 30000);
  EXPECT_EQ(r.code, cli::kExitUsage) << r.out << r.err;
  EXPECT_NE(r.err.find(log), std::string::npos) << r.err;
}

// A bad line of the session log (here far too long) drops only itself.
TEST(OperatorFiles, ALongLineDropsOnlyItself) {
  CliWorld world;
  const std::string path = world.Path("lines");
  std::ofstream(path) << "first\n" << std::string(100000, 'x') << "\nlast";
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(ReadOperatorLines(path, 1000, [&](std::string_view l) { lines.emplace_back(l); }, &error));
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "last"}));
}

// A restore that fails deletes nothing, not even a file in the working folder under
// the name the restore once used for its copy.
TEST(OperatorFiles, AFailedRestoreDeletesNothing) {
  CliWorld world;
  world.StartSim();
  const std::string backup = world.Path("tablet.nvm");
  ASSERT_EQ(world.Run({"--backup-nv", backup}).code, cli::kExitPassed);
  std::filesystem::create_directories(world.WorkFolder());
  const std::string named = world.WorkFolder() + "/NvRestoreCopy.nvm";
  std::filesystem::copy_file(backup, named);
  ASSERT_TRUE(world.Sim().Control("fault drop:diag:0x41").starts_with("ok"));  // the SPC goes unanswered
  const auto r = world.Run({"--restore-nv", named});
  EXPECT_EQ(r.code, cli::kExitFailed) << r.out << r.err;
  EXPECT_EQ(ReadAll(named), ReadAll(backup));
}

// A trace that cannot be written (a file size limit stands in for a full disk) says so
// once on stderr; the writing goes on without it.
TEST(OperatorFiles, AnUnwritableTraceSaysSoOnce) {
  CliWorld world;
  const std::string path = world.Path("trace.txt");
  std::string error;
  auto trace = cli::FrameTrace::Create(path, {'1', '2', '3', '4', '5', '6'}, &error);
  ASSERT_TRUE(trace) << error;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> frame(512, 0x26);
  for (int i = 0; i < 100; ++i) trace->Sent(PacketMode::ModeDiag, frame);
  trace->Flush();
  const std::string err = testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(err.find(path + " cannot be written"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot be written"), err.rfind("cannot be written")) << err;
}

}  // namespace
}  // namespace k4::test
