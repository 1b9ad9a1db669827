// The DIAG requests to the device's normal software, plus the modem command that switches
// a port to DIAG and the raw probe.
#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/ascii.h"
#include "base/bytes.h"
#include "link/packet.h"
#include "protocol/diag/diag_commands.h"
#include "protocol/diag/diag_texts.h"

namespace k4 {

// Gives an empty string, not null, for a status outside 1..10, so callers can pass the result
// straight to Format.
const char* diag::NvStatusText(uint16_t status) {
  switch (status) {
    case 1: return "Request is queued";
    case 2: return "Unrecognizable command field";
    case 3: return "The NVM is full";
    case 4: return "Command failed, reason other than NVM was full";
    case 5: return "Variable was not active";
    case 6: return "Bad parameter in command block";
    case 7: return "Parameter is write-protected and thus read only";
    case 8: return "Item not valid for Target";
    case 9: return "free memory exhausted";
    case 10: return "address is not a valid allocation ";
    default: return "";
  }
}

// Appends the unframed request to m_txBuffer; pos is a reference to m_txLength, so each write also
// lengthens the packet. An NV request comes to 1 + 2 + 128 + 2 = 133 bytes, the same layout as its
// answer.
void CPacket::BuildDiagRequest() {
  uint8_t* out = m_txBuffer.data();
  uint32_t& pos = m_txLength;
  const auto& d = m_req.diag;
  out[pos++] = m_req.code;
  switch (m_req.code) {
    case diag::kNvRead:
    case diag::kNvWrite:
      bytes::PutLe16(out, pos, d.itemOrMode);
      std::copy(d.nvData.begin(), d.nvData.end(), out + pos);
      pos += static_cast<uint32_t>(d.nvData.size());
      bytes::PutLe16(out, pos, d.nvStatus);
      break;
    case diag::kModeChange: bytes::PutLe16(out, pos, d.itemOrMode); break;
    case diag::kServiceProgramming:
      // The characters go out as stored, not converted to numeric digits.
      for (char digit : m_spc) out[pos++] = static_cast<uint8_t>(digit);
      break;
    case diag::kSubsystem:
      out[pos++] = diag::kSubsystemId;
      bytes::PutLe16(out, pos, diag::kSubsystemStatusCommand);
      break;
    default: break;  // the code byte alone
  }
}

// First step of each DIAG request here: callers fill in their parameters after it and before
// Exchange, which the Reset inside it would otherwise follow.
void CPacket::PrepareDiag(uint8_t code) {
  Reset();
  m_nMode = ModeDiag;
  m_req.code = code;
}

bool CPacket::DiagGetEsn(uint32_t& esn) {
  PrepareDiag(diag::kReadEsn);
  if (!Exchange(1, 300)) {
    WrapLastError(diag::kEsnFailed);
    esn = 0xFFFFFFFF;
    return false;
  }
  esn = m_rsp.esn;
  return true;
}

bool CPacket::DiagGetSoftwareVersion(std::span<uint8_t, 256> text) {
  PrepareDiag(diag::kBuildId);
  if (!Exchange(1, 300)) {
    WrapLastError(diag::kSoftwareVersionFailed);
    std::fill(text.begin(), text.end(), 0);
    return false;
  }
  // buildText starts at byte 12 of the answer, behind the code byte and the header; no terminator
  // is added here.
  std::copy(m_rsp.buildText.begin(), m_rsp.buildText.end(), text.begin());
  return true;
}

bool CPacket::DiagGetVersionStrings(VersionStrings& versions) {
  PrepareDiag(diag::kVersionStrings);
  if (!Exchange(1, 800)) {
    WrapLastError(diag::kVersionStringsFailed);
    versions = VersionStrings{};
    return false;
  }
  // Only slots 0 to 8 are handed on; the decoder keeps slots 9 and 10 in separate fields.
  versions.text = m_rsp.versions.t;
  return true;
}

namespace {

bool SendModeChange(CPacket& packet, uint16_t mode) {
  packet.PrepareDiag(diag::kModeChange);
  packet.m_req.diag.itemOrMode = mode;
  return packet.Exchange(1, 5000);
}

}  // namespace

bool CPacket::DiagOffline() {
  if (SendModeChange(*this, diag::kModeOffline)) return true;
  WrapLastError(diag::kOfflineFailed);
  return false;
}

bool CPacket::DiagReset() {
  if (SendModeChange(*this, diag::kModeReset)) return true;
  WrapLastError(diag::kResetFailed);
  return false;
}

// Unlike its neighbours it adds no text of its own on failure, so m_strLastError stays as the
// exchange left it.
bool CPacket::DiagSendSpc() {
  PrepareDiag(diag::kServiceProgramming);
  return Exchange(diag::kSpcTries, diag::kSpcTimeoutMs);
}

bool CPacket::DiagSwitchToDownloader() {
  PrepareDiag(diag::kSwitchToDownloader);
  if (Exchange(1, 5000)) return true;
  WrapLastError(diag::kSwitchFailed);
  return false;
}

// `data` is both input and output, and is zeroed on failure. `status` tells the failures apart:
// 0xFFFF when the exchange failed, otherwise the device's own non-zero code, such as 5 for
// "Variable was not active".
bool CPacket::DiagNvRead(uint16_t item, std::span<uint8_t, kNvDataSize> data, uint16_t& status) {
  PrepareDiag(diag::kNvRead);
  // DecodeDiagAnswer compares the answer's item with this value and rejects a mismatch, so it must
  // stay unchanged until Exchange returns.
  m_req.diag.itemOrMode = item;
  // The caller's bytes go out as they are: some devices read byte 0 as an index.
  std::copy(data.begin(), data.end(), m_req.diag.nvData.begin());
  m_req.diag.nvStatus = 0;
  if (!Exchange(3, 5000)) {
    m_strMessage = Format(diag::kNvReadLinkFailed, item, m_strLastError.c_str());
    m_strLastError = m_strMessage;
    status = 0xFFFF;
    std::fill(data.begin(), data.end(), 0);
    return false;
  }
  status = m_rsp.nvStatus;
  if (status == 0) {
    std::copy(m_rsp.nvData.begin(), m_rsp.nvData.end(), data.begin());
    return true;
  }
  m_strLastError = Format(diag::kNvReadStatusFailed, item, diag::NvStatusText(status));
  std::fill(data.begin(), data.end(), 0);
  return false;
}

// Reports through `status` as DiagNvRead does. Success rests on a zero status alone; the data
// bytes in the answer are not compared with those sent.
bool CPacket::DiagNvWrite(uint16_t item, std::span<const uint8_t, kNvDataSize> data,
                          uint16_t& status) {
  PrepareDiag(diag::kNvWrite);
  m_req.diag.itemOrMode = item;
  std::copy(data.begin(), data.end(), m_req.diag.nvData.begin());
  m_req.diag.nvStatus = 0;
  if (!Exchange(3, 5000)) {
    m_strMessage = Format(diag::kNvWriteLinkFailed, item, m_strLastError.c_str());
    m_strLastError = m_strMessage;
    status = 0xFFFF;
    return false;
  }
  status = m_rsp.nvStatus;
  if (status == 0) return true;
  m_strLastError = Format(diag::kNvWriteStatusFailed, item, diag::NvStatusText(status));
  return false;
}

bool CPacket::AtSwitchToDiag() {
  const auto* command = reinterpret_cast<const uint8_t*>(diag::kAtSwitchCommand);
  // The subtracted byte is the string's terminating zero, which must not be sent.
  SendBytes({command, sizeof(diag::kAtSwitchCommand) - 1});
  // The reply has no frame to end it: this pause decides whether it has arrived, like
  // the sampling sleeps of a raw exchange, so it always runs at real time.
  clock::SleepExact(100);
  // The whole zero-filled buffer goes into the comparison, so after a shorter reply the unused
  // zero bytes count too.
  std::array<uint8_t, 15> reply{};
  if (IsOpen() && BytesWaiting() > 0) Read(reply.data(), reply.size());
  return EqualsIgnoreAsciiCase({reinterpret_cast<const char*>(reply.data()), reply.size()},
                               diag::kAtSwitchReply);
}

// Stops at the first step that succeeds. The second ESN request runs only when the reply to the
// modem command was not recognised, and then decides the result; the ESN itself is discarded.
bool CPacket::DiagCommunicate() {
  uint32_t esn = 0;
  if (DiagGetEsn(esn) || AtSwitchToDiag() || DiagGetEsn(esn)) return true;
  WrapLastError(diag::kCommunicateFailed);
  return false;
}

bool CPacket::ProbeRaw() {
  // Set once ahead of the loop, so the probe relies on Reset leaving the mode alone.
  m_nMode = ModeRaw;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each exchange frames the buffer in place, so the byte is put back every time.
    Reset();
    m_txBuffer[0] = diag::kRawProbeByte;
    m_txLength = 1;
    if (Exchange(1, 5000)) return true;
  }
  return false;
}

}  // namespace k4
