// The receive path over a real pseudo-terminal: arbitrary bytes, written by the device's
// side in arbitrary pieces with short pauses, reach CPacket::ReceiveFrame, the stream
// write's CPacket::StreamExchange or the partition table's CPacket::Exchange. Checked:
// nothing is read past a buffer (the sanitizers, and the counts), no wait outlasts its
// time-out, and a frame is taken only when a whole one came: a whole frame where the
// wait says so, and a stream request's answer only when one came intact, with no error
// or damaged frame before it.
//
// Input: byte 0 picks the path (bits 0-1) and whether the rest is sent as is or split at
// 0x00 into payloads that are framed with a good CRC, so the decoders are reached (bit
// 2); byte 1 is the piece length (1 to 64), byte 2 the pause between pieces (0 to 3 ms).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "link/crc16.h"
#include "link/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint32_t kTimeoutMs = 30;
// Generous: a loaded machine delays a wake-up, but a wait that restarts or spins ends
// far later or never.
constexpr uint64_t kSlackMs = 2000;

[[noreturn]] void Fail() { __builtin_trap(); }

// The device's frame of a payload: flag, stuffed payload and CRC (low byte first), flag.
Bytes Framed(std::span<const uint8_t> payload) {
  Bytes body(payload.begin(), payload.end());
  const uint16_t crc = k4::Crc16(body);
  body.push_back(static_cast<uint8_t>(crc));
  body.push_back(static_cast<uint8_t>(crc >> 8));
  Bytes out = {kFlag};
  for (const uint8_t b : body) {
    if (b == kFlag || b == kEscape) {
      out.push_back(kEscape);
      out.push_back(static_cast<uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kFlag);
  return out;
}

// The index one past the end of the first whole frame of `bytes`: a flag behind a byte
// that is not a flag.
std::optional<size_t> FirstFrameEnd(std::span<const uint8_t> bytes) {
  bool inFrame = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != kFlag) {
      inFrame = true;
    } else if (inFrame) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The unstuffed body of each whole frame of `bytes`, in order; nothing for a frame whose
// CRC is wrong.
std::vector<std::optional<Bytes>> Frames(std::span<const uint8_t> bytes) {
  std::vector<std::optional<Bytes>> frames;
  while (const auto end = FirstFrameEnd(bytes)) {
    Bytes body;
    size_t i = 0;
    while (bytes[i] == kFlag) ++i;
    for (; i + 1 < *end; ++i) {
      if (bytes[i] == kEscape && i + 2 < *end) {
        body.push_back(static_cast<uint8_t>(bytes[++i] ^ 0x20));
      } else {
        body.push_back(bytes[i]);
      }
    }
    const bool intact = k4::Crc16BodyIntact(body);
    frames.push_back(intact ? std::optional(body) : std::nullopt);
    bytes = bytes.subspan(*end);
  }
  return frames;
}

// Whether the frames bring the answer `answer` intact (judged by `good`) before any
// error or damaged frame.
template <typename Good>
bool AnswerCameFirst(std::span<const uint8_t> bytes, uint8_t answer, Good good) {
  for (const auto& frame : Frames(bytes)) {
    if (!frame || (*frame)[0] == 0x0D) return false;
    if ((*frame)[0] == answer) return good(*frame);
  }
  return false;
}

struct Port {
  int master = -1;
  int slave = -1;
  k4::CPacket packet;
  Port() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) std::abort();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!packet.OpenPath(name)) std::abort();
  }
  // Drops what the tool sent and what waits for it.
  void Clear() {
    uint8_t sink[4096];
    while (::read(master, sink, sizeof sink) > 0) {
    }
    packet.Purge();
  }
  // Waits (bounded) until the tool's request, one frame, has come.
  void AwaitRequest() {
    Bytes request;
    for (int i = 0; i < 200 && !FirstFrameEnd(request); ++i) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 5) <= 0) continue;
      uint8_t buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) request.insert(request.end(), buffer, buffer + n);
    }
  }
  // Writes `bytes` in pieces until done or told to stop; what does not fit is dropped.
  void Feed(std::span<const uint8_t> bytes, size_t piece, int pauseMs, const std::atomic<bool>& stop) {
    for (size_t at = 0; at < bytes.size() && !stop;) {
      const size_t n = std::min(piece, bytes.size() - at);
      pollfd pfd{master, POLLOUT, 0};
      if (::poll(&pfd, 1, 50) <= 0) return;
      const ssize_t put = ::write(master, bytes.data() + at, n);
      if (put <= 0) return;
      at += static_cast<size_t>(put);
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Port port;
  if (size < 3) return 0;
  const int path = data[0] & 0x03;
  const bool framed = (data[0] & 0x04) != 0;
  const size_t piece = 1 + data[1] % 64;
  const int pauseMs = data[2] % 4;
  const std::span<const uint8_t> rest(data + 3, size - 3);
  Bytes bytes;
  if (framed) {
    for (size_t start = 0, i = 0; i <= rest.size(); ++i) {
      if (i < rest.size() && rest[i] != 0x00) continue;
      const Bytes frame = Framed(rest.subspan(start, i - start));
      bytes.insert(bytes.end(), frame.begin(), frame.end());
      start = i + 1;
    }
  } else {
    bytes.assign(rest.begin(), rest.end());
  }

  k4::CPacket& packet = port.packet;
  port.Clear();
  packet.Reset();
  packet.m_nMode = k4::ModeStreaming;
  std::atomic<bool> stop{false};
  std::thread feeder;
  const uint64_t t0 = k4::clock::TickMs();
  size_t frameEnd = 0;
  k4::CPacket::Arrival arrival = k4::CPacket::Arrival::Nothing;
  bool answered = false;
  if (path == 0) {
    feeder = std::thread([&] { port.Feed(bytes, piece, pauseMs, stop); });
    arrival = packet.ReceiveFrame(kTimeoutMs, frameEnd);
  } else {
    feeder = std::thread([&] {
      port.AwaitRequest();
      port.Feed(bytes, piece, pauseMs, stop);
    });
    packet.m_req.code = path == 1 ? 0x07 : 0x19;  // a stream write of no data; a partition table
    answered = path == 1 ? packet.StreamExchange(kTimeoutMs) : packet.Exchange(1, kTimeoutMs);
  }
  const uint64_t took = k4::clock::TickMs() - t0;
  stop = true;
  feeder.join();

  if (took > kTimeoutMs + kSlackMs) Fail();
  if (packet.m_rxCount > k4::kRxBufferSize + 1 || packet.m_ackCount > k4::kMaxAcks) Fail();
  if (path == 0 && arrival == k4::CPacket::Arrival::Whole) {
    // Exactly the fed bytes, up to their first whole frame.
    const auto end = FirstFrameEnd(bytes);
    if (!end || *end != frameEnd || frameEnd > packet.m_rxCount ||
        !std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frameEnd),
                    packet.m_rxBuffer.begin())) {
      Fail();
    }
  }
  if (path == 1 && answered &&
      (!AnswerCameFirst(bytes, 0x08, [](const Bytes&) { return true; }) || packet.m_ackCount == 0)) {
    Fail();
  }
  // The partition table is accepted with status 0 (the byte after the code).
  if (path == 2 && answered &&
      !AnswerCameFirst(bytes, 0x1A, [](const Bytes& body) { return (body.size() > 1 ? body[1] : 0) == 0; })) {
    Fail();
  }
  return 0;
}
