// One simulated tablet for engine tests: a private home (port registry, state folders),
// k4-sim as a child on a pty, the tool's waits scaled like the simulator's, and a
// sampling wait for conditions that other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/scoped_home.h"
#include "support/sim_process.h"

namespace k4::test {

// Samples `condition` every few milliseconds (real time) until it holds or `limitMs`
// passed; the limit only keeps a broken run from hanging.
inline bool WaitUntil(const std::function<bool()>& condition, int limitMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SimBench {
 public:
  explicit SimBench(double scale = 0.05) : m_scale(scale), m_timeScale(scale) {}

  // Starts the tablet and waits for its first port.
  SimAttached Start(std::vector<std::string> args = {}) {
    m_sim = std::make_unique<SimProcess>(K4_SIM_BINARY, m_home / "sim", m_home.PortsDir(),
                                         std::move(args), m_scale);
    const auto at = m_sim->WaitAttached(20000);
    return at.value_or(SimAttached{});
  }
  SimProcess& Sim() { return *m_sim; }
  std::string Control(const std::string& command) { return m_sim->Control(command); }

  // The requests the tablet received between TraceOn and TraceOff ("diag 0x41", ...).
  void TraceOn() { m_sim->TraceOn(); }
  std::vector<std::string> TraceOff() { return m_sim->TraceOff().value_or(std::vector<std::string>{}); }

 private:
  double m_scale;
  ScopedHome m_home;
  clock::ScopedTimeScale m_timeScale;
  std::unique_ptr<SimProcess> m_sim;
};

}  // namespace k4::test
