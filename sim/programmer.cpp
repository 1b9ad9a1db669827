// The flash programmer: the streaming download protocol (little-endian) and the raw
// block transfer of large images.
#include <cstring>
#include <string_view>

#include "sim/services.h"

namespace k4::sim {
namespace {

constexpr std::string_view kHostGreeting = "QCOM fast download protocol host";
constexpr std::string_view kTargetGreeting = "QCOM fast download protocol targ";
// One code byte, the 32-character greeting and three more bytes, 36 in all. Handle requires this
// exact size but does not look at the last three bytes.
constexpr size_t kHelloSize = 1 + 32 + 3;
constexpr uint8_t kProtocolVersion = 2;
// Announced to the tool in the hello answer and enforced on write data and on image headers, so
// both sides depend on this one value.
constexpr uint32_t kMaxStreamBlock = 1024;
constexpr std::string_view kFlashName = "K4 NAND";
// 64 MiB, the highest end address of a framed write. Raw transfers are bounded by kMaxImageLength
// instead.
constexpr uint32_t kMaxStreamImage = 64U << 20;
constexpr size_t kMaxTable = 1024;
constexpr uint8_t kImageSizeFixed[4] = {0x00, 0x60, 0x00, 0x00};
constexpr uint8_t kCefsType = 9;

// What an open multi-image type writes: its header file (for types that carry a
// header payload), its image file, and the partition block type its raw data carries.
struct ImageType {
  uint8_t type;
  const char* header;
  const char* image;
  int rawType;  // -1: written by stream writes only
};
// Types that TypeKnown accepts but this table lacks still open; OpenImage makes up file names for
// them. They cannot precede a raw modem block, since JudgePartitionBlock needs a rawType from
// here.
constexpr ImageType kImageTypes[] = {
    {2, nullptr, "qcsblhd_cfgdata.mbn", -1},
    {3, nullptr, "qcsbl.mbn", -1},
    {4, "oemsblhd.mbn", "oemsbl.mbn", 0x03},
    {5, "amsshd.mbn", "amss.mbn", 0x04},
    {kCefsType, nullptr, "cefs.mbn", 0x08},
    {10, "appsboothd.mbn", "appsboot.mbn", 0x05},
};

// Takes an int so that m_openType can be passed as it is: -1 matches no entry and gives null.
const ImageType* FindImageType(int type) {
  for (const auto& t : kImageTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// Types that carry a header payload in their open request.
bool TypeHasHeader(uint8_t type) {
  return (type >= 4 && type <= 8) || type == 10 || (type >= 12 && type <= 18);
}
bool TypeKnown(uint8_t type) { return type >= 1 && type <= 21 && type != 19; }

struct RawName {
  uint8_t type;
  const char* name;
};
// These type bytes are numbered differently from the open multi-image types: amss.mbn is 5 there
// and 0x04 here. ImageType::rawType links the two.
constexpr RawName kRawNames[] = {
    {0x03, "oemsbl.mbn"}, {0x04, "amss.mbn"},     {0x05, "appsboot.mbn"}, {0x08, "cefs.mbn"},
    {0x13, "boot.img"},   {0x14, "system.img"},   {0x15, "recovery.img"}, {0x16, "userdata.img"},
    {0x17, "misc.img"},   {0x18, "cache.img"},    {0x19, "splash.img"},
};

// As used below, status 1 means go ahead, status 0 with detail 1 means still working, and 0 with 0
// means the block was refused.
Bytes StatusRecord(uint8_t status, uint8_t detail) {
  return {static_cast<uint8_t>(StreamCode::Status), status, detail, 0, 0};
}

Bytes Code(StreamCode code) { return {static_cast<uint8_t>(code)}; }

// Adds little-endian words modulo 2^32 and leaves out a tail shorter than four bytes. A partition
// block of 135168 bytes gives 33792 words and no tail.
uint32_t WordSum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) sum += GetLe32(data.data() + i);
  return sum;
}

}  // namespace

std::string RawImageName(uint8_t type) {
  for (const auto& r : kRawNames) {
    if (r.type == type) return r.name;
  }
  return {};
}

std::optional<ImageSizeRequest> ImageSizeRequest::Decode(std::span<const uint8_t> payload) {
  // Layout: code byte, four fixed bytes, four length bytes, flag. The length is big-endian, unlike
  // the other numbers of this protocol, so 00 10 00 00 means 1 MiB.
  if (payload.size() != 10 || std::memcmp(payload.data() + 1, kImageSizeFixed, 4) != 0) return std::nullopt;
  Reader r(payload.subspan(5));
  ImageSizeRequest req;
  r.Be32(req.length);
  r.U8(req.flag);
  return req;
}

Bytes Programmer::Error(StreamErr code) {
  Writer w;
  w.U8(static_cast<uint8_t>(StreamCode::Error)).Le32(static_cast<uint32_t>(code));
  return w.Take();
}

// Also run for every hello. The image length and raw image name may keep old values, since both
// are set again before a raw phase reads them.
void Programmer::PowerOn() {
  m_secure = false;
  m_openType = -1;
  m_raw = RawPhase::None;
  m_rawBuffer.clear();
  m_state.EndFlash();
}

// All checks come before the first file is touched, so a refused request leaves the files and the
// open type as they were.
Answers Programmer::OpenImage(uint8_t type, std::span<const uint8_t> header) {
  Answers out;
  if (!TypeKnown(type)) {
    out.payloads.push_back(Error(StreamErr::Failed));
    return out;
  }
  // A header must be present exactly when the type calls for one: type 5 without a payload and
  // type 9 with one both get BadLength.
  if (TypeHasHeader(type) != !header.empty() || header.size() > kMaxStreamBlock) {
    out.payloads.push_back(Error(StreamErr::BadLength));
    return out;
  }
  const ImageType* known = FindImageType(type);
  // Type 12, for example, has no table entry and becomes image12.bin, with its header in
  // image12hd.bin.
  const std::string image = known ? known->image : "image" + std::to_string(type) + ".bin";
  if (!header.empty()) {
    const std::string headerName = known && known->header ? known->header : "image" + std::to_string(type) + "hd.bin";
    if (!m_state.StoreFlashFile(headerName, header)) out.notes.push_back("cannot store " + headerName);
  }
  if (!m_state.BeginFlash(image)) out.notes.push_back("cannot open flash/" + image);
  // This happens at the open request, before any data of the image has arrived.
  if (type == kCefsType && !m_state.FlashKeepsNv()) {
    // The modem's file system image replaces the NV items, as on a tablet.
    out.notes.push_back(m_state.ReplaceNvByFlash() ? "cefs.mbn replaces the NV items"
                                                   : "cannot persist the replaced NV items");
  }
  m_openType = type;
  out.payloads.push_back({static_cast<uint8_t>(StreamCode::OpenMultiAnswer), 0x00});
  return out;
}

Answers Programmer::PartitionTable(std::span<const uint8_t> request) {
  Answers out;
  // The request is the code, an override flag of 0 or 1, and 1 to 1024 table bytes.
  if (request.size() < 3 || request.size() - 2 > kMaxTable || request[1] > 1) {
    out.payloads.push_back(Error(StreamErr::BadLength));
    return out;
  }
  // Tested before the override flag is looked at, so the flag cannot get past this fault.
  if (m_faults.Take(FaultKind::TableRefused, Mode::Streaming)) {
    out.payloads.push_back({static_cast<uint8_t>(StreamCode::PartitionAnswer), 1});
    return out;
  }
  const bool override = request[1] == 1;
  const auto table = request.subspan(2);
  const auto held = m_state.ReadFlashFile("partition.mbn");
  const bool same = held && held->size() == table.size() && std::equal(table.begin(), table.end(), held->begin());
  // Take uses up one count of the fault, so it is called once and the result kept for both
  // conditions below.
  const bool forced = m_faults.Take(FaultKind::Override, Mode::Streaming).has_value();
  uint8_t status = 0;
  // Without the flag, a first table is stored, an identical one is accepted without a write, and a
  // different one gets status 1. With the flag the table is stored in each case. The Override
  // fault gives status 1 even to a first or identical table sent without the flag.
  if (override || (!held && !forced)) {
    if (!m_state.StoreFlashFile("partition.mbn", table)) out.notes.push_back("cannot store partition.mbn");
  } else if (!same || forced) {
    status = 1;  // a different table replaces the held one only with the override flag
  }
  out.payloads.push_back({static_cast<uint8_t>(StreamCode::PartitionAnswer), status});
  return out;
}

// Needs at least one byte, because the code is read before any length check. Each request is
// judged on its own length first or by the helper it is passed to, and faults on sequence come
// back as OutOfSequence.
Answers Programmer::Handle(std::span<const uint8_t> request) {
  Answers out;
  // Returns a copy of `out`, so notes and the transition have to be set before the call, as the
  // Reset case does.
  auto reply = [&](Bytes payload) {
    out.payloads.push_back(std::move(payload));
    return out;
  };
  const auto code = static_cast<StreamCode>(request[0]);
  const bool needsSecurity = code == StreamCode::PartitionTable || code == StreamCode::OpenMulti ||
                             code == StreamCode::Write || code == StreamCode::ImageSize;
  if (needsSecurity && !m_secure) return reply(Error(StreamErr::OutOfSequence));
  switch (code) {
    case StreamCode::Hello: {
      if (request.size() != kHelloSize ||
          std::memcmp(request.data() + 1, kHostGreeting.data(), kHostGreeting.size()) != 0) {
        return reply(Error(StreamErr::BadCommand));
      }
      // This clears the security flag and the open image, so the tool has to send Security and
      // OpenMulti again before it can write.
      PowerOn();  // a hello starts a new session
      Writer w;
      w.U8(static_cast<uint8_t>(StreamCode::HelloAnswer));
      w.Put(std::span(reinterpret_cast<const uint8_t*>(kTargetGreeting.data()), kTargetGreeting.size()));
      w.U8(kProtocolVersion).U8(kProtocolVersion).Le32(kMaxStreamBlock).Le32(0);
      // The name has no terminator, so its length goes first: 7, then "K4 NAND". The whole answer
      // is 56 bytes.
      w.U8(static_cast<uint8_t>(kFlashName.size()));
      w.Put(std::span(reinterpret_cast<const uint8_t*>(kFlashName.data()), kFlashName.size()));
      w.Le16(1).Le16(0).U8(0x03);  // window size, sector count, feature bits
      return reply(w.Take());
    }
    case StreamCode::Nop:
      if (request.size() != 2) return reply(Error(StreamErr::ShortPacket));
      return reply({static_cast<uint8_t>(StreamCode::NopAnswer), request[1]});
    case StreamCode::Reset:
      if (request.size() != 1) return reply(Error(StreamErr::ShortPacket));
      // Only asks for the restart; the caller receives the answer and the transition together and
      // acts on them.
      out.transition = Transition::Restart;
      return reply(Code(StreamCode::ResetAnswer));
    case StreamCode::Close:
      if (request.size() != 1) return reply(Error(StreamErr::ShortPacket));
      // A write after this gets OutOfSequence until another image is opened. Closing with nothing
      // open is answered the same way.
      m_openType = -1;
      m_state.EndFlash();
      return reply(Code(StreamCode::CloseAnswer));
    case StreamCode::Security:
      if (request.size() != 2 || request[1] > 1) return reply(Error(StreamErr::ShortPacket));
      m_secure = true;
      return reply(Code(StreamCode::SecurityAnswer));
    case StreamCode::PartitionTable:
      return PartitionTable(request);
    case StreamCode::OpenMulti:
      if (request.size() < 2) return reply(Error(StreamErr::ShortPacket));
      return OpenImage(request[1], request.subspan(2));
    case StreamCode::Write: {
      Reader r(request.subspan(1));
      uint32_t address = 0;
      if (!r.Le32(address) || r.Remaining() == 0 || r.Remaining() > kMaxStreamBlock) {
        return reply(Error(StreamErr::BadLength));
      }
      if (m_openType < 0) return reply(Error(StreamErr::OutOfSequence));
      // The sum is made in 64 bits because in 32 it could wrap: 0xFFFFFF00 plus 1024 would become
      // 0x300 and pass. An end at exactly 64 MiB is allowed.
      if (static_cast<uint64_t>(address) + r.Remaining() > kMaxStreamImage) {
        return reply(Error(StreamErr::BadAddress));
      }
      if (!m_state.WriteFlash(address, r.Rest())) return reply(Error(StreamErr::Failed));
      Writer w;
      // Echoes the start address of the write, whereas the acknowledgement of a raw block carries
      // its end.
      w.U8(static_cast<uint8_t>(StreamCode::WriteAck)).Le32(address);
      return reply(w.Take());
    }
    case StreamCode::ImageSize: {
      const auto size = ImageSizeRequest::Decode(request);
      if (!size) return reply(Error(StreamErr::ShortPacket));
      if (size->length > kMaxImageLength) return reply(Error(StreamErr::OutOfSpace));
      m_imageLength = size->length;
      // From here RawActive() is true and incoming bytes belong to FeedRaw, beginning with a
      // partition block.
      m_raw = RawPhase::PartitionBlock;
      m_rawBuffer.clear();
      return reply(StatusRecord(1, 0));
    }
    default:
      return reply(Error(StreamErr::BadCommand));
  }
}

// Gives the full size of the block in progress, which for data is known only once its four offset
// bytes are in. With an image of 300000 bytes, the block at 270336 has 29664 data bytes, so 29672
// are wanted with offset and checksum.
size_t Programmer::RawWanted() const {
  if (m_raw == RawPhase::PartitionBlock) return kPartitionBlockSize;
  if (m_rawBuffer.size() < 4) return 4;
  const uint32_t offset = GetLe32(m_rawBuffer.data());
  // Needs an offset below the image length, or the unsigned subtraction would wrap. FeedRaw
  // guarantees that by refusing other offsets as soon as the fourth byte arrives.
  const size_t t = std::min<size_t>(m_imageLength - offset, kRawBlockSize);
  return 4 + t + 4;
}

// Leaves the security flag and the open type alone, so framed requests can continue in the same
// session. A null `why` adds no note.
void Programmer::AbortRaw(const char* why, Answers& out) {
  if (why != nullptr) out.notes.push_back(why);
  m_raw = RawPhase::None;
  m_rawBuffer.clear();
}

// Stops after at most one judged block and reports the bytes taken in `used`; the caller passes
// the rest in again. When the input ends inside a block, the part stays in m_rawBuffer and nothing
// is returned.
std::optional<Answers> Programmer::FeedRaw(std::span<const uint8_t> bytes, size_t& used, int& command) {
  used = 0;
  // Has to be read before judging, because a good partition block moves m_raw on to DataBlocks.
  command = m_raw == RawPhase::PartitionBlock ? kPartitionBlock : kRawBlock;
  while (used < bytes.size()) {
    const size_t wanted = RawWanted();
    const size_t take = std::min(wanted - m_rawBuffer.size(), bytes.size() - used);
    m_rawBuffer.insert(m_rawBuffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                       bytes.begin() + static_cast<std::ptrdiff_t>(used + take));
    used += take;
    if (m_raw == RawPhase::DataBlocks && m_rawBuffer.size() == 4) {
      const uint32_t offset = GetLe32(m_rawBuffer.data());
      // Blocks start at multiples of 135168 inside the image: for 300000 bytes, the offsets 0,
      // 135168 and 270336 pass, while 1000 and 405504 do not.
      if (offset % kRawBlockSize != 0 || offset >= m_imageLength) {
        Answers out;
        out.payloads.push_back(Error(StreamErr::BadAddress));
        AbortRaw("raw block at a bad offset; back to framed requests", out);
        return out;
      }
      // With a valid offset at least one data byte and the checksum must follow, so the block
      // cannot be complete yet. The next round asks RawWanted for the real size.
      continue;
    }
    if (m_rawBuffer.size() == RawWanted()) {
      Answers out = m_raw == RawPhase::PartitionBlock ? JudgePartitionBlock() : JudgeDataBlock();
      // Cleared for refused blocks too, which makes RawAtBoundary() true and lets the tool send
      // the block again.
      m_rawBuffer.clear();
      return out;
    }
  }
  return std::nullopt;
}

Answers Programmer::JudgePartitionBlock() {
  Answers out;
  const std::span<const uint8_t> block(m_rawBuffer);
  const uint8_t type = block[0];
  const std::string name = RawImageName(type);
  const ImageType* open = FindImageType(m_openType);
  // Types from 0x13 up stand alone. Lower ones need the matching image opened first: 0x04 is
  // accepted only while type 5 is open.
  const bool android = type >= 0x13;
  std::string fault;
  // The checksum is compared first, so the type byte decides nothing in a damaged block.
  if (WordSum(block.first(kRawBlockSize)) != GetLe32(block.data() + kRawBlockSize)) {
    fault = "partition block checksum wrong";
  } else if (name.empty()) {
    fault = "partition block names unknown image type " + std::to_string(type);
  } else if (!android && (open == nullptr || open->rawType != type)) {
    fault = "partition block for " + name + " without its open multi-image";
  }
  if (!fault.empty()) {
    out.notes.push_back(fault);
    out.payloads.push_back(StatusRecord(0, 0));
    return out;  // still waiting for a good partition block
  }
  // The user partition table field as received: the table and its zero padding (the
  // block does not tell where the table ends).
  if (!m_state.StoreFlashFile("partition_xqr.mbn", block.subspan(1, kRawBlockSize - 1))) {
    out.notes.push_back("cannot store partition_xqr.mbn");
  }
  if (!m_state.BeginFlash(name)) out.notes.push_back("cannot open flash/" + name);
  m_rawImage = name;
  m_raw = RawPhase::DataBlocks;
  // Two answers go out for one block, 1E 00 01 00 00 and then 1E 01 00 00 00. The detail byte
  // keeps the first from looking like a refusal.
  out.payloads.push_back(StatusRecord(0, 1));  // working: erasing the partition
  out.payloads.push_back(StatusRecord(1, 0));  // ready for data
  return out;
}

Answers Programmer::JudgeDataBlock() {
  Answers out;
  const std::span<const uint8_t> block(m_rawBuffer);
  const uint32_t offset = GetLe32(block.data());
  // Drops the four offset bytes in front and the four checksum bytes behind. FeedRaw passes only
  // complete blocks, so the size is at least 9 and the subtraction cannot wrap.
  const auto data = block.subspan(4, block.size() - 8);
  // Checked before the write, so a damaged block never reaches the flash file. The phase stays
  // DataBlocks and the same offset can be sent again.
  if (BlockChecksum(data) != GetLe32(block.data() + block.size() - 4)) {
    out.notes.push_back("block at " + std::to_string(offset) + " of " + m_rawImage + ": checksum wrong");
    out.payloads.push_back(StatusRecord(0, 0));
    return out;
  }
  if (!m_state.WriteFlash(offset, data)) {
    out.payloads.push_back(Error(StreamErr::Failed));
    return out;
  }
  Writer w;
  // Acknowledges the end of the block: offset 135168 with a full block answers 270336, and the
  // last block of a 300000-byte image answers 300000.
  w.U8(static_cast<uint8_t>(StreamCode::WriteAck)).Le32(offset + static_cast<uint32_t>(data.size()));
  out.payloads.push_back(w.Take());
  return out;
}

}  // namespace k4::sim
