// The tablet on its USB port: a pseudo-terminal per enumeration, announced in the
// per-user port registry, a poll loop that feeds the device and writes its answers,
// the re-enumeration on every mode switch, and the control socket.
//
// Control channel: a Unix stream socket `control` in the state directory; one command
// per line, each answered by one line `ok ...` or `error ...`:
//   unplug          detach the port now (the tablet keeps its mode)
//   plug            attach it again
//   manual-reset    restart in normal mode (also ends a `noreturn` wait)
//   fault FAULT      arm a fault (syntax in --help)
//   clear-faults    disarm all faults
//   release         let a tablet held by a `hold` fault take its input again
//   trace on|off    a note line `request MODE 0xNN` per request frame, and for an NV read
//                   or write `nv read|write ITEM data HEX...` (`note trace off` marks the end)
//   status          `ok attached|detached COM<n> [<path>] <mode> [waiting-for-manual-reset]
//                   [holding] [writing]`; `writing` while answers are still queued for the port
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/port_registry.h"
#include "sim/bench_ports.h"
#include "sim/device.h"

namespace k4::sim {

struct SimOptions {
  std::string stateDir;  // empty: memory only, no control socket
  std::string portsDir;
  uint32_t port = 101;
  Mode startMode = Mode::Diag;
  VersionLayout layout = VersionLayout::Long291;
  std::vector<Fault> faults;
  bool keepNv = false;  // writing cefs.mbn leaves the NV items as they are
  std::string location;  // the USB socket the tablet stands in; every enumeration keeps it
  // An inherited socket to a USB test bench (sim/bench_ports.h) that hands out each
  // enumeration's port; the registry is then left alone. -1: ptys of our own.
  int benchSocket = -1;
};

// Delays of the re-enumeration (scaled by K4_TIME_SCALE).
inline constexpr uint32_t kReenumerateMs = 1500;
inline constexpr uint32_t kProgrammerStartMs = 1000;
// How long a detach waits for the tool to read the last answer (real time).
inline constexpr uint32_t kDrainLimitMs = 2000;

class Simulator {
 public:
  using EventSink = std::function<void(const std::string&)>;

  static std::unique_ptr<Simulator> Create(const SimOptions& options, EventSink sink, std::string* error);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Runs until Stop(); returns the exit code (0 after a stop, 1 when the port could
  // not be announced at start).
  int Run();
  // Safe from other threads and from signal handlers.
  void Stop();

 private:
  struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    ~Pty();
  };
  struct Write {
    uint64_t due;
    Bytes bytes;
  };
  struct Client {
    int fd;
    std::string input;
  };

  Simulator(const SimOptions& options, EventSink sink, State state);
  bool OpenPty(std::unique_ptr<Pty>& pty);
  bool Attach();
  bool AttachToBench();
  void Detach();
  void Process(Outcome& out, uint64_t now);
  void StartSwitch(Transition transition, uint64_t now);
  void ScheduleAttach(Mode mode, uint32_t delayMs);
  void FlushWrites(uint64_t now);
  bool Drained(uint64_t now);
  // Clears the port's exclusive flag when the tool that set it is gone (no one holds its
  // lock); true while a live holder keeps it set.
  bool ClearStaleExclusive();
  void Note(const std::string& text);
  void AcceptClient();
  void ServeClient(Client& client, bool& closed);
  std::string Command(const std::string& line);
  int Timeout(uint64_t now) const;

  SimOptions m_options;
  EventSink m_sink;
  State m_state;
  FaultSet m_faults;
  Device m_device;
  uint32_t m_number;
  std::unique_ptr<Pty> m_pty;       // attached port
  std::unique_ptr<Pty> m_nextPty;   // opened at detach, so the next path differs
  std::optional<BenchPorts> m_bench;
  std::optional<PortAnnouncement> m_announcement;
  std::deque<Write> m_writes;
  std::optional<Transition> m_pendingSwitch;
  std::optional<uint64_t> m_drainStart;
  std::optional<uint64_t> m_attachAt;
  bool m_waitManualReset = false;
  bool m_exclusiveHeld = false;  // a live tool holds the port exclusive
  int m_wake[2] = {-1, -1};
  int m_listen = -1;
  std::vector<Client> m_clients;
  bool m_stop = false;
};

}  // namespace k4::sim
