#include "sim/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace k4::sim {

std::string DefaultStateDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/k4-sim";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.local/share/k4-sim";
}

std::string HelpText() {
  std::string text = R"(Usage: k4-sim [OPTION]...
A simulated Kesto K4 tablet (Norla, prepaid) on a pseudo-terminal. It announces its
port in the per-user port registry with a description containing "Diag", prints one
line per event on stdout and runs until SIGINT or SIGTERM:
  attached COM<n> <device path> diag|dload|streaming
  detached COM<n>
  note <text>

Options:
  --state DIR       state directory (default ${XDG_DATA_HOME:-~/.local/share}/k4-sim):
                    identity.txt (ESN, IMEI, SPC, carrier, prepaid, version texts,
                    build id; editable), nv.txt (NV items; item 550 comes from the
                    IMEI), flash/ (written partitions), ram.bin, control (socket)
  --port N          first port number to try (default 101; the next free one is taken)
  --ports-dir DIR   port registry directory (default $K4_PORTS_DIR or the per-user one)
  --mode MODE       start in diag (default), dload or streaming mode
  --layout N        version strings answer layout by raw length: 291 (default, 291
                    bytes or more), 241 (241..290), 131 (131..240), 130 (130 or less)
  --fault FAULT      arm a fault; repeatable (see below)
  --help            this text

K4_TIME_SCALE scales the simulator's waits of 100 ms and more (re-enumeration,
delay faults); the wait for the tool to read an answer before a detach is not scaled.

Programmer check: "go" at 0x00500000 starts the programmer only when RAM there holds
a valid programmer image: signature "K4ARMPRG", its total length (LE32 at offset 8),
CRC-32 of the bytes after the 16-byte header (LE32 at offset 12).

Control channel: a Unix stream socket `control` in the state directory, one command
per line, answered `ok ...` or `error ...`:
  unplug | plug | manual-reset | fault FAULT | clear-faults | status
For example:  echo unplug | socat - UNIX-CONNECT:$STATE/control

)";
  text += FaultHelp();
  return text;
}

std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args, std::string* error) {
  ParsedArgs parsed;
  parsed.options.stateDir = DefaultStateDir();
  bool portsDirGiven = false;
  auto fail = [error](std::string why) -> std::optional<ParsedArgs> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string value;
    std::string name = arg;
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail("missing value for " + arg);
    }
    if (name == "--state") {
      if (value.empty()) return fail("empty --state");
      parsed.options.stateDir = value;
    } else if (name == "--port") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 65535) return fail("bad --port " + value);
      parsed.options.port = static_cast<uint32_t>(n);
    } else if (name == "--ports-dir") {
      parsed.options.portsDir = value;
      portsDirGiven = true;
    } else if (name == "--mode") {
      const auto mode = ParseMode(value);
      if (!mode) return fail("bad --mode " + value);
      parsed.options.startMode = *mode;
    } else if (name == "--layout") {
      const auto layout = ParseVersionLayout(value);
      if (!layout) return fail("bad --layout " + value + " (291, 241, 131 or 130)");
      parsed.options.layout = *layout;
    } else if (name == "--fault") {
      std::string why;
      auto fault = ParseFault(value, &why);
      if (!fault) return fail("bad --fault " + value + ": " + why);
      parsed.options.faults.push_back(std::move(*fault));
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (!portsDirGiven && !parsed.help) parsed.options.portsDir = DefaultPortsDir();
  return parsed;
}

}  // namespace k4::sim
