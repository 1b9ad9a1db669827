// CPacket: the protocol object of one tablet's port, owned by that tablet's document. It is
// the serial port (CSerial), holds the request about to be sent, the frame buffers, the
// decoded answer and the text of the last failure. The DIAG, DLOAD and streaming requests are its members; each family lives
// in its own files under protocol/.
//
// Convention: every device operation returns true or false; on false m_strLastError holds
// the reason, usually wrapped into the operation's own "Cannot ..., Since %s" sentence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/format.h"
#include "link/serial.h"

namespace k4 {

enum class PacketMode : int32_t { ModeDiag = 0, ModeDload = 1, ModeStreaming = 2, ModeRaw = 3 };
using enum PacketMode;

inline constexpr size_t kRxBufferSize = 2048;
// The largest frame the tool builds is a full stream write: 1,031 request bytes with
// CRC, every byte escaped, plus two flags.
inline constexpr size_t kTxBufferSize = 2 * 1031 + 2;
// The longest payload a frame can carry: with its CRC, every byte escaped, and two flags.
inline constexpr size_t kMaxFramePayload = (kTxBufferSize - 2) / 2 - 2;
inline constexpr size_t kNvDataSize = 128;
inline constexpr size_t kDloadMaxBlock = 1017;
inline constexpr size_t kStreamPayloadSize = 1024;
inline constexpr size_t kStreamDataRoom = 1031;
inline constexpr size_t kMaxAcks = 64;

// The nine version texts of the device as handed to callers (303 bytes).
struct VersionStrings {
  uint8_t lead = 0;                            // stays 0
  std::array<std::array<char, 31>, 9> text{};  // NUL-terminated, at most 30 characters
  std::array<uint8_t, 13> tail1{};             // stays 0
  std::array<uint8_t, 10> tail2{};             // stays 0
};
static_assert(sizeof(VersionStrings) == 303);

// The DLOAD loader's parameters (212 bytes).
struct FlashInfo {
  uint8_t code = 0;
  uint8_t param1 = 0;
  uint8_t param2 = 0;
  uint32_t param3 = 0;  // answer bytes 3..6 taken as one little-endian value
  uint8_t param4 = 0;
  uint8_t sizeCodeReceived = 0;
  uint32_t flashSize = 0;
  uint8_t deviceIndex = 0;
  uint8_t sizeCode = 0;
  std::array<char, 64> makerName{};
  std::array<char, 128> deviceName{};
};
static_assert(sizeof(FlashInfo) == 212);

// Request fields: the command code, then the parameters of each protocol's commands.
struct RequestFields {
  uint8_t code = 0;
  struct Diag {
    uint8_t subsystem = 0;
    uint16_t itemOrMode = 0;  // NV item identifier, or the mode code of 0x29
    std::array<uint8_t, kNvDataSize> nvData{};
    uint16_t nvStatus = 0;
  } diag;
  struct Dload {
    uint32_t address = 0;
    uint16_t length = 0;
    std::array<uint8_t, kDloadMaxBlock> data{};
  } dload;
  struct Stream {
    std::array<uint8_t, 8> p{};  // p1..p8
    std::array<uint8_t, kStreamDataRoom> data{};
  } stream;
};

// Response fields: the response code, then what each decoder stores.
struct ResponseFields {
  uint8_t code = 0;
  // DIAG
  uint32_t esn = 0;
  uint16_t nvItem = 0;
  std::array<uint8_t, kNvDataSize> nvData{};
  uint16_t nvStatus = 0;
  uint16_t modeEcho = 0;
  uint16_t subsystemStatus = 0;
  std::array<uint8_t, 11> buildHeader{};
  std::array<uint8_t, 256> buildText{};
  struct Versions {
    std::array<std::array<char, 31>, 9> t{};  // T0..T8
    std::array<char, 13> t9{};
    std::array<uint8_t, 10> t10{};
  } versions;
  // DLOAD
  uint16_t nakReason = 0;
  FlashInfo flashInfo{};
  // Streaming: the four bytes after 0x0D (error code) or 0x1E (status, detail, 2 more)
  std::array<uint8_t, 4> stream{};
};

// Told of every byte sequence the packet writes to or reads from its port, on the thread
// that does the I/O. Off unless a trace is set; it must not use the packet.
class PacketTrace {
 public:
  virtual ~PacketTrace() = default;
  virtual void Sent(PacketMode mode, std::span<const uint8_t> bytes) = 0;
  virtual void Received(PacketMode mode, std::span<const uint8_t> bytes) = 0;
};

class CPacket : public CSerial {
 public:
  CPacket();
  virtual ~CPacket();
  CPacket(const CPacket&) = delete;
  CPacket& operator=(const CPacket&) = delete;

  // ---- exchange (link/packet.cpp) ----
  void Reset();
  bool Exchange(uint8_t tries, uint32_t timeoutMs);
  // Purges both directions and writes `data` in one write; true when all went out.
  bool SendBytes(std::span<const uint8_t> data);
  // The port's read and write, seen by the trace when one is set.
  size_t Read(uint8_t* buffer, size_t size);
  size_t Write(std::span<const uint8_t> data);
  void SetTrace(PacketTrace* trace) { m_pTrace = trace; }

  // How the wait for a framed answer ended.
  enum class Arrival { Whole, Part, Nothing, TooLarge };
  // Reads a framed answer into m_rxBuffer as it arrives, until its first whole frame has
  // come or `timeoutMs` has passed. A frame is whole at the first raw 0x7E after a byte
  // that is not 0x7E: flags before it are fill (escaped flags travel as 7D 5E, so an
  // escape before a flag does not count). `frameEnd` is then the byte count up to and
  // including that flag; m_rxCount counts every byte read, which may go past it. More
  // than kRxBufferSize bytes without a whole frame end the wait at once. The trace is not
  // told; see TraceAnswer.
  Arrival ReceiveFrame(uint32_t timeoutMs, size_t& frameEnd);
  // Tells the trace of the answer now in m_rxBuffer, as one piece.
  void TraceAnswer();
  // The failure reason of a wait that ended without a whole frame.
  static const char* ArrivalReason(Arrival arrival);

  // ---- framing (link/frame.cpp) ----
  // Frames the request in m_txBuffer; its length, or 0 (nothing framed) when the payload
  // is longer than kMaxFramePayload.
  uint32_t EncodeFrame();
  bool DecodeFrame();

  // ---- DIAG (protocol/diag) ----
  void BuildDiagRequest();
  bool DecodeDiagAnswer();
  // Reset, ModeDiag and the command code: the one line before a caller-built request
  // (the subsystem status poll 0x4B, which the mode move repeats on its own terms).
  void PrepareDiag(uint8_t code);
  bool DiagGetEsn(uint32_t& esn);
  bool DiagGetSoftwareVersion(std::span<uint8_t, 256> text);
  bool DiagGetVersionStrings(VersionStrings& versions);
  bool DiagOffline();
  bool DiagReset();
  // The service programming code (request 0x41): accepted when an intact answer with the
  // request's code comes back. Callers word their own failure texts.
  bool DiagSendSpc();
  bool DiagSwitchToDownloader();
  bool DiagNvRead(uint16_t item, std::span<uint8_t, kNvDataSize> data, uint16_t& status);
  bool DiagNvWrite(uint16_t item, std::span<const uint8_t, kNvDataSize> data, uint16_t& status);
  bool DiagCommunicate();
  bool AtSwitchToDiag();
  bool ProbeRaw();
  // The six-digit service programming code sent by request 0x41.
  void SetSpc(const std::array<char, 6>& spc) { m_spc = spc; }

  // ---- DLOAD (protocol/dload) ----
  void BuildDloadRequest();
  bool DecodeDloadAnswer();
  bool DloadNop();
  bool DloadReset();
  bool DloadGetFlashInfo(FlashInfo& info);
  bool DloadGo();
  bool DloadWrite32(std::span<const uint8_t> data, uint32_t address, uint16_t length);

  // ---- streaming (protocol/streaming) ----
  void BuildStreamRequest();
  bool CheckStreamAnswer();
  bool StreamExchange(uint32_t timeoutMs);
  bool ScanStreamFrames();
  bool DecodeStreamFrame(size_t openFlag, size_t closeFlag);
  // Decodes one streaming frame, its stuffed bytes without flags, as the frame scan
  // does (acknowledgements listed, a status record stored, an error's text set). Its
  // answer code when it is intact and no error; nothing otherwise, the reason set.
  std::optional<uint8_t> TakeStreamFrame(std::span<const uint8_t> stuffed);
  bool ReadStreamFrame();
  // An unframed send of the streaming protocol (a partition or data block) or the
  // image-size request: what the answers to earlier sends left behind (a status record,
  // frames staged by ReadStreamFrame) is dropped first, so only answers to this send
  // count. Bytes that arrive after the send are kept.
  bool SendStreamBytes(std::span<const uint8_t> data);
  bool EnterSecurityMode();
  bool SendPartitionTable(std::span<const uint8_t> table);
  bool OpenMultiImage(uint8_t type, std::span<const uint8_t> payload);
  bool StreamWrite(uint32_t address, std::span<const uint8_t> data);
  bool ClosePacket();
  bool SendImageSize(uint32_t length);

  // ---- members, in their fixed order ----
  uint8_t m_ackCount = 0;
  std::array<uint32_t, kMaxAcks> m_ackAddress{};
  RequestFields m_req;
  ResponseFields m_rsp;
  uint32_t m_txLength = 0;
  std::array<uint8_t, kTxBufferSize> m_txBuffer{};
  uint16_t m_rxCount = 0;
  // One byte more than the 2,048 that may arrive: a frame without its leading flag is
  // shifted up by one to make room for it.
  std::array<uint8_t, kRxBufferSize + 1> m_rxBuffer{};
  std::string m_strLastError;
  std::string m_strMessage;
  PacketMode m_nMode = ModeDiag;
  std::array<uint8_t, kStreamPayloadSize> m_streamPayload{};
  uint32_t m_streamPayloadLength = 0;
  std::array<uint8_t, 1024> m_stageBuffer{};
  uint32_t m_stageCount = 0;
  uint32_t m_stagePos = 0;
  int32_t m_imageSizeFlag = 0;
  std::array<uint8_t, 4> m_imageSize{};
  bool m_bOverride = false;
  uint16_t m_rxRawLength = 0;
  uint32_t m_rxBodyLength = 0;

 private:
  // Wraps m_strLastError into `sentence` (a format with one %s), via m_strMessage.
  void WrapLastError(const char* sentence);
  // The wait for an unframed answer (raw requests); true when something was read.
  bool ReceiveUnframed(uint32_t timeoutMs);
  // ReceiveFrame behind the m_rxCount bytes already read, within `limitMs` of tick `t0`.
  Arrival AwaitFrame(uint64_t t0, uint64_t limitMs, size_t& frameEnd);
  // Reads what is waiting in the port behind m_rxCount, without a wait.
  void ReadWaiting();
  // Traces the first `count` bytes of m_rxBuffer and drops them.
  void ConsumeReceived(size_t count);
  // One try's wait for the answer of the streaming request in m_req: frames that are
  // neither that answer nor an error are read past until the try's time is up. The
  // frames that came with the answer are judged too. With `asExchange` the answer is
  // then decoded as a single frame (DecodeFrame, with the answer's own rules such as the
  // partition table's status), else as the frame scan decodes it.
  bool AwaitStreamAnswer(uint32_t timeoutMs, bool asExchange);
  static constexpr uint32_t kUnframedSampleMs = 10;
  friend class CPacketTestAccess;

  std::array<char, 6> m_spc = {'2', '7', '1', '8', '2', '8'};
  PacketTrace* m_pTrace = nullptr;
};

}  // namespace k4
