/*
 * Turns the arguments of k4-upgrade-cli into a ParsedCli: options to run with, or a text and an
 * exit code to end with. CLI11 binds the arguments to the fields of one CliOptions and enforces
 * the simple "needs" and "excludes" pairs while it parses. Rules it is not given here, such as an
 * empty file name or what --list and --station refuse, are checked by hand afterwards, and the
 * first one broken ends the parse. The options are handed over only after the last check, so a
 * caller never sees a half-checked set.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>

#include "context/program_info.h"

namespace k4::cli {

namespace {

// Printed by --help above the option list; the raw string keeps its line breaks as typed.
constexpr const char* kDescription =
    R"(Upgrades a Kesto K4 tablet (Norla, prepaid) to Android 2.2 from a terminal: the same
device watcher, START rules and upgrade session as the window. It waits until the
tablet's diagnostic port answers (Ready), presses START, runs the session and exits
with the session's ending. Status lines go to stdout, message boxes to stderr.
)";

// The codes repeat the ExitCode values of options.h by hand: a code added or changed there must be
// changed here too.
constexpr const char* kFooter = R"(
Exit codes:
  0   passed
  1   failed (the status line names the step; after the images were written the NV
      backup's path is printed); a stand-alone NV action failed
  2   stopped with a message: files, image checks or IMEI
  3   stopped during the image writes
  4   START refused: not a prepaid tablet
  5   no tablet Ready within --wait; --list found no tablet port
  6   interrupted (Ctrl+C or SIGTERM; SIGHUP before START); the NV backup's path is
      printed when there is one. After START, SIGHUP (a closed terminal) does not end
      the session: it runs to its ending
  7   the tablet is not in normal mode (download or programmer mode); or its last
      session wrote the images and did not finish, and its restore was not confirmed
  8   another copy of the tool is running (this program or the window), or the
      single-instance lock cannot be taken (the message names the folder)
  64  bad command line
  78  bad settings file

The service programming code comes from ${XDG_CONFIG_HOME:-~/.config}/VeltroUpgrade/settings
(a line spc=NNNNNN). K4_TIME_SCALE scales the tool's waits (tests only).
)";

}  // namespace

// The k4:: is needed: inside this namespace the plain name finds this function, which takes no
// argument and hides the outer one.
std::string VersionText() { return k4::VersionText("k4-upgrade-cli"); }

// `args` must not hold the program's name, which would be parsed as an argument. A result without
// options means print the text and exit: code 0 for --help and --version, kExitUsage for every
// refusal.
ParsedCli ParseCli(const std::vector<std::string>& args) {
  CliOptions o;
  // Kept apart from o.waitSeconds, which must stay empty when --wait is not given.
  double wait = 0;
  bool help = false;
  bool version = false;
  CLI::App app(kDescription, "k4-upgrade-cli");
  // Removes CLI11's own help flag, which reports --help by throwing a ParseError; the catch below
  // would turn that into a usage error. The plain flag added next is handled after the parse
  // instead.
  app.set_help_flag();
  app.footer(kFooter);
  app.get_formatter()->column_width(24);
  app.add_flag("-h,--help", help, "this text");
  app.add_flag("--version", version, "the version and the tool's version text");
  auto* yes = app.add_flag("-y,--yes", o.yes, "answer Yes to every question (the driver question)");
  auto* no = app.add_flag("-n,--no", o.no, "answer No to every question");
  yes->excludes(no);
  // The 604800 in this text and in the refusal further down is kMaxWaitSeconds (7 * 24 * 3600)
  // written out; change them together.
  app.add_option(
         "--wait", wait,
         "give up (exit 5) when no tablet is Ready within SECONDS\n(at most 604800, a week; default: wait for ever)")
      ->option_text("SECONDS")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--location", o.location,
                 "use only the tablet at USB location LOC (e.g. 1-1.2, the USB\n"
                 "socket's port path), when several tablets are attached")
      ->option_text("LOC");
  auto* station = app.add_flag("--station", o.station,
                               "a service bench: upgrade every tablet whose diagnostic port\n"
                               "has a USB location, each in a slot of its own, as it becomes\n"
                               "Ready; Ctrl+C takes no new tablet and lets the running\n"
                               "sessions end (exit 6)");
  // PositiveNumber refuses 0, so a count of 0 in CliOptions can only mean that --count was not
  // given.
  app.add_option("--count", o.count, "with --station: end after N sessions have ended")
      ->option_text("N")
      ->check(CLI::PositiveNumber)
      ->needs(station);
  app.add_flag("--list", o.list,
               "list the tablet ports found (port, device, USB location, serial\n"
               "number, USB id, mode) and the other serial ports with the reason\n"
               "each is not taken, then exit (0: a tablet port listed, 5: none);\n"
               "opens no port");
  app.add_flag("--json", o.json, "one JSON object per line for every reporting event");
  app.add_option("--trace", o.tracePath,
                 "write every frame sent and received to a new FILE (mode 0600;\n"
                 "an existing FILE is refused); the service programming code\n"
                 "is never written")
      ->option_text("FILE");
  auto* backup = app.add_option("--backup-nv", o.backupNvPath,
                                "back up the tablet's NV items to FILE (never overwritten)\n"
                                "instead of upgrading")
                     ->option_text("FILE");
  auto* restore = app.add_option("--restore-nv", o.restoreNvPath,
                                 "restore the tablet's NV items from FILE (the file is kept)\n"
                                 "instead of upgrading")
                      ->option_text("FILE");
  // CLI11 applies an exclusion both ways, so one call covers either order on the command line.
  backup->excludes(restore);
  app.add_flag("--force", o.force,
               "restore a file whose IMEI is not the tablet's, or when the\n"
               "tablet's IMEI cannot be read")->needs(restore);
  auto* recover = app.add_flag("--recover", o.recover,
                               "recover a tablet that a failed upgrade left in download or\n"
                               "programmer mode (or in normal mode with its NV items\n"
                               "wiped or restored in part): the images written again and\n"
                               "its own NV items restored from the logged backup that you\n"
                               "confirm");
  recover->excludes(backup)->excludes(restore);
  // No needs() here: --imei goes with --recover or with --station, and needs() can only demand all
  // the options it names. The either-or is checked after the parse.
  auto* imei = app.add_option("--imei", o.imei,
                              "with --recover: the IMEI on the tablet's label, which must be\n"
                              "the one in the backup file (needed without a terminal); with\n"
                              "--station and one tablet: confirms its recovery offer")
                   ->option_text("DIGITS");
  auto* nv = app.add_option("--nv", o.nvPath,
                            "with --recover: restore from FILE (kept; it must hold an\n"
                            "IMEI record) instead of the logged backup")
                 ->option_text("FILE")
                 ->needs(recover);
  // Nothing is restored in this mode, so a backup file or a label's IMEI would have no use; both
  // are refused rather than ignored.
  app.add_flag("--images-only", o.imagesOnly,
               "with --recover: write the images only; the NV items are not\n"
               "restored")
      ->needs(recover)
      ->excludes(nv)
      ->excludes(imei);

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  ParsedCli result;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Every parse error ends with 64, whatever code CLI11 gives the exception; its own codes are
    // not those listed in the footer.
    result.exitCode = kExitUsage;
    result.text = std::string("k4-upgrade-cli: ") + e.what() + "\nTry 'k4-upgrade-cli --help'.\n";
    return result;
  }
  // Tested before the hand-written checks, so "--help --list --yes" prints the help. A broken
  // needs or excludes rule has already thrown by now and wins over --help.
  if (help) {
    result.text = app.help();
    return result;
  }
  if (version) {
    result.text = VersionText();
    return result;
  }
  // An empty path in CliOptions stands for "not given". Without this check, --backup-nv "" would
  // look like no backup request at all.
  const std::pair<const char*, const std::string*> files[] = {{"--trace", &o.tracePath},
                                                              {"--backup-nv", &o.backupNvPath},
                                                              {"--restore-nv", &o.restoreNvPath},
                                                              {"--nv", &o.nvPath}};
  for (const auto& [name, path] : files) {
    if (app.count(name) > 0 && path->empty()) {
      result.exitCode = kExitUsage;
      result.text = std::string("k4-upgrade-cli: ") + name +
                    " needs a file name\nTry 'k4-upgrade-cli --help'.\n";
      return result;
    }
  }
  if (o.list) {
    // Goes through every registered option, so one added later is refused beside --list without a
    // change here. For example, "--list --json" passes, while "--list --yes" is refused naming
    // --yes.
    for (const CLI::Option* given : app.get_options()) {
      const std::string name = given->get_name();
      if (given->count() == 0 || name == "--list" || name == "--json") continue;
      result.exitCode = kExitUsage;
      result.text = "k4-upgrade-cli: --list cannot be used with " + name +
                    "\nTry 'k4-upgrade-cli --help'.\n";
      return result;
    }
  }
  // --nv and --images-only need --recover, and --force needs --restore-nv, so refusing those two
  // here keeps them out of a station as well.
  if (o.station) {
    // A station upgrades: the stand-alone NV actions and the recovery are for one tablet.
    for (const char* single : {"--backup-nv", "--restore-nv", "--recover", "--location", "--trace"}) {
      if (app.count(single) > 0) {
        result.exitCode = kExitUsage;
        result.text = std::string("k4-upgrade-cli: --station cannot be used with ") + single +
                      "\nTry 'k4-upgrade-cli --help'.\n";
        return result;
      }
    }
  }
  if (app.count("--imei") > 0 && !o.recover && !o.station) {
    result.exitCode = kExitUsage;
    result.text = "k4-upgrade-cli: --imei requires --recover or --station\nTry 'k4-upgrade-cli --help'.\n";
    return result;
  }
  // An empty location means "the one tablet there is", so an empty value given on purpose must not
  // slip through as that default.
  if (app.count("--location") > 0 &&
      (o.location.empty() || o.location.find_first_of("\r\n") != std::string::npos)) {
    result.exitCode = kExitUsage;
    result.text = "k4-upgrade-cli: --location needs a USB location, such as 1-1.2\n";
    return result;
  }
  // Counts characters and accepts only '0' to '9': a number typed with blanks or dashes is
  // refused, as is an empty one.
  if (app.count("--imei") > 0 &&
      (o.imei.size() != 15 || !std::all_of(o.imei.begin(), o.imei.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    result.exitCode = kExitUsage;
    result.text = "k4-upgrade-cli: --imei needs the 15 digits of the IMEI\n";
    return result;
  }
  if (app.count("--wait") > 0) {
    // Must come before the upper limit: NaN compares false with everything, so "wait >
    // kMaxWaitSeconds" would let it through.
    if (!std::isfinite(wait)) {
      result.exitCode = kExitUsage;
      result.text = "k4-upgrade-cli: --wait needs a number of seconds\n";
      return result;
    }
    // The limit itself is allowed: 604800 passes, 604801 is refused.
    if (wait > kMaxWaitSeconds) {
      result.exitCode = kExitUsage;
      result.text = "k4-upgrade-cli: --wait takes at most 604800 seconds (a week)\n";
      return result;
    }
    // Set only when --wait was given, so "--wait 0" (give up at once) stays distinct from no
    // --wait (wait for ever).
    o.waitSeconds = wait;
  }
  // The only place that fills in the options; a new check belongs above it.
  result.options = o;
  return result;
}

}  // namespace k4::cli
