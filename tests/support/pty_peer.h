// A scripted device on the master side of a real pseudo-terminal, for link tests.
//
// The tool opens SlavePath() like any tty. The peer reads each request (a run of bytes
// ending in 0x7E that is not its first byte, or in '\r' for modem commands), records
// it, and writes whatever the responder returns, optionally in pieces with pauses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace k4::test {

using Bytes = std::vector<uint8_t>;

// An answer: pieces written one after the other with `pauseMs` (real time) between.
struct Answer {
  std::vector<Bytes> pieces;
  int pauseMs = 0;
  Answer() = default;
  Answer(Bytes whole) { pieces.push_back(std::move(whole)); }  // NOLINT: implicit on purpose
  Answer(std::vector<Bytes> parts, int pause) : pieces(std::move(parts)), pauseMs(pause) {}
};

class PtyPeer {
 public:
  using Responder = std::function<std::optional<Answer>(const Bytes& request)>;

  PtyPeer();
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& SlavePath() const { return m_slavePath; }

  // Answers every request with the responder's result (nothing: stays silent).
  void Serve(Responder responder);
  // Writes bytes to the tool at once, outside any request.
  void Write(const Bytes& bytes);
  // Closes the master: the tool's side sees a hung-up port.
  void HangUp();

  // From now on the tool's side counts what the peer writes as waiting, but its read gets
  // none of a short answer: the bytes seem to vanish between the count and the read, as
  // on a purge or hang-up in between.
  bool WithholdInput();

  // Requests received so far, in order.
  std::vector<Bytes> Requests();
  // Waits (bounded) until at least `count` requests have arrived.
  bool WaitForRequests(size_t count, int timeoutMs);

 private:
  void Run();

  int m_master = -1;
  int m_slave = -1;  // kept open so the master never sees a hang-up between opens
  std::string m_slavePath;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Bytes> m_requests;
  Responder m_responder;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A device-side frame: payload, CRC low byte first, stuffing, trailing flag, and a
// leading flag when asked for (DLOAD and streaming answers).
Bytes Framed(const Bytes& payload, bool leadingFlag = false);

// Parses "7E 06 4E 95 7E" into bytes.
Bytes Hex(const std::string& text);
// Formats bytes as "7E 06 ...".
std::string ToHex(const Bytes& bytes);

}  // namespace k4::test
