// The simulator's command line: what it takes, what it refuses, and that --help lists
// every option and fault.
#include <gtest/gtest.h>

#include "sim/options.h"

namespace k4::sim {
namespace {

TEST(SimOptions, TakesEveryOption) {
  std::string error;
  // Mixes the two spellings, "--port=150" and "--state /tmp/s", and gives --fault twice to show
  // that repeats add up in order instead of replacing each other.
  const auto parsed =
      ParseArgs({"--state", "/tmp/s", "--port=150", "--ports-dir", "/tmp/p", "--mode", "dload",
                 "--layout", "131", "--fault", "drop:diag:0x26:n=3", "--fault=crc:once", "--keep-nv",
                 "--location", "1-1.2"},
                &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_FALSE(parsed->help);
  EXPECT_EQ(parsed->options.stateDir, "/tmp/s");
  EXPECT_EQ(parsed->options.port, 150u);
  EXPECT_EQ(parsed->options.portsDir, "/tmp/p");
  // Mode and layout are compared through their own parsers, so the test holds for whatever values
  // those return.
  EXPECT_EQ(parsed->options.startMode, *ParseMode("dload"));
  EXPECT_EQ(parsed->options.layout, *ParseVersionLayout("131"));
  ASSERT_EQ(parsed->options.faults.size(), 2u);
  EXPECT_EQ(parsed->options.faults[0].faultText, "drop:diag:0x26:n=3");
  // The count comes from n=3 in the text, so the option has been parsed into a fault and not just
  // stored.
  EXPECT_EQ(parsed->options.faults[0].remaining, 3);
  EXPECT_EQ(parsed->options.faults[1].faultText, "crc:once");
  EXPECT_TRUE(parsed->options.keepNv);
  EXPECT_EQ(parsed->options.location, "1-1.2");
}

TEST(SimOptions, DefaultsAndHelp) {
  std::string error;
  const auto none = ParseArgs({}, &error);
  ASSERT_TRUE(none) << error;
  // Compared with the function's result, so no path is fixed here.
  EXPECT_EQ(none->options.stateDir, DefaultStateDir());
  EXPECT_EQ(none->options.port, 101u);
  EXPECT_FALSE(none->options.portsDir.empty());
  EXPECT_TRUE(none->options.faults.empty());
  EXPECT_FALSE(none->options.keepNv) << "a flash wipes the NV items unless told otherwise";
  EXPECT_EQ(none->options.location, "") << "a port without a location behaves as before";
  for (const char* flag : {"--help", "-h"}) {
    const auto help = ParseArgs({flag}, &error);
    ASSERT_TRUE(help) << error;
    EXPECT_TRUE(help->help);
  }
  const std::string text = HelpText();
  for (const char* word :
       {"--state", "--port", "--ports-dir", "--location", "--mode", "--layout", "--keep-nv", "--fault",
        "--help",
        "K4_TIME_SCALE", "manual-reset", "noreturn", "zeroimei", "Examples:"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

TEST(SimOptions, RefusesBadCommandLines) {
  // Ports 0 and 65536 lie just outside 1 to 65535. The other rows cover a missing value, an empty
  // one, an unknown word, an unknown option and a stray argument.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "0"},      {"--port", "65536"}, {"--port", "x"},
      {"--port"},           {"--mode", "fast"},  {"--layout", "200"},
      {"--fault", "bogus"}, {"--fault", "nak"},  {"--state", ""},
      {"--unknown"},        {"stray"},           {"--location", ""},
  };
  for (const auto& args : bad) {
    std::string error;
    // Each row has at least one argument, so args[0] exists for the message.
    EXPECT_FALSE(ParseArgs(args, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

}  // namespace
}  // namespace k4::sim
