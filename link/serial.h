// CSerial: one serial port of the tablet, opened by port number.
//
// A tty opened non-blocking and driven by poll: raw 115200 8N1 without flow control,
// exclusive (an advisory flock, which also holds against root, plus TIOCEXCL). A read
// waits at most 10 ms for the first byte and returns what has arrived; a write keeps
// writing until every byte is out or its 2 ms/byte + 500 ms budget is spent. A signal
// during a wait resumes it with the time left; any other failed wait ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace k4 {

class CSerial {
 public:
  static constexpr int kReadWindowMs = 10;
  static constexpr int kWriteMsPerByte = 2;
  static constexpr int kWriteConstantMs = 500;

  CSerial() = default;
  ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens the port with this number (its device path comes from the port table). When
  // already open, returns true at once and stays on the port it has.
  bool Open(int port);
  // Opens a tty by path, with the same settings and rules as Open.
  bool OpenPath(const std::string& path);
  // Purges both directions and closes; nothing when not open.
  void Close();
  bool IsOpen() const { return m_bOpened; }

  // Drops what waits in both directions.
  void Purge();
  // Bytes in the input queue; 0 when closed or when the query fails (a hung-up port).
  uint32_t BytesWaiting();
  // Reads up to `size` bytes: waits at most 10 ms for the first, returns the count read.
  size_t Read(uint8_t* buffer, size_t size);
  // Waits at most `ms` for input (real time); true as soon as some has arrived, or when
  // the port hung up. False when the time is up or the wait failed; at once when not open.
  bool WaitForInput(int ms);
  // Writes all bytes within the write budget; returns the count written (short on a
  // hung-up or closed port, or when the budget ran out).
  size_t Write(std::span<const uint8_t> data);

  // The device path of the open port (empty when closed); for tool tips and messages.
  const std::string& DevicePath() const { return m_devicePath; }

 private:
  std::string m_strPort;  // kept empty; the number is what the callers use
  int m_hPort = -1;
  bool m_bOpened = false;
  std::string m_devicePath;
};

}  // namespace k4
