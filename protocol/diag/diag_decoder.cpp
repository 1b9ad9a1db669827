// Copies the fields the tool needs from an intact DIAG answer into the response fields.
#include <algorithm>

#include "base/bytes.h"
#include "link/packet.h"
#include "protocol/diag/diag_commands.h"
#include "protocol/diag/diag_texts.h"

namespace k4 {
namespace {

// One step of the version-strings layouts: take a slot, or skip a separator byte.
enum class Step : uint8_t { Slot, Separator };
struct LayoutStep {
  Step step;
  uint8_t slot;   // 0..10 for Step::Slot
  uint8_t count;  // bytes the slot takes
};

constexpr LayoutStep S{Step::Separator, 0, 0};
constexpr LayoutStep T(uint8_t slot, uint8_t count) { return {Step::Slot, slot, count}; }

// Chosen by the raw received length (flags and escapes counted), as devices of several
// software generations lay the texts out differently.
constexpr LayoutStep kLayout291[] = {T(0, 30), T(1, 30), T(2, 30), S, T(3, 30), S, T(4, 30), S,
                                     T(5, 30), S,        T(6, 30), S, T(7, 30), S, T(8, 30), S,
                                     T(9, 12), S,        T(10, 10)};
constexpr LayoutStep kLayout241[] = {T(0, 30), S, T(1, 30), S, T(2, 30), S, T(3, 30), S,
                                     T(4, 30), S, T(5, 30), S, T(6, 30), S, T(7, 30), S,
                                     T(9, 12), S, T(10, 10)};
constexpr LayoutStep kLayout131[] = {T(0, 30), S, T(1, 30), S, T(2, 30), S,
                                     T(3, 30), S, T(9, 12), S, T(10, 10)};
constexpr LayoutStep kLayoutShort[] = {T(0, 22), T(1, 22), T(2, 25), S,        T(3, 25),
                                       S,        T(9, 12), S,        T(10, 10)};

bool IsTextCharacter(uint8_t c, bool hyphenAccepted) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || (hyphenAccepted && c == '-');
}

void DecodeVersionStrings(ResponseFields::Versions& v, std::span<const uint8_t> body,
                          uint16_t rawLength) {
  std::span<const LayoutStep> layout = kLayoutShort;
  if (rawLength >= 291) {
    layout = kLayout291;
  } else if (rawLength >= 241) {
    layout = kLayout241;
  } else if (rawLength >= 131) {
    layout = kLayout131;
  }
  const bool hyphenAccepted = rawLength > 130;
  size_t pos = 1;
  for (const LayoutStep& step : layout) {
    if (step.step == Step::Separator) {
      if (!IsTextCharacter(bytes::At(body, pos), hyphenAccepted)) ++pos;
      continue;
    }
    uint8_t* slot = step.slot < 9    ? reinterpret_cast<uint8_t*>(v.t[step.slot].data())
                    : step.slot == 9 ? reinterpret_cast<uint8_t*>(v.t9.data())
                                     : v.t10.data();
    for (uint8_t i = 0; i < step.count; ++i) slot[i] = bytes::At(body, pos++);
    if (step.slot != 10) slot[step.count] = 0;
  }
}

}  // namespace

bool CPacket::DecodeDiagAnswer() {
  const std::span<const uint8_t> body(m_rxBuffer.data(), m_rxBodyLength);
  switch (m_rsp.code) {
    case diag::kReadEsn: m_rsp.esn = bytes::Le32(body, 1); break;
    case diag::kNvRead:
    case diag::kNvWrite:
      // A late answer of an earlier request, or a cut one, must not be stored as this
      // item's: the exchange's next try asks again.
      if (m_rxBodyLength < diag::kNvAnswerLength + 2 /* CRC */) {
        m_strLastError = diag::kNvAnswerShort;
        return false;
      }
      if (bytes::Le16(body, 1) != m_req.diag.itemOrMode) {
        m_strLastError = diag::kNvAnswerOtherItem;
        return false;
      }
      m_rsp.nvItem = bytes::Le16(body, 1);
      for (size_t i = 0; i < kNvDataSize; ++i) m_rsp.nvData[i] = bytes::At(body, 3 + i);
      m_rsp.nvStatus = bytes::Le16(body, 3 + kNvDataSize);
      break;
    case diag::kModeChange: m_rsp.modeEcho = bytes::Le16(body, 1); break;
    case diag::kSubsystem: m_rsp.subsystemStatus = bytes::At(body, 4); break;
    case diag::kBuildId:
      for (size_t i = 0; i < m_rsp.buildHeader.size(); ++i)
        m_rsp.buildHeader[i] = bytes::At(body, 1 + i);
      for (size_t i = 0; i < m_rsp.buildText.size(); ++i)
        m_rsp.buildText[i] = bytes::At(body, 12 + i);
      break;
    case diag::kVersionStrings: DecodeVersionStrings(m_rsp.versions, body, m_rxRawLength); break;
    default: break;  // nothing further is kept (SPC, switch to downloader, ...)
  }
  return true;
}

}  // namespace k4
