// k4-sim: the simulated K4 tablet, and `k4-sim control` for a running one. See --help.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "context/program_info.h"
#include "sim/control_client.h"
#include "sim/options.h"

namespace {

// Null except around Run(), because a signal handler gets no argument of ours and has to find the
// simulator here.
k4::sim::Simulator* g_sim = nullptr;

void OnSignal(int) {
  if (g_sim != nullptr) g_sim->Stop();
}

}  // namespace

// Returns 2 for a bad command line, 1 when the simulator cannot be created, 0 after help or
// version, otherwise the code of the control command or of Run().
int main(int argc, char** argv) {
  k4::AnnounceTestSettings("k4-sim");
  if (argc >= 2 && std::string_view(argv[1]) == "control") {
    return k4::sim::RunControlCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string error;
  const auto parsed = k4::sim::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!parsed) {
    std::cerr << "k4-sim: " << error << "\nTry 'k4-sim --help'.\n";
    return 2;
  }
  if (parsed->help) {
    std::cout << k4::sim::HelpText();
    return 0;
  }
  if (parsed->version) {
    std::cout << k4::VersionText("k4-sim");
    return 0;
  }
  auto sim = k4::sim::Simulator::Create(
      parsed->options,
      [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        // Stdout is fully buffered when piped, so without the flush a reading program would see
        // events late.
        std::fflush(stdout);
      },
      &error);
  if (!sim) {
    std::cerr << "k4-sim: " << error << "\n";
    return 1;
  }
  g_sim = sim.get();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const int code = sim->Run();
  // `sim` is destroyed on return, so a late signal must find null here.
  g_sim = nullptr;
  return code;
}
