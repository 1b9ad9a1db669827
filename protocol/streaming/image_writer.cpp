#include "protocol/streaming/image_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/read_only_file.h"
#include "context/reporting.h"
#include "link/link_texts.h"
#include "protocol/streaming/stream_commands.h"
#include "protocol/streaming/stream_texts.h"

namespace k4 {
namespace {

// The pause after a poll without the awaited answer; it ends early when bytes arrive, so
// an answer is taken as soon as it is there.
constexpr int kEmptyPollSleepMs = 10;
// The waits for a status record and for a block's acknowledgement last as long as 2,000
// and 1,000 polls take at their slowest (a read window and a pause each), in real time:
// polls that bring frames ("still working") must not use the wait up faster.
constexpr uint64_t kSlowestPollMs = CSerial::kReadWindowMs + kEmptyPollSleepMs;
constexpr uint64_t kStatusWaitMs = 2000 * kSlowestPollMs;
constexpr uint64_t kAckWaitMs = 1000 * kSlowestPollMs;
constexpr uint32_t kPartitionRetryPauseMs = 1000;
constexpr uint32_t kShortWritePauseMs = 100;
constexpr int kBlockAttempts = 3;
// The image-size request ends in 0x01 while an image is written.
constexpr int32_t kImageSizeFlag = 2;

struct NamedType {
  std::string_view name;
  uint8_t type;
};
constexpr std::array<NamedType, 11> kPartitionTypes = {{
    {"oemsbl.mbn", 0x03},
    {"amss.mbn", 0x04},
    {"appsboot.mbn", 0x05},
    {"cefs.mbn", 0x08},
    {"boot.img", 0x13},
    {"system.img", 0x14},
    {"recovery.img", 0x15},
    {"userdata.img", 0x16},
    {"misc.img", 0x17},
    {"cache.img", 0x18},
    {"splash.img", 0x19},
}};

constexpr std::array<std::string_view, 6> kAndroidImages = {
    "boot.img", "system.img", "recovery.img", "userdata.img", "misc.img", "splash.img"};

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t WordAt(const uint8_t* p) {
  uint32_t word = 0;
  std::memcpy(&word, p, sizeof word);  // the wire and this machine are little-endian
  return word;
}
static_assert(std::endian::native == std::endian::little);

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint8_t PartitionBlockType(std::string_view name) {
  for (const auto& [known, type] : kPartitionTypes) {
    if (known == name) return type;
  }
  return 0;
}

bool IsAndroidImage(std::string_view name) {
  return std::ranges::find(kAndroidImages, name) != kAndroidImages.end();
}

uint32_t BlockChecksum(std::span<const uint8_t> data) {
  const size_t words = data.size() / 4;
  uint32_t sum = 0;
  for (size_t i = 0; i < words; ++i) sum += WordAt(data.data() + 4 * i);
  const size_t tail = data.size() % 4;
  if (tail != 0) {
    uint32_t value = 0;
    for (size_t i = 0; i < tail; ++i) value |= uint32_t{data[4 * words + i]} << (8 * i);
    const uint32_t sign = 1U << (8 * tail - 1);
    if ((value & sign) != 0) value |= ~((sign << 1) - 1);
    sum += value;
  }
  return sum;
}

uint32_t BlockChecksum(const std::string& path, uint64_t offset, uint32_t size) {
  const ReadOnlyFile file(path);
  if (!file.IsOpen()) return 0;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(file.Length(), size));
  std::unique_ptr<uint8_t[]> data(new uint8_t[count]);
  const size_t got = file.ReadAt(offset, {data.get(), count});
  return BlockChecksum({data.get(), got});
}

StatusOutcome WaitStatusRecord(Reporter& reporter) {
  CPacket& packet = *reporter.Document().m_pPacket;
  for (const uint64_t t0 = clock::TickMs(); clock::TickMs() - t0 < kStatusWaitMs;) {
    packet.ReadStreamFrame();
    if (packet.m_rsp.code == stream::ToByte(stream::Answer::Status)) {
      const uint8_t status = packet.m_rsp.stream[0];
      const uint8_t detail = packet.m_rsp.stream[1];
      if (status == 1) {
        packet.m_rsp = ResponseFields{};
        return StatusReady;
      }
      if (status == 0) {
        packet.m_rsp.code = 0;
        return detail != 0 ? StatusWorking : StatusFailed;
      }
      return StatusNone;
    }
    packet.WaitForInput(kEmptyPollSleepMs);
  }
  return StatusNone;
}

bool WaitBlockAck(Reporter& reporter, uint32_t offset, uint32_t size, int upper, int lower) {
  CPacket& packet = *reporter.Document().m_pPacket;
  for (const uint64_t t0 = clock::TickMs(); clock::TickMs() - t0 < kAckWaitMs;) {
    packet.ReadStreamFrame();
    if (packet.m_rxCount == 0) {
      packet.WaitForInput(kEmptyPollSleepMs);
      continue;
    }
    if (packet.m_rsp.code == stream::ToByte(stream::Answer::Status)) {
      const uint8_t status = packet.m_rsp.stream[0];
      const uint8_t detail = packet.m_rsp.stream[1];
      if (status != 0) return false;
      packet.m_rsp.code = 0;
      if (detail == 0) return false;
      continue;  // still working on the block
    }
    if (packet.m_ackCount > 0) {
      reporter.SetProgress(std::min(lower + 1, upper));
      return packet.m_ackAddress[0] == offset + size;
    }
    // Polls that brought a frame go on at once: the acknowledgement may be right behind.
  }
  return false;
}

ImageWriter::ImageWriter()
    : m_blocks(new uint8_t[2 * kDataBlockBufferSize]),
      m_partition(new uint8_t[kPartitionBlockSize]) {}

ImageWriter::~ImageWriter() = default;

bool ImageWriter::SendPartitionBlock(Reporter& reporter, std::string_view name,
                                     const std::string& folder) {
  CPacket& packet = *reporter.Document().m_pPacket;
  uint8_t* block = m_partition.get();
  std::fill_n(block, kPartitionBlockSize, 0);
  {
    const ReadOnlyFile table(WorkFilePath(folder, kUserPartitionFile));
    if (!table.IsOpen()) {
      reporter.SetStatusText(stream::kImageOpenFailed);
      return false;
    }
    // A short table is padded with zeros; one that cannot be read is not sent as zeros.
    if (!table.ReadUpTo(0, {block + 1, kRawBlockSize})) {
      packet.m_strLastError =
          Format(stream::kImageReadFailed, static_cast<unsigned>(kRawBlockSize), 0U);
      return false;
    }
  }
  block[0] = PartitionBlockType(name);
  // The sum covers the type byte and the table field; it overwrites the last table byte
  // when the file filled the whole field.
  uint32_t sum = 0;
  for (size_t i = 0; i < kRawBlockSize; i += 4) sum += WordAt(block + i);
  PutLe32(block + kRawBlockSize, sum);
  if (!packet.SendStreamBytes({block, kPartitionBlockSize})) {
    packet.m_strLastError = texts::kCannotSend;
    clock::Sleep(kShortWritePauseMs);
    return false;
  }
  if (WaitStatusRecord(reporter) != StatusWorking) return false;
  return WaitStatusRecord(reporter) == StatusReady;
}

bool ImageWriter::LoadRawBlock(const ReadOnlyFile& file, uint32_t offset, uint32_t size,
                               bool withChecksum) {
  const int spare = 1 - m_current;
  uint8_t* block = m_blocks.get() + static_cast<size_t>(spare) * kDataBlockBufferSize;
  if (size > kRawBlockSize) return false;
  const std::span<uint8_t> data(block + 4, size);
  if (file.ReadAt(offset, data) != size) {
    // Stale bytes of an earlier block must never be written in place of the file's.
    return false;
  }
  PutLe32(block, offset);
  size_t length = 4 + size;
  if (withChecksum) {
    PutLe32(block + length, BlockChecksum(data));
    length += 4;
  }
  m_blockLength[spare] = length;
  return true;
}

bool ImageWriter::SendRawBlock(Reporter& reporter, int lower) {
  CPacket& packet = *reporter.Document().m_pPacket;
  reporter.SetProgress(lower + 1);
  const size_t current = static_cast<size_t>(m_current);
  const std::span<const uint8_t> bytes(m_blocks.get() + current * kDataBlockBufferSize,
                                       m_blockLength[current]);
  if (packet.SendStreamBytes(bytes)) return true;
  clock::Sleep(kShortWritePauseMs);
  if (packet.SendStreamBytes(bytes)) return true;
  packet.m_strLastError = texts::kCannotSend;
  return false;
}

bool ImageWriter::Write(Reporter& reporter, const std::string& path, int startPercent,
                        int endPercent, std::string_view name, WriteObserver* observer) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  const ReadOnlyFile file(path);
  if (!file.IsOpen()) {
    reporter.SetStatusText(stream::kImageOpenFailed);
    return false;
  }
  // The image-size request and the block offsets carry 32 bits.
  if (file.Length() > UINT32_MAX) {
    packet.m_strLastError = Format(stream::kImageTooLarge, static_cast<unsigned long long>(file.Length()));
    return false;
  }
  const auto length = static_cast<uint32_t>(file.Length());
  const auto blocks = static_cast<uint32_t>((uint64_t{length} + kRawBlockSize - 1) / kRawBlockSize);
  if (observer != nullptr) observer->ImageStarted(name, length);

  packet.m_imageSizeFlag = kImageSizeFlag;
  if (!packet.SendImageSize(length)) return false;
  if (WaitStatusRecord(reporter) != StatusReady) return false;

  const std::string folder = FolderOf(path);
  if (!SendPartitionBlock(reporter, name, folder)) {
    clock::Sleep(kPartitionRetryPauseMs);
    if (!SendPartitionBlock(reporter, name, folder)) return false;
  }

  if (blocks > 0) {
    const int span = endPercent - startPercent;
    const int n = static_cast<int>(blocks);
    const int step30 = 3 * span / 10 / n;
    const int step70 = 7 * span / 10 / n;
    const bool withChecksum = doc.m_bBlockChecksum != 0;
    const auto sizeOf = [&](uint32_t j) { return std::min(length - j * kRawBlockSize, kRawBlockSize); };
    bool loaded = LoadRawBlock(file, 0, sizeOf(0), withChecksum);
    for (uint32_t j = 0; j < blocks; ++j) {
      const uint32_t offset = j * kRawBlockSize;
      const uint32_t size = sizeOf(j);
      // The progress window of the block; a failed attempt moves it on by one step.
      int lower = static_cast<int>(int64_t{j} * span / n) + startPercent;
      int upper = step30 == 0 ? lower + 1 : lower + step30;
      if (!loaded) {
        packet.m_strLastError = Format(stream::kImageReadFailed, size, offset);
        return false;
      }
      TakeLoadedBlock();
      for (int attempt = 1;; ++attempt) {
        if (!SendRawBlock(reporter, lower)) return false;
        // The next block is read while the device takes this one in.
        if (attempt == 1 && j + 1 < blocks) {
          loaded = LoadRawBlock(file, offset + kRawBlockSize, sizeOf(j + 1), withChecksum);
        }
        const int ackUpper = upper + step70;
        const int ackLower = step70 == 0 ? upper - 1 : upper;
        if (WaitBlockAck(reporter, offset, size, ackUpper, ackLower)) break;
        if (attempt == kBlockAttempts) return false;
        lower = ackLower;
        upper = ackUpper;
      }
      if (observer != nullptr) observer->BlockAcknowledged(size);
    }
  }

  if (!IsAndroidImage(name) && !packet.ClosePacket()) {
    reporter.SetStatusText(stream::kImageCloseFailed);
    return false;
  }
  reporter.SetProgress(endPercent);
  return true;
}

bool HSDLmainFunc(Reporter& reporter, const std::string& path, int startPercent, int endPercent,
                  std::string_view name, WriteObserver* observer) {
  ImageWriter writer;
  return writer.Write(reporter, path, startPercent, endPercent, name, observer);
}

}  // namespace k4
