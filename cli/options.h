// The command line of k4-upgrade-cli.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace k4::cli {

// Exit codes, by how the program ends.
enum ExitCode : int {
  kExitPassed = 0,
  kExitFailed = 1,         // a failure through FinishSession; a stand-alone NV action failed
  kExitStopped = 2,        // stopped with a message: files, image checks or IMEI
  kExitSilentStop = 3,     // stopped silently during the image writes
  kExitNotPrepaid = 4,     // START refused
  kExitNoDevice = 5,       // no Ready device within --wait
  kExitInterrupted = 6,    // Ctrl+C or SIGTERM; SIGHUP before START
  kExitNotNormalMode = 7,  // the tablet answers in download or programmer mode
  kExitAnotherCopy = 8,    // another copy runs, or the single-instance lock cannot be taken
  kExitUsage = 64,         // bad command line
  kExitConfig = 78,        // bad settings file
};

// The longest --wait: a week. Longer is surely a typing error.
inline constexpr double kMaxWaitSeconds = 7 * 24 * 3600;

struct CliOptions {
  bool yes = false;
  bool no = false;
  std::optional<double> waitSeconds;  // nothing: wait for ever; else at most kMaxWaitSeconds
  bool json = false;
  std::string location;  // the tablet's USB location; empty: the one tablet there is
  std::string tracePath;
  std::string backupNvPath;
  std::string restoreNvPath;
  bool force = false;
  // --recover: a tablet that a failed upgrade left behind.
  bool recover = false;
  std::string imei;    // the IMEI the operator read on the label (15 digits)
  std::string nvPath;  // a backup file the operator names instead of the logged one
  bool imagesOnly = false;
  // --station: every tablet at a USB location, until `count` sessions have ended.
  bool station = false;
  int count = 0;  // 0: until Ctrl+C
  // --list: the tablet ports and the other serial ports, then exit.
  bool list = false;
};

struct ParsedCli {
  std::optional<CliOptions> options;  // nothing: exit with `exitCode` after printing `text`
  int exitCode = 0;
  std::string text;  // --help or --version text (stdout), or the error (stderr)
};

ParsedCli ParseCli(const std::vector<std::string>& args);
std::string VersionText();

}  // namespace k4::cli
