// k4-upgrade-cli: the upgrade tool with console reporting. See --help.
//
// main parses the options, checks the operator's files and the settings, takes the
// instance lock and hands over to the station or the one-tablet program.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/file_names.h"
#include "base/instance_lock.h"
#include "cli/event_queue.h"
#include "cli/options.h"
#include "cli/list_program.h"
#include "cli/station_program.h"
#include "cli/tablet_program.h"
#include "cli/trace.h"
#include "context/program_info.h"
#include "context/string_table.h"
#include "nv/nv_items.h"
#include "package/paths.h"
#include "system/settings.h"

int main(int argc, char** argv) {
  using namespace k4;
  using namespace k4::cli;
  AnnounceTestSettings("k4-upgrade-cli");
  const ParsedCli parsed = ParseCli(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::fputs(parsed.text.c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }
  const CliOptions& options = *parsed.options;
  if (options.list) return RunList(options.json);
  // Before anything else: a trace never replaces a file of the operator's.
  if (!options.tracePath.empty() && PathExists(options.tracePath)) {
    std::fprintf(stderr, "k4-upgrade-cli: %s already exists; it is not overwritten\n",
                 options.tracePath.c_str());
    return kExitUsage;
  }
  std::string error;
  // The operator's NV file is looked at before anything else: a wrong one sends nothing.
  for (const std::string* nvFile : {&options.restoreNvPath, &options.nvPath}) {
    if (!nvFile->empty() && !ReadBackupFile(*nvFile, &error)) {
      std::fprintf(stderr, "k4-upgrade-cli: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  const std::optional<Settings> settings = LoadSettings(SettingsPath(), &error);
  if (!settings) {
    std::fprintf(stderr, "k4-upgrade-cli: %s\n", error.c_str());
    return kExitConfig;
  }
  if (!settings->warning.empty()) std::fprintf(stderr, "k4-upgrade-cli: %s\n", settings->warning.c_str());
  // One copy per user across both programs, before the port or the working folder is
  // touched. Freed on the ways out below; once the program runs it is never destroyed
  // (the program ends through _exit).
  auto lock = std::make_unique<InstanceLock>(std::string(LoadString(IDS_APP_TITLE)));
  // Then the working folder's own lock: a copy with another runtime folder works there too.
  if (lock->GetState() == InstanceLock::State::Acquired) lock->LockFolder(GetWorkFolder());
  switch (lock->GetState()) {
    case InstanceLock::State::Held:
      std::fprintf(stderr, "%s: %s\n", std::string(LoadString(IDS_APP_TITLE)).c_str(),
                   std::string(LoadString(IDS_ALREADY_RUNNING)).c_str());
      return kExitAnotherCopy;
    case InstanceLock::State::Unusable:
      std::fprintf(stderr, "k4-upgrade-cli: %s\n", lock->Error().c_str());
      return kExitAnotherCopy;
    case InstanceLock::State::Acquired: break;
  }
  std::unique_ptr<FrameTrace> trace;
  if (!options.tracePath.empty()) {
    trace = FrameTrace::Create(options.tracePath, settings->spc, &error);
    if (!trace) {
      std::fprintf(stderr, "k4-upgrade-cli: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  EventQueue::InstallSignalHandlers();
  if (options.station) RunStation(options, *settings, *lock.release());
  RunTablet(options, *settings, *lock.release(), std::move(trace));
}
