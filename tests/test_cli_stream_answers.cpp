// k4-upgrade-cli against k4-sim: a stream write is done only when its own answer says
// so. The programmer answers the first write of qcsblhd_cfgdata.mbn with a status record
// and, 300 ms later, an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "support/cli_process.h"
#include "support/package_images.h"

namespace k4::test {
namespace {

std::vector<std::string> FaultArgs(const std::string& errorCount) {
  return {"--fault", "status:0x07:detail=5:once", "--fault", "streamerr:0x07:code=2:" + errorCount,
          "--fault", "split:stream:0x07:ms=300:once"};
}

// The trace's lines of answers to stream writes.
std::vector<std::string> WriteAnswers(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (Contains(line, " < stream answer to stream write")) lines.push_back(line);
  }
  return lines;
}

// How many times the first stream write was sent: the trace's stream writes whose frame
// (as far as the trace shows it: command, address, data) is the first one's. Each image
// is written from address 0, so the address alone does not tell.
int SendsOfTheFirstWrite(const std::string& trace) {
  std::istringstream in(trace);
  std::string first;
  int sends = 0;
  for (std::string line; std::getline(in, line);) {
    if (!Contains(line, " > stream stream write ")) continue;
    const size_t frame = line.find(" 7E 07 ");
    if (frame == std::string::npos) continue;
    if (first.empty()) first = line.substr(frame);
    if (line.substr(frame) == first) ++sends;
  }
  return sends;
}

// The first try fails on the error behind the status record; the write sent again is
// acknowledged and the session passes with every image as in the package. (The time
// scale leaves the write's wait well above the 300 ms between the two answers.)
TEST(CliStreamAnswers, StatusRecordThenErrorFailsTheTryAndTheWriteIsSentAgain) {
  CliWorld world(0.1);
  world.StartSim(FaultArgs("once"));
  const std::string tracePath = world.Path("trace.txt");
  const auto r = world.Run({"--no", "--trace", tracePath}, 600000);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_TRUE(FlashEqualsPackage(world.SimState() + "/flash/", SmallPackageDir()));
  // The status record read past, then the error, both answers to the first write.
  const auto answers = WriteAnswers(ReadAll(tracePath));
  ASSERT_GE(answers.size(), 2U);
  EXPECT_TRUE(Contains(answers[0], " 7E 1E 00 05 00 00 ")) << answers[0];
  EXPECT_TRUE(Contains(answers[1], " 7E 0D 02 00 00 00 ")) << answers[1];
  // Sent again once: the status record alone fails no try.
  EXPECT_EQ(SendsOfTheFirstWrite(ReadAll(tracePath)), 2);
}

// The error on every one of the five tries: the session stops during the writes, at the
// first of them.
TEST(CliStreamAnswers, ErrorOnEveryTryStopsTheWrites) {
  CliWorld world(0.1);
  world.StartSim(FaultArgs("n=5"));
  const std::string tracePath = world.Path("trace.txt");
  const auto r = world.Run({"--no", "--trace", tracePath}, 600000);
  EXPECT_EQ(r.code, cli::kExitSilentStop) << r.out << r.err;
  EXPECT_EQ(SendsOfTheFirstWrite(ReadAll(tracePath)), 5);
  const auto lines = StatusLines(r.out);
  const auto at = std::find(lines.begin(), lines.end(), "Downloading qcsblhd_cfgdataPath.mbn...");
  ASSERT_NE(at, lines.end()) << r.out;
  ASSERT_NE(at + 1, lines.end()) << "the write's failure is said: " << r.out;
  // Nothing after it but the write's own failure sentence.
  for (auto line = at + 1; line != lines.end(); ++line) {
    EXPECT_EQ(*line, "Write a Block of Data to Memory Failed, Since Invalid destination address") << r.out;
  }
  EXPECT_FALSE(Contains(r.out, "Downloading qcsblhd.mbn...")) << r.out;
}

}  // namespace
}  // namespace k4::test
