// Fault injection: what the tablet does wrong, armed by --fault or the control channel.
//
// FAULT := KIND[:FIELD]...  where a FIELD is a mode (diag|dload|stream), a command
// (0xNN, decimal, `any`, and in stream mode `block` for raw data blocks or `pblock` for
// the raw partition block), a key=value parameter, or a count: `once`, `n=N` or
// `always` (the default). The full list is in HelpText().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/mode.h"

namespace k4::sim {

enum class FaultKind {
  Drop,         // no answer
  Delay,        // answer after ms
  Split,        // answer in two writes with a pause of ms
  Crc,          // answer with a wrong CRC
  DiagError,    // DIAG error code instead of the answer
  DloadNak,     // DLOAD NAK with a reason
  StreamError,  // streaming error 0x0D with a code
  WrongAddr,    // acknowledgement address off by delta
  Status,       // a status record 0x1E with status/detail
  Override,     // the partition table always needs the override flag
  TableRefused, // the partition table is refused, with the override flag too
  Carrier,      // the second version text names another carrier
  NotPrepaid,   // the first version text lacks PREPAID
  ZeroImei,     // item 550 holds fifteen zero digits
  Nv,           // NV items inactive, read-only or failing
  Renumber,     // reappear under another port number after the switch to download mode
  NoReturn,     // stay away after a reset until a manual reset
  Busy,         // the subsystem status poll never reports 0
  Ignore,       // a mode-switch command answered but not acted on
  Vanish,       // stay away after the switch to download mode until `plug`
  Hold,         // stop taking input at a named point until `release`
  InvalidEsn,   // the ESN request answers 0xFFFFFFFF, as a tablet without a valid ESN
  NoSerial,     // the port is announced without a USB serial number
};

enum class NvFault { Inactive, ReadOnly, Fail, Corrupt };

inline constexpr int kAnyCommand = -1;
inline constexpr int kRawBlock = 0x100;  // a raw data block of the image transfer
inline constexpr int kPartitionBlock = 0x101;

struct Fault {
  FaultKind kind = FaultKind::Drop;
  std::optional<Mode> mode;  // nothing: any mode
  int command = kAnyCommand;
  int value = 0;     // code, reason, detail, ms, delta or port, by kind
  int status = 0;    // status of a Status fault
  std::string name;  // carrier name; the image of a Hold in raw blocks
  int at = 1;        // a Hold stops at the at-th matching request or block
  NvFault nv = NvFault::Inactive;
  bool nvWritesOnly = false;  // an nv fault that reads pass by
  bool nvKeep = false;        // a refused write stores its data all the same
  std::vector<std::pair<uint32_t, uint32_t>> items;  // inclusive ranges
  int remaining = -1;                                // -1: always
  std::string faultText;                             // as given
};

// Parses one FAULT; on failure returns nothing and sets `error`.
std::optional<Fault> ParseFault(std::string_view faultText, std::string* error);

class FaultSet {
 public:
  void Add(Fault fault) { m_faults.push_back(std::move(fault)); }
  void Clear() { m_faults.clear(); }
  bool Empty() const { return m_faults.empty(); }

  // The first armed fault of `kind` that matches; one use of it is consumed.
  std::optional<Fault> Take(FaultKind kind, Mode mode, int command = kAnyCommand);
  // A Hold armed for the request `command` (or the raw block of `image`): each call counts
  // one toward its at=N; the one that reaches it is consumed and returned.
  std::optional<Fault> TakeHold(Mode mode, int command, const std::string& image = {});
  // Disarms every fault of `kind`.
  void Drop(FaultKind kind);
  // An NV fault for a read or a `write` of `item`; consumed like Take.
  std::optional<Fault> TakeNv(uint32_t item, bool write);

 private:
  static bool Matches(const Fault& f, FaultKind kind, Mode mode, int command);
  std::optional<Fault> Consume(size_t index);
  std::vector<Fault> m_faults;
};

// The fault section of --help.
std::string_view FaultHelp();

}  // namespace k4::sim
