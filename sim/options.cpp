/*
 * Turns the command line into simulator options in two steps. CLI11 first fills a plain struct of
 * raw values and runs the check attached to an option as it parses; ParseArgs then converts those
 * values and fills in the default directories. Checks and conversions call the same parsers, which
 * is why the conversions use the results without testing them again. The raw struct has to outlive
 * the app object, since the app writes into its fields by reference.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>

#include "base/file_names.h"
#include "base/user_folders.h"

namespace k4::sim {

std::string DefaultStateDir() {
  // An empty base is handed on instead of joined, so that ParseArgs can tell that there is no
  // default and report it.
  const std::string base = DataHome();
  return base.empty() ? std::string() : JoinPath(base, "k4-sim");
}

namespace {

constexpr const char* kDescription =
    R"(A simulated Kesto K4 tablet (Norla, prepaid) on a pseudo-terminal. It announces its
port in the per-user port registry with a description containing "Diag", prints one
line per event on stdout and runs until SIGINT or SIGTERM:
  attached COM<n> <device path> diag|dload|streaming
  detached COM<n>
  note <text>
)";

// Ends with a blank line because MakeApp appends the fault list directly after it.
constexpr const char* kFooter = R"(
K4_TIME_SCALE scales the simulator's waits of 100 ms and more (re-enumeration,
delay faults); the wait for the tool to read an answer before a detach is not scaled.

Programmer check: "go" at 0x00500000 starts the programmer only when RAM there holds
a valid programmer image: signature "K4ARMPRG", its total length (LE32 at offset 8),
CRC-32 of the bytes after the 16-byte header (LE32 at offset 12).

Control channel: a Unix stream socket `control` in the state directory, one command
per line, answered `ok ...` or `error ...`:
  unplug | plug | manual-reset | fault FAULT | clear-faults | trace on|off | status
k4-sim control DIR COMMAND... sends one command to the simulator whose state
directory is DIR and prints its answer (exit 0 for ok, 1 otherwise), for example:
  k4-sim control "$STATE" fault nak:0x0F:once

)";

// The option values as typed; converted and checked after the parse.
struct RawArgs {
  std::string state;
  std::string portsDir;
  std::string mode;
  std::string layout;
  std::string location;
  std::vector<std::string> faults;
  uint32_t port = 101;
  // -1 means no bench socket was given; the option itself accepts only 3 and above, since 0 to 2
  // are the standard streams.
  int benchSocket = -1;
  bool help = false;
  bool version = false;
  bool keepNv = false;
};

// One description of the command line serves both the parse and --help.
std::unique_ptr<CLI::App> MakeApp(RawArgs& raw) {
  auto app = std::make_unique<CLI::App>(kDescription, "k4-sim");
  // CLI11's built-in help flag would end the parse with an exception, which ParseArgs would report
  // as an error. With it removed, -h is an ordinary flag that arrives in `help`.
  app->set_help_flag();
  app->footer(std::string(kFooter) + std::string(FaultHelp()));
  app->get_formatter()->column_width(22);
  app->add_flag("-h,--help", raw.help, "this text");
  app->add_flag("--version", raw.version, "the simulator's version");
  app->add_option("--state", raw.state,
                  "state directory (default ${XDG_DATA_HOME:-~/.local/share}/k4-sim):\n"
                  "identity.txt (ESN, USB serial, IMEI, SPC, carrier, prepaid, version\n"
                  "texts, build id; editable; a new state draws its own ESN and serial),\n"
                  "nv.txt (NV items; item 550 comes from the IMEI until a flash wipes\n"
                  "it), flash/ (written partitions), ram.bin, control (socket)")
      ->option_text("DIR")
      ->check([](const std::string& v) {
        // Refusing an empty value here lets ParseArgs read an empty string as "option not given"
        // and use the default.
        return v.empty() ? std::string("empty directory") : std::string();
      });
  app->add_option("--port", raw.port,
                  "first port number to try (default 101; the next free one is taken)")
      ->option_text("N")
      ->check(CLI::Range(1, 65535));
  app->add_option("--ports-dir", raw.portsDir,
                  "port registry directory (default $K4_PORTS_DIR or the per-user one)")
      ->option_text("DIR");
  app->add_option("--location", raw.location,
                  "the USB location to announce the port at, e.g. 1-1.2 (default:\n"
                  "none); kept across every re-enumeration, renumber included")
      ->option_text("LOC")
      ->check([](const std::string& v) {
        return v.empty() || v.find_first_of("\r\n") != std::string::npos
                   ? std::string("bad location: one line, not empty")
                   : std::string();
      });
  app->add_option("--usb-bench", raw.benchSocket,
                  "take each enumeration's port from a USB test bench over the\n"
                  "inherited Unix socket FD instead of a pty of its own; the port\n"
                  "registry is left alone (for tests of the tool's udev path)")
      ->option_text("FD")
      ->check(CLI::Range(3, 65535));
  app->add_option("--mode", raw.mode, "start in diag (default), dload or streaming mode")
      ->option_text("MODE")
      ->check([](const std::string& v) { return ParseMode(v) ? std::string() : "bad mode " + v; });
  app->add_option("--layout", raw.layout,
                  "version strings answer layout by raw length: 291 (default, 291\n"
                  "bytes or more), 241 (241..290), 131 (131..240), 130 (130 or less)")
      ->option_text("N")
      ->check([](const std::string& v) {
        return ParseVersionLayout(v) ? std::string()
                                     : "bad layout " + v + " (291, 241, 131 or 130)";
      });
  app->add_flag("--keep-nv", raw.keepNv,
                "writing cefs.mbn leaves the NV items as they are (by default it\n"
                "wipes them as on a tablet: they read as not active until written)");
  // A vector option in CLI11 can take several values after one flag. expected(1) limits each
  // --fault to one value and take_all collects the repeats, so `--fault drop --fault crc` would
  // hand over two texts to check.
  app->add_option("--fault", raw.faults, "arm a fault; repeatable (see below)")
      ->option_text("FAULT")
      ->expected(1)
      ->take_all()
      ->check([](const std::string& v) {
        std::string why;
        // The parsed fault is thrown away here; only success counts, and `why` supplies the reason
        // for the message. ParseArgs parses the same text again for its result.
        return ParseFault(v, &why) ? std::string() : "bad fault " + v + ": " + why;
      });
  return app;
}

}  // namespace

std::string HelpText() {
  // The values are never read; the app only needs fields to bind to while it formats the text.
  RawArgs raw;
  auto app = MakeApp(raw);
  return app->help();
}

std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args, std::string* error) {
  RawArgs raw;
  auto app = MakeApp(raw);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Failed option checks arrive here too, so their messages reach the caller by the same route
    // as syntax errors.
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
  ParsedArgs parsed;
  parsed.help = raw.help;
  parsed.version = raw.version;
  parsed.options.stateDir = raw.state.empty() ? DefaultStateDir() : raw.state;
  // A missing directory matters only for a real run, so --help and --version still work where no
  // home folder is known.
  if (parsed.options.stateDir.empty() && !parsed.help && !parsed.version) {
    if (error != nullptr)
      *error = "no state directory: no home folder is known; name one with --state";
    return std::nullopt;
  }
  parsed.options.port = raw.port;
  parsed.options.keepNv = raw.keepNv;
  parsed.options.location = raw.location;
  parsed.options.benchSocket = raw.benchSocket;
  // The dereference relies on the option's check having accepted the same text. When the option is
  // left out, the default in SimOptions stays in force; the layout on the next line works alike.
  if (!raw.mode.empty()) parsed.options.startMode = *ParseMode(raw.mode);
  if (!raw.layout.empty()) parsed.options.layout = *ParseVersionLayout(raw.layout);
  for (const std::string& text : raw.faults)
    parsed.options.faults.push_back(*ParseFault(text, nullptr));
  // Asks the app whether the option was given instead of testing for an empty string, because this
  // option has no check that refuses one. The default is looked up only for a real run.
  if (app->count("--ports-dir") > 0) {
    parsed.options.portsDir = raw.portsDir;
  } else if (!parsed.help && !parsed.version) {
    parsed.options.portsDir = DefaultPortsDir();
  }
  return parsed;
}

}  // namespace k4::sim
