// The opt-in frame trace of k4-upgrade-cli: one line per byte sequence written to or read
// from the device, with the time, the direction, the link mode, the request's name and
// the bytes in hex. The service programming code never reaches the file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "link/packet.h"

namespace k4::cli {

class FrameTrace : public PacketTrace {
 public:
  // Creates `path`, which must not exist, with mode 0600: the trace holds NV data.
  // Nothing on failure, with the reason in `error`.
  static std::unique_ptr<FrameTrace> Create(const std::string& path, const std::array<char, 6>& spc,
                                            std::string* error);
  ~FrameTrace() override;

  void Sent(PacketMode mode, std::span<const uint8_t> bytes) override;
  void Received(PacketMode mode, std::span<const uint8_t> bytes) override;
  // Writes what is buffered. A trace that cannot be written (a full disk) says so once on
  // stderr; the session goes on.
  void Flush();

  // The line for one sequence, with the code's digits hidden (exposed for tests).
  static std::string FormatLine(uint64_t ms, bool sent, PacketMode mode,
                                std::span<const uint8_t> bytes, const std::array<char, 6>& spc,
                                const std::string& request);
  // The name of a request from its first bytes, by mode.
  static std::string RequestName(PacketMode mode, std::span<const uint8_t> bytes);

 private:
  FrameTrace(std::FILE* file, std::string path, const std::array<char, 6>& spc);
  void Line(bool sent, PacketMode mode, std::span<const uint8_t> bytes);
  // After a write: on the first error, one line on stderr and no more writes.
  void CheckWritten();

  std::mutex m_mutex;
  std::FILE* m_file;
  const std::string m_path;
  bool m_failed = false;
  std::array<char, 6> m_spc;
  uint64_t m_startMs;
  std::string m_lastRequest;
};

}  // namespace k4::cli
