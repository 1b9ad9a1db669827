// The DLOAD requests to the boot ROM's download mode and the decoder of its answers.
#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "link/packet.h"
#include "protocol/dload/dload_commands.h"
#include "protocol/dload/dload_texts.h"

namespace k4 {

// Sends the boot ROM's download-mode requests, decodes the answers and turns failures into
// readable sentences. A request method first calls PrepareDload, which resets the packet and sets
// mode and command code, then fills m_req.dload if the command has operands, then calls Exchange.
// BuildDloadRequest turns those fields into bytes, and DecodeDloadAnswer fills m_rsp from the
// received body. Failure reasons travel in m_strLastError, which WrapLastError puts into the
// sentence of the request.
const char* dload::DloadNakText(uint16_t reason) {
  switch (reason) {
    case 1: return "invalid frame check sequence";
    case 2: return "destination address is invalid";
    case 3: return "operation length is invalid";
    case 4: return "packet was too short for this cmd";
    case 5: return "packet was too long for phone's buffer";
    case 6: return "packet command code was unknown";
    case 7: return "operation did not succeed";
    case 8: return "intelligent ID code was wrong";
    case 9: return "programming voltage out of spec";
    case 10: return "readback verify did not match";
    case 11: return "not permitted without unlock";
    case 12: return "invalid security code";
    default: return "";
  }
}

namespace {

constexpr uint8_t kDeviceIndexLimit = 35;
constexpr uint8_t kSizeCodeLimit = 7;
constexpr char kUnknownName[] = "Unknown";

// Codes 2 and 3 share one size, so a size cannot be mapped back to its code. Code 5 gives
// 0x400000, which is 4 MiB; 0 marks a code outside 1..6.
uint32_t FlashSizeOfCode(uint8_t sizeCode) {
  switch (sizeCode) {
    case 1: return 0x80000;
    case 2:
    case 3: return 0x100000;
    case 4: return 0x200000;
    case 5: return 0x400000;
    case 6: return 0x800000;
    default: return 0;
  }
}

// The parameters answer: code, two bytes, one little-endian word (the one exception on
// this wire), a byte, the size code and the device index.
FlashInfo DecodeFlashInfo(std::span<const uint8_t> body) {
  FlashInfo info;
  info.code = bytes::At(body, 0);
  info.param1 = bytes::At(body, 1);
  info.param2 = bytes::At(body, 2);
  info.param3 = bytes::Le32(body, 3);
  info.param4 = bytes::At(body, 7);
  info.sizeCodeReceived = bytes::At(body, 8);
  info.flashSize = FlashSizeOfCode(info.sizeCodeReceived);
  const uint8_t deviceIndex = bytes::At(body, 9);
  // Index 34 is kept and 35 becomes 0, so a 0 here may also stand for an index out of range.
  info.deviceIndex = deviceIndex < kDeviceIndexLimit ? deviceIndex : 0;
  // The size above comes from the raw code, which stays in sizeCodeReceived: a received 7 gives
  // flashSize 0 and sizeCode 0.
  info.sizeCode = info.sizeCodeReceived < kSizeCodeLimit ? info.sizeCodeReceived : 0;
  // sizeof counts the terminating zero, so 8 bytes are copied and each name array must hold at
  // least that many.
  std::memcpy(info.makerName.data(), kUnknownName, sizeof(kUnknownName));
  std::memcpy(info.deviceName.data(), kUnknownName, sizeof(kUnknownName));
  return info;
}

// Operands must be filled in after this call, since it resets the packet.
void PrepareDload(CPacket& packet, dload::Command command) {
  packet.Reset();
  packet.m_nMode = ModeDload;
  packet.m_req.code = dload::ToByte(command);
}

}  // namespace

void CPacket::BuildDloadRequest() {
  uint8_t* out = m_txBuffer.data();
  // A reference, so each byte appended also advances the packet's own transmit length.
  uint32_t& pos = m_txLength;
  const auto& d = m_req.dload;
  out[pos++] = m_req.code;
  switch (static_cast<dload::Command>(m_req.code)) {
    case dload::Command::Go: bytes::PutBe32(out, pos, d.address); break;
    case dload::Command::Write32: {
      // The clamped value is both sent and used for the copy, so the length field matches the data
      // behind it. With 16 data bytes the request is 1 + 4 + 2 + 16 = 23 bytes.
      const auto length = static_cast<uint16_t>(std::min<size_t>(d.length, kDloadMaxBlock));
      bytes::PutBe32(out, pos, d.address);
      bytes::PutBe16(out, pos, length);
      std::copy_n(d.data.begin(), length, out + pos);
      pos += length;
      break;
    }
    default: break;  // the code byte alone
  }
}

bool CPacket::DecodeDloadAnswer() {
  const std::span<const uint8_t> body(m_rxBuffer.data(), m_rxBodyLength);
  switch (static_cast<dload::Answer>(m_rsp.code)) {
    case dload::Answer::Nak:
      // The reason follows the code byte, high byte first: 00 07 is reason 7, "operation did not
      // succeed".
      m_rsp.nakReason = bytes::Be16(body, 1);
      m_strLastError = dload::DloadNakText(m_rsp.nakReason);
      return false;
    case dload::Answer::Parameters: m_rsp.flashInfo = DecodeFlashInfo(body); return true;
    // Callers that need one particular answer must therefore compare m_rsp.code themselves, as
    // DloadNop does.
    default: return true;  // an acknowledgement, or any other code
  }
}

bool CPacket::DloadNop() {
  PrepareDload(*this, dload::Command::Nop);
  // Only an acknowledgement proves a loader: other software may answer this frame too.
  if (Exchange(dload::kNopTries, dload::kTimeoutMs) &&
      m_rsp.code == dload::ToByte(dload::Answer::Ack)) {
    return true;
  }
  WrapLastError(dload::kNopFailed);
  return false;
}

bool CPacket::DloadReset() {
  PrepareDload(*this, dload::Command::Reset);
  // Unlike in DloadNop, the answer's code is not checked here.
  if (Exchange(dload::kResetTries, dload::kTimeoutMs)) return true;
  WrapLastError(dload::kResetFailed);
  return false;
}

// True does not promise parameters: the caller must look at info.code. The caller's old contents
// are replaced on both outcomes.
bool CPacket::DloadGetFlashInfo(FlashInfo& info) {
  PrepareDload(*this, dload::Command::GetParameters);
  if (!Exchange(dload::kGetParametersTries, dload::kTimeoutMs)) {
    WrapLastError(dload::kGetParametersFailed);
    info = FlashInfo{};
    return false;
  }
  // Another accepted answer carries no parameters: hand back its code and nothing stale.
  info = FlashInfo{};
  if (m_rsp.code == dload::ToByte(dload::Answer::Parameters)) info = m_rsp.flashInfo;
  info.code = m_rsp.code;
  return true;
}

bool CPacket::DloadGo() {
  PrepareDload(*this, dload::Command::Go);
  // Must stay equal to kProgrammerLoadAddress, where UploadProgrammer puts the first block.
  m_req.dload.address = dload::kProgrammerAddress;
  if (Exchange(dload::kGoTries, dload::kTimeoutMs)) return true;
  WrapLastError(dload::kGoFailed);
  return false;
}

bool CPacket::DloadWrite32(std::span<const uint8_t> data, uint32_t address, uint16_t length) {
  // Checked before the packet is prepared, so a refused block changes only the error text. The
  // length is separate from the span because UploadProgrammer passes its whole buffer even for a
  // short last block; length 0 is accepted.
  if (length > kDloadMaxBlock || length > data.size()) {
    m_strLastError =
        length > kDloadMaxBlock
            ? Format(dload::kBlockTooLong, unsigned{length}, static_cast<unsigned>(kDloadMaxBlock))
            : Format(dload::kBlockShort, unsigned{length}, data.size());
    // The reason must already be in m_strLastError, because this wraps it into the sentence.
    WrapLastError(dload::kWrite32Failed);
    return false;
  }
  PrepareDload(*this, dload::Command::Write32);
  m_req.dload.address = address;
  m_req.dload.length = length;
  std::copy_n(data.begin(), length, m_req.dload.data.begin());
  if (Exchange(dload::kWrite32Tries, dload::kTimeoutMs)) return true;
  WrapLastError(dload::kWrite32Failed);
  return false;
}

}  // namespace k4
