#include "protocol/dload/programmer_upload.h"

#include <algorithm>
#include <array>

#include "base/read_only_file.h"
#include "context/reporting.h"
#include "protocol/dload/dload_texts.h"

namespace k4 {

bool UploadProgrammer(Reporter& reporter, const std::string& path) {
  CPacket& packet = *reporter.Document().m_pPacket;
  const ReadOnlyFile file(path);
  if (!file.IsOpen()) {
    packet.m_strLastError = dload::kCannotOpenProgrammer;
    reporter.ShowInfoBox(dload::kCannotOpenProgrammer);
    return false;
  }
  const uint64_t size = file.Length();
  std::array<uint8_t, kDloadMaxBlock> block{};
  uint64_t offset = 0;
  // The do-while sends the one empty block of an empty file.
  do {
    const auto n = static_cast<uint16_t>(std::min<uint64_t>(size - offset, kDloadMaxBlock));
    if (file.ReadAt(offset, std::span(block).first(n)) != n) {
      // The file shrank under us: stale bytes must not reach the device.
      packet.m_strLastError = dload::kCannotReadProgrammer;
      return false;
    }
    if (!packet.DloadWrite32(block, static_cast<uint32_t>(kProgrammerLoadAddress + offset), n)) {
      return false;
    }
    offset += n;
  } while (offset < size);
  return true;
}

}  // namespace k4
