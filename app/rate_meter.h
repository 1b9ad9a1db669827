// RateMeter: the MB/s figure of a session's image writing, fed by the writer on the
// session thread and read by the window's timer on the UI thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/streaming/image_writer.h"

namespace k4::app {

class RateMeter final : public WriteObserver {
 public:
  // ---- session thread ----
  void ImageStarted(std::string_view name, uint64_t length) override;
  void BlockAcknowledged(uint64_t bytes) override;
  // The session has ended: no figure until it writes again.
  void Stop();

  // The figure to show: empty while nothing is written; nothing new while the writing
  // is too young to tell.
  std::optional<std::string> Figure();

 private:
  std::mutex m_mutex;  // the images written by this session so far
  uint64_t m_bytes = 0;
  uint64_t m_startMs = 0;
  bool m_on = false;
};

}  // namespace k4::app
