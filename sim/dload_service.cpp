// Download mode: the boot ROM's DMSS download protocol (numbers most significant first).
#include "package/programmer_format.h"
#include "sim/services.h"

namespace k4::sim {
namespace {

// What the loader reports in its parameters answer.
constexpr uint8_t kProtocolVersion = 0x06;
constexpr uint8_t kMinProtocolVersion = 0x02;
// Only reported to the tool. The limit applied to a write is kDloadMaxBlock.
constexpr uint32_t kMaxWriteSize = 0x00000400;
constexpr uint8_t kModel = 0x2C;
constexpr uint8_t kFlashSizeCode = 0x06;  // 8 MiB
constexpr uint8_t kDeviceIndex = 0x05;

// Command code, 32-bit address and 16-bit length: seven bytes before the data.
constexpr size_t kWriteHeader = 1 + 4 + 2;

Bytes Ack() { return {static_cast<uint8_t>(DloadCode::Ack)}; }

}  // namespace

// Three bytes, the reason high byte first: reason 7 gives 03 00 07.
Bytes DloadService::Nak(uint16_t reason) {
  Writer w;
  w.U8(static_cast<uint8_t>(DloadCode::Nak)).Be16(reason);
  return w.Take();
}

void DloadService::PowerOn() {
  // RAM is set up by the first write: a boot ROM that only answers no-ops needs none.
  m_ram.clear();
  // Must be cleared together with m_ram, since Go takes the first m_highWater bytes of it.
  m_highWater = 0;
}

// The request must not be empty. Each path gives one payload, either an answer or a NAK.
Answers DloadService::Handle(std::span<const uint8_t> request) {
  Answers out;
  auto nak = [&](NakReason reason) {
    out.payloads.push_back(Nak(static_cast<uint16_t>(reason)));
    return out;
  };
  auto simple = [&](size_t length) -> std::optional<NakReason> {
    if (request.size() < length) return NakReason::TooShort;
    if (request.size() > length) return NakReason::TooLong;
    return std::nullopt;
  };
  switch (static_cast<DloadCode>(request[0])) {
    case DloadCode::Nop:
      if (const auto bad = simple(1)) return nak(*bad);
      out.payloads.push_back(Ack());
      return out;
    case DloadCode::Params: {
      if (const auto bad = simple(1)) return nak(*bad);
      Writer w;
      w.U8(static_cast<uint8_t>(DloadCode::ParamsAnswer)).U8(kProtocolVersion).U8(kMinProtocolVersion);
      w.Be32(kMaxWriteSize).U8(kModel).U8(kFlashSizeCode).U8(kDeviceIndex);
      out.payloads.push_back(w.Take());
      return out;
    }
    case DloadCode::Reset:
      if (const auto bad = simple(1)) return nak(*bad);
      out.payloads.push_back(Ack());
      out.transition = Transition::Restart;
      return out;
    case DloadCode::Write32: {
      if (request.size() < kWriteHeader) return nak(NakReason::TooShort);
      Reader r(request.subspan(1));
      uint32_t address = 0;
      uint16_t length = 0;
      r.Be32(address);
      r.Be16(length);
      if (length > kDloadMaxBlock) return nak(NakReason::TooLong);
      // The declared length must equal what follows the header: length 16 needs a request of 23
      // bytes.
      if (r.Remaining() != length) return nak(NakReason::BadLength);
      // Summed in 64 bits because 32 would wrap: 0xFFFFFFF0 + 0x20 would become 0x10 and pass the
      // upper limit.
      const uint64_t end = static_cast<uint64_t>(address) + length;
      if (address < kRamBase || end > static_cast<uint64_t>(kRamBase) + kRamSize) {
        return nak(NakReason::BadAddress);
      }
      const auto data = r.Rest();
      // Zero-filled on the first accepted write, so gaps between blocks read as zeros.
      if (m_ram.empty()) m_ram.assign(kRamSize, 0);
      std::copy(data.begin(), data.end(), m_ram.begin() + (address - kRamBase));
      // The end of the furthest write, as an offset. After 0x200 bytes at offset 0x400 it is
      // 0x600, and a later write lower down leaves it there.
      m_highWater = std::max<uint32_t>(m_highWater, static_cast<uint32_t>(end - kRamBase));
      out.payloads.push_back(Ack());
      return out;
    }
    case DloadCode::Go: {
      if (const auto bad = simple(5)) return nak(*bad);
      Reader r(request.subspan(1));
      uint32_t address = 0;
      r.Be32(address);
      if (address != kRamBase) return nak(NakReason::BadAddress);
      // Acknowledged before the programmer is checked, so the tool gets an Ack even when the
      // device stays in download mode.
      out.payloads.push_back(Ack());
      // With nothing written, m_highWater is 0 and this saves an empty span. A failed save leaves
      // a note and does not stop the start.
      if (!m_state.SaveRam(std::span(m_ram).first(m_highWater))) out.notes.push_back("cannot save ram.bin");
      // Run it only when RAM holds a whole, intact programmer.
      uint32_t length = 0;
      // Without a whole header the length stays 0 and fails the next test, and an empty m_ram is
      // not read.
      if (m_highWater >= programmer::kHeaderSize) length = programmer::ReadLe32(m_ram.data() + 8);
      // The upper bound keeps first(length) inside the buffer and turns down an upload that ended
      // early. Bytes beyond the programmer's own length are ignored.
      if (length >= programmer::kHeaderSize && length <= m_highWater &&
          programmer::IsValid(std::span(m_ram).first(length))) {
        out.transition = Transition::ToStreaming;
        out.notes.push_back("programmer of " + std::to_string(length) + " bytes started");
      } else {
        out.notes.push_back("no valid programmer at 0x00500000; staying in download mode");
      }
      return out;
    }
    default:
      return nak(NakReason::UnknownCommand);
  }
}

}  // namespace k4::sim
