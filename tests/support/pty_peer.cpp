/*
 * Plays the device end of a pseudo-terminal. A background thread reads the master, cuts the bytes
 * into requests, records each one and writes back what the responder returns. The mutex guards the
 * request list and the responder, which the test's thread and the peer's thread share, and the
 * stop flag ends the loop. The small helpers at the end build frames and turn bytes into hex text
 * and back.
 */
#include "support/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/wire.h"

namespace k4::test {

PtyPeer::PtyPeer() {
  char name[128] = {};
  if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  termios tio{};
  tcgetattr(m_slave, &tio);
  // Raw mode turns off echo and the translation of CR and NL, which would otherwise change binary
  // frames on their way.
  cfmakeraw(&tio);
  tcsetattr(m_slave, TCSANOW, &tio);
  m_slavePath = name;
  // Started last, because Run uses the master at once.
  m_thread = std::thread([this] { Run(); });
}

PtyPeer::~PtyPeer() {
  // The flag must be set before the join; Run looks at it again after a poll of at most 20 ms,
  // once any answer in progress is written.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_master >= 0) ::close(m_master);
  if (m_slave >= 0) ::close(m_slave);
}

void PtyPeer::Serve(Responder responder) {
  std::lock_guard lock(m_mutex);
  m_responder = std::move(responder);
}

void PtyPeer::Write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from `done`. When nothing is
    // taken it waits up to a second for room, then drops the rest without an error.
    const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd pfd{m_master, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) <= 0) return;
    }
  }
}

void PtyPeer::HangUp() {
  m_stop = true;
  // The thread is joined before the descriptors close, so it can't poll a closed one. Setting both
  // to -1 keeps the destructor from closing them again.
  if (m_thread.joinable()) m_thread.join();
  ::close(m_slave);
  m_slave = -1;
  ::close(m_master);
  m_master = -1;
}

bool PtyPeer::WithholdInput() {
  // Termios requests on the master act on the tool's side.
  termios tio{};
  if (::tcgetattr(m_master, &tio) != 0) return false;
  // A poll then reports input only once this many bytes wait, so the tool's read window
  // passes without the bytes that the count has seen.
  tio.c_cc[VMIN] = 255;
  tio.c_cc[VTIME] = 0;
  return ::tcsetattr(m_master, TCSANOW, &tio) == 0;
}

std::vector<Bytes> PtyPeer::Requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

bool PtyPeer::WaitForRequests(size_t count, int timeoutMs) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_requests.size() >= count; });
}

void PtyPeer::Run() {
  Bytes pending;
  while (!m_stop) {
    pollfd pfd{m_master, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) continue;
    uint8_t buffer[4096];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      pending.push_back(buffer[i]);
      // A 0x7E alone in the buffer is a leading flag: in 7E 06 4E 95 7E the first is kept and the
      // last ends the request.
      const bool frameEnd = buffer[i] == 0x7E && pending.size() > 1;
      // A carriage return ends only what begins with 'A', since 0x0D may also occur inside a
      // binary frame.
      const bool lineEnd = buffer[i] == '\r' && pending.size() > 1 && pending[0] == 'A';
      if (!frameEnd && !lineEnd) continue;
      Bytes request;
      request.swap(pending);
      Responder responder;
      {
        // The request is recorded before it is answered, so a test that has seen the answer finds
        // it in Requests(). The responder is copied here and runs without the lock, so it may
        // itself call Requests() or Serve().
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        responder = m_responder;
      }
      m_changed.notify_all();
      if (!responder) continue;
      const std::optional<Answer> answer = responder(request);
      if (!answer) continue;
      for (size_t p = 0; p < answer->pieces.size(); ++p) {
        if (p > 0 && answer->pauseMs > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(answer->pauseMs));
        }
        Write(answer->pieces[p]);
      }
    }
  }
}

Bytes Framed(const Bytes& payload, bool leadingFlag) {
  return sim::EncodeFrame(payload, leadingFlag);
}

Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += cell;
  }
  return out;
}

}  // namespace k4::test
