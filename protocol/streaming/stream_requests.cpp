// The streaming requests to the flash programmer: the request builder, the judge of
// answers that arrive through CPacket::Exchange, and the request operations.
#include <algorithm>

#include "base/clock.h"
#include "base/bytes.h"
#include "link/link_texts.h"
#include "link/packet.h"
#include "protocol/streaming/stream_commands.h"
#include "protocol/streaming/stream_texts.h"

namespace k4 {

// Numbers missing from the table, such as 1, 6 and 11, reach the default as well, so the result is
// never null. It points to a literal and needs no release.
const char* stream::StreamErrorText(uint32_t code) {
  switch (code) {
    case 2: return "Invalid destination address";
    case 3: return "Invalid length";
    case 4: return "Unexpected end of packet";
    case 5: return "Invalid Command";
    case 7: return "Operation failed";
    case 8: return "Wrong Flash Intelligent ID";
    case 9: return "Bad programming voltage";
    case 10: return "Write-verify failed";
    case 12: return "Incorrect security code";
    case 13: return "Cannot power down phone";
    case 14: return "NAND flash programming not supported";
    case 15: return "Command out of sequence";
    case 16: return "Close did not succeed";
    case 17: return "Incompatible feature bits";
    case 18: return "Out of space";
    default: return "Illegal reason";
  }
}

namespace {

// Answer codes that CPacket::Exchange accepts for any streaming request.
constexpr std::array<uint8_t, 16> kAcceptedAnswers = {
    0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x17, 0x18, 0x1C, 0x1E, 0x79};

// Reset runs first, so callers fill in parameters and payload after this call and not before it.
void PrepareStream(CPacket& packet, stream::Command command) {
  packet.Reset();
  packet.m_nMode = ModeStreaming;
  packet.m_req.code = stream::ToByte(command);
}

// The payload of a partition-table or open-multi-image request goes to m_streamPayload.
bool PrepareStreamPayload(CPacket& packet, stream::Command command,
                          std::span<const uint8_t> payload) {
  // The size is judged before the packet is touched: a payload of exactly kStreamPayloadSize bytes
  // passes, one byte more is refused and nothing is sent.
  if (payload.size() > kStreamPayloadSize) {
    packet.m_strLastError = Format(stream::kDataTooLarge, payload.size(), kStreamPayloadSize);
    return false;
  }
  PrepareStream(packet, command);
  std::copy(payload.begin(), payload.end(), packet.m_streamPayload.begin());
  packet.m_streamPayloadLength = static_cast<uint32_t>(payload.size());
  return true;
}

}  // namespace

// Appends the plain request at m_txLength: the code byte, then what the command needs. It adds no
// flags, checksum or escapes and does not set m_txLength to 0 itself, so the position must be
// right on entry. A write of two bytes to address 0x400 gives 07 00 04 00 00 and the two bytes,
// seven in all.
void CPacket::BuildStreamRequest() {
  uint8_t* out = m_txBuffer.data();
  uint32_t& pos = m_txLength;
  const auto put = [&](std::span<const uint8_t> part) {
    std::copy(part.begin(), part.end(), out + pos);
    pos += static_cast<uint32_t>(part.size());
  };
  // The length is capped again here, at the same limit PrepareStreamPayload enforces, so a wrong
  // m_streamPayloadLength cannot stretch the copy.
  const std::span<const uint8_t> payload(
      m_streamPayload.data(), std::min<size_t>(m_streamPayloadLength, kStreamPayloadSize));
  const auto& s = m_req.stream;
  out[pos++] = m_req.code;
  switch (static_cast<stream::Command>(m_req.code)) {
    case stream::Command::Hello:
      // The -1 drops the terminating zero of the literal. With 32 characters of text, the code
      // byte and three trailing bytes, the request is 36 bytes long.
      put({reinterpret_cast<const uint8_t*>(stream::kHelloText), sizeof(stream::kHelloText) - 1});
      out[pos++] = stream::kHelloVersion;
      out[pos++] = stream::kHelloCompatibleVersion;
      out[pos++] = stream::kHelloFeatureBits;
      break;
    case stream::Command::Write: {
      // p1..p4 the address; p5..p8 the data count, which itself is not sent.
      const size_t count = std::min<size_t>(bytes::Le32(s.p, 4), kStreamPayloadSize);
      // StreamWrite stored the address least significant byte first, so its four bytes are copied
      // as they stand. A full block of 1,024 bytes makes a request of 1 + 4 + 1024 = 1029 bytes.
      put(std::span(s.p).first(4));
      put(std::span(s.data).first(count));
      break;
    }
    case stream::Command::Nop: out[pos++] = stream::kNopParameter; break;
    case stream::Command::SecurityMode: out[pos++] = s.p[0]; break;
    case stream::Command::PartitionTable:
      out[pos++] = m_bOverride ? 0x01 : 0x00;
      put(payload);
      break;
    case stream::Command::OpenMultiImage:
      // The type alone decides what is sent: type 2 gives 1B 02, and a payload passed with it is
      // dropped without an error; type 5 gives 1B 05 and the payload; type 22 gives only 1B.
      switch (stream::ImagePayloadOf(s.p[0])) {
        case stream::ImagePayload::TypeAndPayload:
          out[pos++] = s.p[0];
          put(payload);
          break;
        case stream::ImagePayload::TypeOnly: out[pos++] = s.p[0]; break;
        case stream::ImagePayload::CodeOnly: break;
      }
      break;
    case stream::Command::ImageSize:
      put(stream::kImageSizePrefix);
      // SendImageSize stored the length most significant byte first: 0x00123456 goes out as 00 12
      // 34 56.
      put(m_imageSize);
      out[pos++] = m_imageSizeFlag != 0 ? 0x01 : 0x00;
      break;
    default: break;  // reset, close: the code byte alone
  }
}

// The code is checked against one set for all requests, not against the request that was sent, so
// an ack passes here whatever was asked. 0x0D and 0x1A are left out of that set on purpose of the
// switch: the first is a failure, the second depends on its status byte.
bool CPacket::CheckStreamAnswer() {
  const std::span<const uint8_t> body(m_rxBuffer.data(), m_rxBodyLength);
  if (std::ranges::find(kAcceptedAnswers, m_rsp.code) != kAcceptedAnswers.end()) return true;
  switch (static_cast<stream::Answer>(m_rsp.code)) {
    case stream::Answer::Error:
      // Kept for the caller; the reason text is left as it was.
      for (size_t i = 0; i < m_rsp.stream.size(); ++i) m_rsp.stream[i] = bytes::At(body, 1 + i);
      return false;
    case stream::Answer::PartitionTable: {
      const auto status = static_cast<stream::PartitionStatus>(bytes::At(body, 1));
      if (status == stream::PartitionStatus::Accepted) return true;
      // This try still fails; the flag is how SendPartitionTable learns that a second request is
      // worth sending. Any other nonzero status fails without the flag.
      if (status == stream::PartitionStatus::OverrideRequired) m_bOverride = true;
      return false;
    }
    default: return false;
  }
}

bool CPacket::EnterSecurityMode() {
  PrepareStream(*this, stream::Command::SecurityMode);
  m_req.stream.p[0] = stream::kSecurityMode;
  if (StreamExchange(stream::kSecurityTimeoutMs)) return true;
  // StreamExchange sets m_strLastError on each of its failure paths, and that reason fills the %s
  // of the sentence.
  WrapLastError(stream::kSecurityFailed);
  return false;
}

// The caller must have cleared m_bOverride, as RunWritePlan does. Then the first request carries
// 0, and a flag found set after it comes from the device's answer.
bool CPacket::SendPartitionTable(std::span<const uint8_t> table) {
  if (!PrepareStreamPayload(*this, stream::Command::PartitionTable, table)) {
    WrapLastError(stream::kPartitionFailed);
    return false;
  }
  if (Exchange(stream::kPartitionTries, stream::kPartitionTimeoutMs)) return true;
  // Any failure counts as done unless the device asked for an override; then the
  // frame is built again and carries the override flag.
  if (!m_bOverride) return true;
  // The table is still in m_streamPayload, so the request is not prepared again. A failure now is
  // a real one, as the override has already been given.
  if (Exchange(stream::kPartitionTries, stream::kPartitionTimeoutMs)) return true;
  WrapLastError(stream::kPartitionFailed);
  return false;
}

bool CPacket::OpenMultiImage(uint8_t type, std::span<const uint8_t> payload) {
  if (!PrepareStreamPayload(*this, stream::Command::OpenMultiImage, payload)) {
    WrapLastError(stream::kOpenFailed);
    return false;
  }
  // Set after the preparation, because Reset runs in there. BuildStreamRequest reads this byte to
  // decide whether the payload goes out.
  m_req.stream.p[0] = type;
  if (Exchange(stream::kOpenTries, stream::kOpenTimeoutMs)) return true;
  WrapLastError(stream::kOpenFailed);
  return false;
}

bool CPacket::StreamWrite(uint32_t address, std::span<const uint8_t> data) {
  // Checked ahead of the loop: data that is too large would fail the same way on every attempt and
  // cost a pause each time.
  if (data.size() > kStreamPayloadSize) {
    m_strLastError = Format(stream::kDataTooLarge, data.size(), kStreamPayloadSize);
    WrapLastError(stream::kWriteFailed);
    return false;
  }
  for (int attempt = 0; attempt < stream::kWriteAttempts; ++attempt) {
    PrepareStream(*this, stream::Command::Write);
    uint32_t pos = 0;
    // pos moves on with each call, so the address fills p[0] to p[3] and the count p[4] to p[7].
    // For 1,024 bytes at 0x400 that is 00 04 00 00 00 04 00 00.
    bytes::PutLe32(m_req.stream.p.data(), pos, address);
    bytes::PutLe32(m_req.stream.p.data(), pos, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), m_req.stream.data.begin());
    if (StreamExchange(stream::kWriteTimeoutMs)) return true;
    // Each failed attempt brings a new reason, so the sentence left after the loop tells of the
    // last attempt. Five failures add 5 s of pauses to the waits for answers.
    WrapLastError(stream::kWriteFailed);
    // Also after the last attempt: the programmer gets time to settle before what follows.
    clock::Sleep(stream::kWriteRetryPauseMs);
  }
  return false;
}

// One send without a retry. The failure reason stays unwrapped; on success m_strLastError holds
// the elapsed-time text, so it must not be read as a sign of failure.
bool CPacket::ClosePacket() {
  PrepareStream(*this, stream::Command::Close);
  return StreamExchange(stream::kCloseTimeoutMs);
}

// Sends without waiting, so true means only that the bytes went out. The programmer answers with
// status records, which AnswerOf does not tie to this request.
bool CPacket::SendImageSize(uint32_t length) {
  PrepareStream(*this, stream::Command::ImageSize);
  uint32_t pos = 0;
  bytes::PutBe32(m_imageSize.data(), pos, length);
  // EncodeFrame has to run first, as it fills m_txBuffer and m_txLength; 0 means there is no frame
  // to send. SendStreamBytes also empties the read stage, so frames read later do not mix with
  // older bytes.
  if (EncodeFrame() != 0 && SendStreamBytes({m_txBuffer.data(), m_txLength})) return true;
  m_strLastError = texts::kCannotSend;
  return false;
}

}  // namespace k4
