// Normal mode: the DIAG service of the tablet's own software.
#include <string_view>

#include "sim/services.h"

namespace k4::sim {
namespace {

// The status poll is matched byte for byte: 4B 04 0E 00 carries subsystem 0x04 and, low byte
// first, command 0x000E.
constexpr uint8_t kSubsystemId = 0x04;
constexpr uint16_t kSubsystemStatusCmd = 0x000E;
constexpr int kBusyPollsAfterOffline = 3;
constexpr uint16_t kModeOffline = 1;
constexpr uint16_t kModeReset = 2;
constexpr uint16_t kModeOnline = 4;
constexpr uint16_t kHighestMode = 6;

// One step of a version-strings layout: a text slot of `width` bytes, or a separator.
struct LayoutStep {
  int slot;  // -1: one separator byte
  size_t width;
};
// The width of a separator step is not read: BuildVersionStrings writes one byte for any negative
// slot.
constexpr LayoutStep S{-1, 1};
// The layouts differ in which slots they carry as well as in widths. This one uses all of 0 to 10,
// kMedium leaves out 8, and kShort and kTiny leave out 4 to 8. The first slots here follow each
// other with no separator, so a decoder has to go by their fixed widths.
constexpr LayoutStep kLong[] = {{0, 30}, {1, 30}, {2, 30}, S, {3, 30}, S, {4, 30}, S, {5, 30}, S,
                                {6, 30}, S, {7, 30}, S, {8, 30}, S, {9, 12}, S, {10, 10}};
constexpr LayoutStep kMedium[] = {{0, 30}, S, {1, 30}, S, {2, 30}, S, {3, 30}, S, {4, 30}, S,
                                  {5, 30}, S, {6, 30}, S, {7, 30}, S, {9, 12}, S, {10, 10}};
constexpr LayoutStep kShort[] = {{0, 30}, S, {1, 30}, S, {2, 30}, S, {3, 30}, S, {9, 12}, S, {10, 10}};
constexpr LayoutStep kTiny[] = {{0, 22}, {1, 22}, {2, 25}, S, {3, 25}, S, {9, 12}, S, {10, 10}};

std::span<const LayoutStep> Steps(VersionLayout layout) {
  switch (layout) {
    case VersionLayout::Long291: return kLong;
    case VersionLayout::Medium241: return kMedium;
    case VersionLayout::Short131: return kShort;
    case VersionLayout::Tiny130: return kTiny;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new layout is not handled.
  return kLong;
}

// The separator: a byte the tool's decoder never takes as text.
constexpr uint8_t kSeparator = 0x00;

// A view, not a copy: the text must outlive the span. No terminating zero is included.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<VersionLayout> ParseVersionLayout(std::string_view text) {
  if (text == "291") return VersionLayout::Long291;
  if (text == "241") return VersionLayout::Medium241;
  if (text == "131") return VersionLayout::Short131;
  if (text == "130") return VersionLayout::Tiny130;
  return std::nullopt;
}

Bytes BuildVersionStrings(const std::array<std::string, kVersionTexts>& texts, VersionLayout layout) {
  Writer w;
  w.U8(static_cast<uint8_t>(DiagCode::VersionStrings));
  for (const LayoutStep& step : Steps(layout)) {
    if (step.slot < 0) {
      w.U8(kSeparator);
    } else {
      // The highest slot in the tables is 10, so kVersionTexts must be at least 11.
      w.Text(AsBytes(texts[static_cast<size_t>(step.slot)]), step.width);
    }
  }
  return w.Take();
}

std::optional<NvPacket> NvPacket::Decode(std::span<const uint8_t> payload) {
  // The exact size is checked first, so none of the reads below can run short and their results
  // need no check.
  if (payload.size() != kSize) return std::nullopt;
  Reader r(payload);
  NvPacket p;
  std::span<const uint8_t> data;
  r.U8(p.code);
  r.Le16(p.item);
  r.Take(kNvItemSize, data);
  r.Le16(p.status);
  // `data` only points into the request. Copying it lets the packet outlive the payload it came
  // from.
  std::copy(data.begin(), data.end(), p.data.begin());
  return p;
}

Bytes NvPacket::Encode() const {
  Writer w;
  // The field order must stay the mirror of Decode: code, item, data, status.
  w.U8(code).Le16(item).Put(data).Le16(status);
  return w.Take();
}

// The answer is the error code followed by the whole request, so a two-byte request gives three
// bytes back.
Bytes DiagService::ErrorAnswer(uint8_t code, std::span<const uint8_t> request) {
  Writer w;
  w.U8(code).Put(request);
  return w.Take();
}

// Only the volatile state is reset. NV contents live in m_state and survive a restart, while the
// SPC has to be given again.
void DiagService::PowerOn() {
  m_unlocked = false;
  m_offline = false;
  m_busyPolls = 0;
}

Answers DiagService::NvAccess(const NvPacket& request) {
  Answers out;
  const bool write = request.code == static_cast<uint8_t>(DiagCode::NvWrite);
  // The lock comes before TakeNv, so a write turned away here does not use up a counted fault.
  if (write && !m_unlocked) {
    // Service programming is locked until the right SPC since the last start.
    out.payloads.push_back(ErrorAnswer(static_cast<uint8_t>(DiagCode::SpcLocked), request.Encode()));
    return out;
  }
  // The answer starts as a copy of the request, so a write gets its own data echoed even when it
  // is refused. A failed read has its data zeroed instead.
  NvPacket answer = request;
  auto finish = [&](NvStatus status, bool zeroData) {
    answer.status = static_cast<uint16_t>(status);
    if (zeroData) answer.data.fill(0);
    out.payloads.push_back(answer.Encode());
    return out;
  };
  const NvItem* item = m_state.FindNv(request.item);
  // The count is spent here, whether or not the fault changes this particular access.
  const auto armed = m_faults.TakeNv(request.item, write);
  auto fault = [&armed](NvFault kind) { return armed && armed->nv == kind; };
  // Refused, yet taken: the answer below says otherwise.
  if (armed && armed->nvKeep && item != nullptr) StoreNv(request, out);
  if (fault(NvFault::Fail)) return finish(NvStatus::Fail, !write);
  if (fault(NvFault::Inactive)) return finish(NvStatus::NotActive, !write);
  const bool refused = fault(NvFault::ReadOnly);
  if (request.item == kImeiItem) {
    Answers imei = ImeiAccess(request, item, write, refused);
    // A failed store for a `keep` fault may already have left a note in `out`. It goes in front,
    // since ImeiAccess builds a separate result.
    imei.notes.insert(imei.notes.begin(), out.notes.begin(), out.notes.end());
    return imei;
  }
  if (item == nullptr || item->flag == NvFlag::Inactive) return finish(NvStatus::NotActive, !write);
  if (!write) {
    // A wiped item reads as not active, but unlike an inactive one it can still be written,
    // because only the read branch looks at this flag.
    if (item->flag == NvFlag::Wiped) return finish(NvStatus::NotActive, true);
    answer.data = item->data;
    // The status stays Done, so the tool can notice the damage only by comparing data: a last byte
    // of 00 arrives as FF.
    if (fault(NvFault::Corrupt)) answer.data.back() ^= 0xFF;
    return finish(NvStatus::Done, false);
  }
  if (refused || item->flag == NvFlag::ReadOnly) return finish(NvStatus::ReadOnly, false);
  // StoreNv runs before finish copies `out`, so its note about a failed store travels with the
  // answer.
  return finish(StoreNv(request, out) ? NvStatus::Done : NvStatus::Fail, false);
}

// Item 550 is read-write again only when it gets the label's IMEI back; another IMEI
// makes it read-only.
bool DiagService::StoreNv(const NvPacket& request, Answers& out) {
  const bool imei = request.item == kImeiItem;
  const bool label = imei && request.data == EncodeImei(m_state.identity().imei);
  // The flag is chosen on each store: ReadOnly for item 550 with an IMEI other than the label's,
  // ReadWrite for everything else.
  if (!m_state.WriteNv(request.item, request.data, imei && !label ? NvFlag::ReadOnly : NvFlag::ReadWrite)) {
    out.notes.push_back("cannot persist NV item " + std::to_string(request.item));
    return false;
  }
  if (imei) m_faults.Drop(FaultKind::ZeroImei);  // the item now holds what was written
  return true;
}

// Item 550 holds the IMEI of identity.txt, write-protected, until writing cefs.mbn wipes
// it; then it takes one write, which it keeps (the label's IMEI again, or another).
Answers DiagService::ImeiAccess(const NvPacket& request, const NvItem* item, bool write, bool refused) {
  Answers out;
  NvPacket answer = request;
  auto finish = [&](NvStatus status) {
    answer.status = static_cast<uint16_t>(status);
    out.payloads.push_back(answer.Encode());
    return out;
  };
  const bool wiped = item != nullptr && item->flag == NvFlag::Wiped;
  if (write) {
    // Only the wiped state accepts a write. A successful StoreNv replaces that flag, so a second
    // write is refused until the next wipe.
    if (refused || !wiped) return finish(NvStatus::ReadOnly);
    return finish(StoreNv(request, out) ? NvStatus::Done : NvStatus::Fail);
  }
  // Tested before the wiped case, so with this fault armed even a wiped item answers Done with
  // fifteen zeros.
  if (m_faults.Take(FaultKind::ZeroImei, Mode::Diag)) {
    answer.data = EncodeImei(std::string(15, '0'));
  } else if (wiped) {
    answer.data.fill(0);
    return finish(NvStatus::NotActive);
  } else {
    // A read-only record answers with its own data. Any other state, a missing record included, is
    // answered from the identity.
    answer.data = item != nullptr && item->flag == NvFlag::ReadOnly ? item->data : EncodeImei(m_state.identity().imei);
  }
  return finish(NvStatus::Done);
}

// The request must hold at least one byte, as the code is read unchecked. Every path gives exactly
// one payload, and a mode switch is only reported in `transition`, beside the answer.
Answers DiagService::Handle(std::span<const uint8_t> request) {
  Answers out;
  const uint8_t code = request[0];
  auto error = [&](DiagCode c) {
    out.payloads.push_back(ErrorAnswer(static_cast<uint8_t>(c), request));
    return out;
  };
  auto needLength = [&](size_t n) { return request.size() == n; };
  switch (static_cast<DiagCode>(code)) {
    case DiagCode::Esn: {
      // As in the other cases, the length is checked before a fault is taken, so a malformed
      // request does not spend one.
      if (!needLength(1)) return error(DiagCode::BadLength);
      const bool invalid = m_faults.Take(FaultKind::InvalidEsn, Mode::Diag).has_value();
      Writer w;
      w.U8(code).Le32(invalid ? 0xFFFFFFFFU : m_state.identity().esn);
      out.payloads.push_back(w.Take());
      return out;
    }
    case DiagCode::NvRead:
    case DiagCode::NvWrite: {
      const auto nv = NvPacket::Decode(request);
      if (!nv) return error(DiagCode::BadLength);
      return NvAccess(*nv);
    }
    case DiagCode::ModeChange: {
      if (!needLength(3)) return error(DiagCode::BadLength);
      // Low byte first: 04 00 is mode 4, online.
      const uint16_t mode = static_cast<uint16_t>(request[1] | request[2] << 8);
      // Modes up to 6 are accepted, but only 1, 2 and 4 have an effect; the others are just
      // echoed.
      if (mode > kHighestMode) return error(DiagCode::BadParameters);
      if (mode == kModeOffline) {
        m_offline = true;
        // The next three status polls answer busy and the fourth idle: 1, 1, 1, 0.
        m_busyPolls = kBusyPollsAfterOffline;
      } else if (mode == kModeOnline) {
        m_offline = false;
      } else if (mode == kModeReset) {
        out.transition = Transition::Restart;
      }
      out.payloads.emplace_back(request.begin(), request.end());
      return out;
    }
    case DiagCode::VersionStrings: {
      if (!needLength(1)) return error(DiagCode::BadLength);
      // Both faults are taken once, ahead of the loop. Inside it, a count of one would cover a
      // single text instead of the whole answer.
      const auto carrier = m_faults.Take(FaultKind::Carrier, Mode::Diag);
      const bool notPrepaid = m_faults.Take(FaultKind::NotPrepaid, Mode::Diag).has_value();
      std::array<std::string, kVersionTexts> texts;
      for (size_t i = 0; i < kVersionTexts; ++i) {
        texts[i] = m_state.identity().VersionText(i, carrier ? carrier->name : std::string(), notPrepaid);
      }
      out.payloads.push_back(BuildVersionStrings(texts, m_layout));
      return out;
    }
    case DiagCode::SwitchToDownloader:
      if (!needLength(1)) return error(DiagCode::BadLength);
      out.payloads.push_back({code});
      out.transition = Transition::ToDload;
      return out;
    case DiagCode::Spc: {
      if (!needLength(7)) return error(DiagCode::BadLength);
      const std::string given(request.begin() + 1, request.end());
      // Assigned, not only set: a wrong SPC after a right one locks service programming again.
      m_unlocked = given == m_state.identity().spc;
      out.payloads.push_back({code, static_cast<uint8_t>(m_unlocked ? 1 : 0)});
      if (!m_unlocked) out.notes.push_back("wrong SPC; service programming stays locked");
      return out;
    }
    case DiagCode::Subsystem: {
      if (request.size() < 4) return error(DiagCode::BadLength);
      const uint16_t cmd = static_cast<uint16_t>(request[2] | request[3] << 8);
      // The identifiers are judged before the exact length, so a longer request for another
      // subsystem gets BadCommand and not BadLength. The check for four bytes above makes reading
      // bytes 1 to 3 valid.
      if (request[1] != kSubsystemId || cmd != kSubsystemStatusCmd) return error(DiagCode::BadCommand);
      if (!needLength(4)) return error(DiagCode::BadLength);
      // Busy for a few polls after going offline, as the modem winds down.
      const bool stuck = m_faults.Take(FaultKind::Busy, Mode::Diag).has_value();
      const uint8_t busy = stuck || m_busyPolls > 0 ? 1 : 0;
      // The countdown runs on while a Busy fault is answering, so the fault hides the wind-down
      // but does not prolong it.
      if (m_busyPolls > 0) --m_busyPolls;
      Writer w;
      // Four echoed bytes, the busy byte and three zeros make eight in all.
      w.Put(request).U8(busy).U8(0).U8(0).U8(0);
      out.payloads.push_back(w.Take());
      return out;
    }
    case DiagCode::BuildId: {
      if (!needLength(1)) return error(DiagCode::BadLength);
      Writer w;
      // Header: MSM hardware version, mobile model, then three reserved bytes.
      w.U8(code).Le32(0x000090A5).Le32(0x00000FA4).U8(0).U8(0).U8(0);
      // The text starts at offset 12 (1 + 4 + 4 + 3) and ends with a zero byte.
      w.Put(AsBytes(m_state.identity().buildId)).U8(0);
      out.payloads.push_back(w.Take());
      return out;
    }
    default:
      return error(DiagCode::BadCommand);
  }
}

}  // namespace k4::sim
