// The three pieces of software that answer on the tablet's port: the normal software's
// DIAG service, the boot ROM's DMSS download mode and the flash programmer. Each takes
// one decoded request payload and produces answer payloads (framing and faults are the
// device's job, see device.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/state.h"
#include "sim/wire.h"

namespace k4::sim {

enum class Transition { None, ToDload, ToStreaming, Restart };

struct Answers {
  std::vector<Bytes> payloads;
  Transition transition = Transition::None;
  std::vector<std::string> notes;
};

// ---------------------------------------------------------------- normal mode (DIAG)
enum class DiagCode : uint8_t {
  Esn = 0x01,
  BadCommand = 0x13,
  BadParameters = 0x14,
  BadLength = 0x15,
  BadMode = 0x18,
  NvRead = 0x26,
  NvWrite = 0x27,
  ModeChange = 0x29,
  VersionStrings = 0x39,
  SwitchToDownloader = 0x3A,
  Spc = 0x41,
  SpcLocked = 0x42,
  Subsystem = 0x4B,
  BuildId = 0x7C,
};

enum class NvStatus : uint16_t { Done = 0, Fail = 4, NotActive = 5, ReadOnly = 7 };

// The NV request and answer (133 bytes): code, item LE16, 128 data bytes, status LE16.
struct NvPacket {
  uint8_t code = 0;
  uint16_t item = 0;
  std::array<uint8_t, kNvItemSize> data{};
  uint16_t status = 0;
  static constexpr size_t kSize = 1 + 2 + kNvItemSize + 2;
  static std::optional<NvPacket> Decode(std::span<const uint8_t> payload);
  Bytes Encode() const;
};

// The version-strings answer layouts, named by the raw lengths the tool's decoder
// assigns to them.
enum class VersionLayout { Long291, Medium241, Short131, Tiny130 };
std::optional<VersionLayout> ParseVersionLayout(std::string_view text);

// Builds the 0x39 answer payload for `texts` (T0..T10) in `layout`.
Bytes BuildVersionStrings(const std::array<std::string, kVersionTexts>& texts, VersionLayout layout);

class DiagService {
 public:
  DiagService(State& state, FaultSet& faults, VersionLayout layout)
      : m_state(state), m_faults(faults), m_layout(layout) {}
  void PowerOn();
  Answers Handle(std::span<const uint8_t> request);
  static Bytes ErrorAnswer(uint8_t code, std::span<const uint8_t> request);

 private:
  Answers NvAccess(const NvPacket& request);
  Answers ImeiAccess(const NvPacket& request, const NvItem* item, bool write, bool refused);
  // Keeps a write's data (a note in `out` when it cannot be persisted).
  bool StoreNv(const NvPacket& request, Answers& out);
  State& m_state;
  FaultSet& m_faults;
  VersionLayout m_layout;
  bool m_unlocked = false;
  bool m_offline = false;
  int m_busyPolls = 0;
};

// ---------------------------------------------------------- boot ROM download mode
enum class DloadCode : uint8_t {
  Go = 0x05, Nop = 0x06, Params = 0x07, ParamsAnswer = 0x08, Reset = 0x0A, Write32 = 0x0F,
  Ack = 0x02, Nak = 0x03,
};

enum class NakReason : uint16_t {
  BadFcs = 1, BadAddress = 2, BadLength = 3, TooShort = 4, TooLong = 5, UnknownCommand = 6,
};

inline constexpr uint32_t kRamBase = 0x00500000;
inline constexpr uint32_t kRamSize = 0x00100000;
inline constexpr uint16_t kDloadMaxBlock = 1017;

class DloadService {
 public:
  explicit DloadService(State& state) : m_state(state) {}
  void PowerOn();
  Answers Handle(std::span<const uint8_t> request);
  static Bytes Nak(uint16_t reason);

 private:
  State& m_state;
  std::vector<uint8_t> m_ram;
  uint32_t m_highWater = 0;
};

// --------------------------------------------------------- flash programmer (streaming)
enum class StreamCode : uint8_t {
  Hello = 0x01, HelloAnswer = 0x02, Write = 0x07, WriteAck = 0x08, Nop = 0x09, NopAnswer = 0x0A,
  Reset = 0x0B, ResetAnswer = 0x0C, Error = 0x0D, Close = 0x15, CloseAnswer = 0x16,
  Security = 0x17, SecurityAnswer = 0x18, PartitionTable = 0x19, PartitionAnswer = 0x1A,
  OpenMulti = 0x1B, OpenMultiAnswer = 0x1C, ImageSize = 0x1D, Status = 0x1E,
};

enum class StreamErr : uint32_t {
  BadAddress = 2, BadLength = 3, ShortPacket = 4, BadCommand = 5, Failed = 7,
  OutOfSequence = 15, OutOfSpace = 18,
};

inline constexpr size_t kRawBlockSize = 135168;
inline constexpr size_t kPartitionBlockSize = kRawBlockSize + 4;
inline constexpr uint32_t kMaxImageLength = 0x40000000;

// The image size request: 1D 00 60 00 00, length big-endian, flag.
struct ImageSizeRequest {
  uint32_t length = 0;
  uint8_t flag = 0;
  static std::optional<ImageSizeRequest> Decode(std::span<const uint8_t> payload);
};

// The partition block type byte -> flash file; empty when unknown.
std::string RawImageName(uint8_t type);

class Programmer {
 public:
  Programmer(State& state, FaultSet& faults) : m_state(state), m_faults(faults) {}
  void PowerOn();
  Answers Handle(std::span<const uint8_t> request);

  // The raw transfer after an image size request. While RawActive(), bytes go to
  // FeedRaw until a block boundary meets a flag byte (the tool speaks framed again).
  bool RawActive() const { return m_raw != RawPhase::None; }
  bool RawAtBoundary() const { return m_rawBuffer.empty(); }
  // The image whose data blocks are coming, or "" before its partition block.
  std::string RawDataImage() const { return m_raw == RawPhase::DataBlocks ? m_rawImage : std::string(); }
  size_t RawWanted() const;
  // Appends to the block in progress; complete blocks are judged. `command` tells the
  // caller which block kind was judged (kRawBlock, kPartitionBlock) for faults.
  std::optional<Answers> FeedRaw(std::span<const uint8_t> bytes, size_t& used, int& command);
  void AbortRaw(const char* why, Answers& out);
  static Bytes Error(StreamErr code);

 private:
  enum class RawPhase { None, PartitionBlock, DataBlocks };
  Answers JudgePartitionBlock();
  Answers JudgeDataBlock();
  Answers OpenImage(uint8_t type, std::span<const uint8_t> header);
  Answers PartitionTable(std::span<const uint8_t> request);

  State& m_state;
  FaultSet& m_faults;
  bool m_secure = false;
  int m_openType = -1;  // open multi-image type, -1 none
  RawPhase m_raw = RawPhase::None;
  uint32_t m_imageLength = 0;
  std::string m_rawImage;
  Bytes m_rawBuffer;
};

}  // namespace k4::sim
