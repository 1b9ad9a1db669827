// The tablet without its USB port: takes the bytes the tool wrote, in whatever pieces
// they arrive, and returns what to write back and which mode switch follows. No I/O
// of its own besides the state directory, so it can be driven by the port loop, by
// tests and by the fuzzer alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/mode.h"
#include "sim/services.h"
#include "sim/state.h"
#include "sim/wire.h"

namespace k4::sim {

// One write to the port.
struct Reply {
  Bytes bytes;
  uint32_t delayMs = 0;       // before writing; scaled by the port loop
  size_t splitAt = 0;         // 0: one write; else two, the second after splitPauseMs
  uint32_t splitPauseMs = 0;
};

struct Outcome {
  std::vector<Reply> replies;
  Transition transition = Transition::None;
  std::vector<std::string> notes;
};

class Device {
 public:
  Device(State& state, FaultSet& faults, VersionLayout layout);

  Mode mode() const { return m_mode; }
  // Power on (or re-enumerate) in `mode`: volatile state of that mode starts afresh.
  void Start(Mode mode, Outcome& out);

  // Bytes from the tool; `nowMs` is the monotonic clock, used to drop stale partial
  // requests and to notice a raw transfer that stopped mid-block.
  void Feed(std::span<const uint8_t> bytes, uint64_t nowMs, Outcome& out);
  // When OnTimer wants to run next (nothing: no deadline).
  std::optional<uint64_t> Deadline() const;
  void OnTimer(uint64_t nowMs, Outcome& out);
  // With tracing on, every intact request frame gives a note "request MODE 0xNN", and
  // an NV read or write one more with the data it carries ("nv read 22 data 5A 00*127").
  void SetTrace(bool on) { m_trace = on; }
  // A Hold fault stopped the input at its point: the bytes after it wait, unread by the
  // tablet, until Release takes them (a power-on drops them).
  bool Holding() const { return m_holding; }
  void Release(uint64_t nowMs, Outcome& out);

 private:
  bool m_trace = false;
  void Keep(std::span<const uint8_t> rest, std::string note, Outcome& out);
  void TraceNvData(std::span<const uint8_t> payload, Outcome& out);
  void HandleFrame(const RawFrame& frame, Outcome& out);
  void HandleAt(Outcome& out);
  void Emit(int command, Answers answers, Outcome& out);

  State& m_state;
  FaultSet& m_faults;
  Mode m_mode = Mode::Diag;
  DiagService m_diag;
  DloadService m_dload;
  Programmer m_programmer;
  Bytes m_pending;  // bytes of a framed request not yet closed by a flag
  uint64_t m_lastByteMs = 0;
  bool m_holding = false;
  Bytes m_heldFrame;  // the body of the request held before, if any
  Bytes m_held;       // input after the hold point
};

// Partial requests older than this are noise from an earlier, abandoned write.
inline constexpr uint32_t kStalePartialMs = 1000;
// A raw block that stops arriving for this long is given up (never below 1 s).
inline constexpr uint32_t kRawStallMs = 3000;

}  // namespace k4::sim
