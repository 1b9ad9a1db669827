/*
 * Carries out a complete flash download from the image files of one folder, using the packet held
 * by the reporter's document. Small files go out as acknowledged stream writes, while larger
 * images are handed to an ImageWriter, some after an open request that carries a header file. The
 * steps run strictly in sequence, and the first failure ends the plan without undoing what was
 * written before. Reasons gather in the packet's m_strLastError, while the status line and
 * progress bar are driven through the reporter.
 */
#include "protocol/streaming/write_plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/read_only_file.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "protocol/streaming/image_writer.h"
#include "protocol/streaming/stream_texts.h"

namespace k4 {
namespace {

// Must not exceed kStreamPayloadSize, or StreamWrite refuses every full block.
constexpr uint32_t kStreamChunk = 1024;
constexpr int kOpenAttempts = 3;
constexpr uint32_t kOpenRetryPauseMs = 2000;
constexpr uint32_t kStepPauseMs = 10;
constexpr uint32_t kLongStepPauseMs = 100;
constexpr uint8_t kQcsblHeaderType = 2;
constexpr uint8_t kQcsblType = 3;
constexpr uint8_t kCefsSelector = 9;

// The name handed to ImageWriter::Write for an image opened with a header. An unknown selector
// gives an empty view, not an error.
std::string_view HeaderImageName(uint8_t selector) {
  switch (selector) {
    case 4: return "oemsbl.mbn";
    case 5: return "amss.mbn";
    case 10: return "appsboot.mbn";
    default: return {};
  }
}

// The counterpart for images written without a header file, with the same empty view for unknown
// selectors.
std::string_view ImageName(uint8_t selector) {
  switch (selector) {
    case 9: return "cefs.mbn";
    case 20: return "boot.img";
    case 21: return "system.img";
    case 22: return "userdata.img";
    case 23: return "recovery.img";
    case 24: return "splash.img";
    default: return {};
  }
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadWhole(const ReadOnlyFile& file) {
  // Sized from the length first, so the read below can be compared with it: a file that yields
  // fewer bytes counts as unreadable and is never passed on in part.
  std::vector<uint8_t> bytes(file.Length());
  if (file.ReadAt(0, bytes) != bytes.size()) return std::nullopt;
  return bytes;
}

// Up to three open-multi-image requests, 2 s apart.
bool OpenWithRetries(Reporter& reporter, uint8_t type, std::span<const uint8_t> payload) {
  CPacket& packet = *reporter.Document().m_pPacket;
  // The pause falls only between attempts, so three failures cost two pauses, 4 s. Each call
  // already allows three tries inside Exchange, which makes up to nine tries in all.
  for (int attempt = 1;; ++attempt) {
    if (packet.OpenMultiImage(type, payload)) return true;
    if (attempt == kOpenAttempts) break;
    clock::Sleep(kOpenRetryPauseMs);
  }
  // The status line gets a fixed text; the detailed reason stays in the packet's m_strLastError.
  reporter.SetStatusText(stream::kOpenMultiFailed);
  return false;
}

}  // namespace

bool WritePartitionTable(Reporter& reporter, const std::string& workFolder) {
  const ReadOnlyFile file(WorkFilePath(workFolder, "partition.mbn"));
  if (!file.IsOpen() || file.Length() == 0) return false;
  const auto table = ReadWhole(file);
  // Nothing is sent unless the file was read whole. Since SendPartitionTable also counts most
  // failed first requests as done, false here means a file problem, a table that is too large, or
  // a failed request with the override.
  return table && reporter.Document().m_pPacket->SendPartitionTable(*table);
}

bool WriteByStreamWrites(Reporter& reporter, const std::string& path, uint8_t type) {
  CPacket& packet = *reporter.Document().m_pPacket;
  const ReadOnlyFile file(path);
  if (!file.IsOpen()) return false;
  const uint64_t length = file.Length();
  // An empty file is refused before the open request, so no image is opened that has nothing to
  // write. Types 2 and 3 are sent as type only, hence the empty payload.
  if (length == 0 || !packet.OpenMultiImage(type, {})) return false;
  std::array<uint8_t, kStreamChunk> chunk{};
  // The offset in the file is also the address sent, counted from 0 for each file. A file of 2,500
  // bytes goes out as 1,024 bytes at 0, 1,024 at 1024 and the last 452 at 2048.
  for (uint64_t offset = 0; offset < length;) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(length - offset, kStreamChunk));
    const std::span<uint8_t> data(chunk.data(), count);
    // The length was taken once before the loop, so a file that shrinks meanwhile shows up here as
    // a short read.
    if (file.ReadAt(offset, data) != count) {
      packet.m_strLastError = Format(stream::kImageReadFailed, count, static_cast<unsigned>(offset));
      return false;
    }
    // StreamWrite has made its own repeated attempts by now, so a failure is final, and
    // m_strLastError already holds a full sentence fit for the status line.
    if (!packet.StreamWrite(static_cast<uint32_t>(offset), data)) {
      reporter.SetStatusText(packet.m_strLastError);
      return false;
    }
    offset += count;
  }
  // The file counts as written only when the programmer has answered the close request.
  return packet.ClosePacket();
}

bool WriteImageWithHeader(Reporter& reporter, ImageWriter& writer, const std::string& headerPath,
                          const std::string& imagePath, int startPercent, int endPercent,
                          uint8_t selector, WriteObserver* observer) {
  std::optional<std::vector<uint8_t>> header;
  {
    // This block keeps the file object only as long as the read takes; the exchange with the
    // device works on the bytes in header.
    const ReadOnlyFile file(headerPath);
    if (!file.IsOpen()) {
      reporter.SetStatusText(stream::kHeaderOpenFailed);
      return false;
    }
    if (file.Length() == 0) {
      reporter.SetStatusText(stream::kHeaderLengthWrong);
      return false;
    }
    header = ReadWhole(file);
    if (!header) {
      reporter.SetStatusText(stream::kHeaderOpenFailed);
      return false;
    }
  }
  // The selector doubles as the type byte. The plan's values 4, 5 and 10 are types sent with their
  // payload, so the header bytes really go out.
  if (!OpenWithRetries(reporter, selector, *header)) return false;
  return writer.Write(reporter, imagePath, startPercent, endPercent, HeaderImageName(selector),
                      observer);
}

bool WriteImage(Reporter& reporter, ImageWriter& writer, const std::string& imagePath,
                int startPercent, int endPercent, uint8_t selector, WriteObserver* observer) {
  // For other selectors the first condition is false and no open request is sent. Type 9 carries
  // no payload on the wire, so an empty one is passed.
  if (selector == kCefsSelector && !OpenWithRetries(reporter, selector, {})) return false;
  return writer.Write(reporter, imagePath, startPercent, endPercent, ImageName(selector),
                      observer);
}

PlanResult RunWritePlan(Reporter& reporter, const std::string& workFolder,
                        WriteObserver* observer) {
  CPacket& packet = *reporter.Document().m_pPacket;
  ImageWriter writer;
  const auto path = [&](std::string_view name) { return WorkFilePath(workFolder, name); };

  reporter.SetStatusText(LoadString(IDS_ENTERING_SECURITY));
  // Everything that follows depends on this step, so its failure has a result of its own, as has
  // that of the partition table.
  if (!packet.EnterSecurityMode()) return PlanResult::SecurityModeFailed;
  // The first partition-table request goes without the override.
  packet.m_bOverride = false;

  reporter.SetStatusText(DownloadingText(IDS_PARTITION_NAME));
  if (!WritePartitionTable(reporter, workFolder)) return PlanResult::PartitionTableFailed;
  reporter.SetProgress(11);
  clock::Sleep(kStepPauseMs);

  // The status texts of these two steps name other files than those written.
  reporter.SetStatusText(DownloadingText(IDS_QCSBLHD_CFGDATA_NAME));
  if (!WriteByStreamWrites(reporter, path("qcsblhd_cfgdata.mbn"), kQcsblHeaderType)) {
    return PlanResult::WriteFailed;
  }
  clock::Sleep(kStepPauseMs);

  reporter.SetStatusText(DownloadingText(IDS_QCSBLHD_NAME));
  if (!WriteByStreamWrites(reporter, path("qcsbl.mbn"), kQcsblType)) return PlanResult::WriteFailed;
  reporter.SetProgress(13);
  clock::Sleep(kStepPauseMs);

  // start and end are the bar's percentages for the image. selector serves as the open request's
  // type and as the key for HeaderImageName, so the two must agree.
  struct HeaderStep {
    StringId text;
    std::string_view header;
    std::string_view image;
    int start, end;
    uint8_t selector;
    uint32_t pauseMs;
  };
  static constexpr std::array<HeaderStep, 3> kHeaderSteps = {{
      {IDS_DOWNLOADING_OEMSBL, "oemsblhd.mbn", "oemsbl.mbn", 13, 14, 4, kStepPauseMs},
      {IDS_DOWNLOADING_AMSS, "amsshd.mbn", "amss.mbn", 14, 24, 5, kLongStepPauseMs},
      {IDS_DOWNLOADING_APPSBOOT, "appsboothd.mbn", "appsboot.mbn", 25, 26, 10, kStepPauseMs},
  }};
  for (const HeaderStep& step : kHeaderSteps) {
    reporter.SetStatusText(LoadString(step.text));
    if (!WriteImageWithHeader(reporter, writer, path(step.header), path(step.image), step.start,
                              step.end, step.selector, observer)) {
      return PlanResult::WriteFailed;
    }
    // Selector 10 is the last row; 26 is also where the boot.img step starts.
    if (step.selector == 10) reporter.SetProgress(26);
    clock::Sleep(step.pauseMs);
  }

  // Here selector is the key for ImageName, and only 9 leads to an open request.
  struct ImageStep {
    StringId text;
    std::string_view image;
    int start, end;
    uint8_t selector;
    uint32_t pauseMs;  // 0: none
  };
  // After system.img the bar stays at 84 until the first block of splash.img.
  static constexpr std::array<ImageStep, 5> kImageSteps = {{
      {IDS_DOWNLOADING_BOOT, "boot.img", 26, 28, 20, kStepPauseMs},
      {IDS_DOWNLOADING_SYSTEM, "system.img", 28, 84, 21, 0},
      {IDS_DOWNLOADING_SPLASH, "splash.img", 89, 90, 24, kStepPauseMs},
      {IDS_DOWNLOADING_RECOVERY, "recovery.img", 90, 91, 23, kStepPauseMs},
      {IDS_DOWNLOADING_CEFS, "cefs.mbn", 91, 92, 9, 0},
  }};
  // The table's order is the order of writing, not that of the selectors: splash.img (24) goes
  // before recovery.img (23). system.img takes 56 of the bar's points, from 28 to 84.
  for (const ImageStep& step : kImageSteps) {
    reporter.SetStatusText(LoadString(step.text));
    if (!WriteImage(reporter, writer, path(step.image), step.start, step.end, step.selector,
                    observer)) {
      return PlanResult::WriteFailed;
    }
    if (step.pauseMs != 0) clock::Sleep(step.pauseMs);
  }
  return PlanResult::Written;
}

}  // namespace k4
