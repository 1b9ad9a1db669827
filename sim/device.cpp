/*
 * Turns the bytes that reach the simulated device into requests, and the answers into framed
 * replies. Feed splits the input by mode into framed requests, AT lines or raw block data;
 * HandleFrame passes a good frame to the service of the current mode, and Emit applies the
 * configured faults before it appends to the Outcome. A hold stops this path: later bytes are only
 * stored until Release replays them in order. Start clears the input state for a mode, and the
 * caller is expected to call OnTimer once Deadline has passed.
 */
#include "sim/device.h"

#include <algorithm>
#include <string_view>

#include "base/clock.h"

namespace k4::sim {
namespace {

constexpr std::string_view kAtSwitch = "AT$QCDMG\r";
// The answer begins with an echo of the command, as from a modem with echo on.
constexpr std::string_view kAtSwitchAnswer = "AT$QCDMG\r\r\nOK\r\n";
constexpr std::string_view kAtError = "\r\nERROR\r\n";
constexpr size_t kMaxPending = 8192;
constexpr size_t kMaxAtLine = 64;

bool StartsWithAt(const Bytes& b) {
  return b.size() >= 2 && (b[0] == 'A' || b[0] == 'a') && (b[1] == 'T' || b[1] == 't');
}

std::string HexByte(uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[b >> 4], kHex[b & 15]};
}

// Scaling can shorten both waits only down to a floor: a stall scaled to 200 ms still lasts 1000
// ms.
uint32_t RawStallMs() { return std::max<uint32_t>(clock::Scaled(kRawStallMs), 1000); }
uint32_t StaleMs() { return std::max<uint32_t>(clock::Scaled(kStalePartialMs), 500); }

}  // namespace

Device::Device(State& state, FaultSet& faults, VersionLayout layout)
    : m_state(state), m_faults(faults), m_diag(state, faults, layout), m_dload(state), m_programmer(state, faults) {}

// Partial and held input is dropped here, so bytes sent in one mode are never parsed in the next.
void Device::Start(Mode mode, Outcome& out) {
  m_mode = mode;
  m_pending.clear();
  m_holding = false;
  m_heldFrame.clear();
  m_held.clear();
  switch (mode) {
    case Mode::Diag: {
      m_diag.PowerOn();
      m_programmer.PowerOn();
      std::string error;
      if (!m_state.ReloadIdentity(&error)) out.notes.push_back(error + "; keeping the previous identity");
      break;
    }
    case Mode::Dload:
      m_dload.PowerOn();
      break;
    case Mode::Streaming:
      m_programmer.PowerOn();
      break;
  }
}

void Device::Keep(std::span<const uint8_t> rest, std::string note, Outcome& out) {
  m_holding = true;
  m_held.assign(rest.begin(), rest.end());
  out.notes.push_back(std::move(note));
}

void Device::Release(uint64_t nowMs, Outcome& out) {
  if (!m_holding) return;
  // This has to be cleared before Feed runs, which would otherwise put the bytes straight back
  // into m_held.
  m_holding = false;
  out.notes.push_back("released");
  if (!m_heldFrame.empty()) {
    const Bytes body = std::move(m_heldFrame);
    m_heldFrame.clear();
    // The held frame comes before the stored bytes, as it was received first. It goes straight to
    // HandleFrame, past the hold check in Feed, so the same request isn't held a second time.
    HandleFrame(DecodeFrameBody(body), out);
  }
  // Moved to a local because Feed may meet another hold and refill m_held while it is still
  // reading these bytes.
  const Bytes rest = std::move(m_held);
  m_held.clear();
  m_lastByteMs = nowMs;  // the hold is no stall of the raw data
  Feed(rest, nowMs, out);
}

void Device::Feed(std::span<const uint8_t> bytes, uint64_t nowMs, Outcome& out) {
  if (bytes.empty()) return;
  if (m_holding) {
    m_held.insert(m_held.end(), bytes.begin(), bytes.end());
    return;
  }
  // Half a frame followed by a long silence is forgotten, so that a retry isn't glued to its
  // remains.
  if (!m_pending.empty() && nowMs - m_lastByteMs > StaleMs()) m_pending.clear();
  m_lastByteMs = nowMs;
  size_t i = 0;
  while (i < bytes.size()) {
    if (m_mode == Mode::Streaming && m_programmer.RawActive()) {
      // A flag byte means framed data only between blocks; inside a block the same value is plain
      // data. The byte isn't consumed here, so the next pass looks at it again.
      if (m_programmer.RawAtBoundary() && bytes[i] == kFlag) {
        Answers ignored;
        m_programmer.AbortRaw(nullptr, ignored);  // the tool speaks framed again
        continue;
      }
      size_t used = 0;
      int command = kRawBlock;
      const bool atBoundary = m_programmer.RawAtBoundary();
      auto answers = m_programmer.FeedRaw(bytes.subspan(i), used, command);
      i += used;
      // A test can act while a block is on its way (a data block is at least 8 bytes).
      const std::string image = m_programmer.RawDataImage();
      // True only if this call left the boundary and stopped inside the block. A call that starts
      // and ends at a boundary doesn't count as a beginning.
      const bool blockBegins = atBoundary && !m_programmer.RawAtBoundary() && !image.empty();
      if (blockBegins && m_trace) out.notes.push_back("raw block of " + image + " begins");
      if (answers) Emit(command, std::move(*answers), out);
      if (blockBegins && m_faults.TakeHold(Mode::Streaming, kRawBlock, image)) {
        Keep(bytes.subspan(i), "holding inside a raw block of " + image, out);
        return;
      }
      continue;
    }
    const uint8_t b = bytes[i++];
    if (b == kFlag) {
      // An empty buffer means a leading flag or two flags in a row, which is no request.
      if (!m_pending.empty()) {
        const RawFrame frame = DecodeFrameBody(m_pending);
        if (frame.crcOk && m_faults.TakeHold(m_mode, frame.Payload()[0])) {
          // The undecoded body is kept, and Release decodes it again.
          m_heldFrame = std::move(m_pending);
          m_pending.clear();
          Keep(bytes.subspan(i),
               "holding before request " + std::string(ModeName(m_mode)) + " 0x" + HexByte(frame.Payload()[0]),
               out);
          return;
        }
        HandleFrame(frame, out);
      }
      m_pending.clear();
      continue;
    }
    m_pending.push_back(b);
    // Only Diag mode knows AT lines; elsewhere a carriage return is an ordinary byte of a frame.
    if (m_mode == Mode::Diag && StartsWithAt(m_pending) && b == '\r') {
      HandleAt(out);
      m_pending.clear();
    } else if (m_pending.size() > (StartsWithAt(m_pending) && m_mode == Mode::Diag ? kMaxAtLine : kMaxPending)) {
      out.notes.push_back("overlong request dropped");
      m_pending.clear();
    }
  }
}

std::optional<uint64_t> Device::Deadline() const {
  if (m_holding) return std::nullopt;
  // Time runs only inside a raw block. Between blocks the device waits without limit, and during a
  // hold the silence is intended.
  if (m_mode == Mode::Streaming && m_programmer.RawActive() && !m_programmer.RawAtBoundary()) {
    return m_lastByteMs + RawStallMs();
  }
  return std::nullopt;
}

void Device::OnTimer(uint64_t nowMs, Outcome& out) {
  const auto deadline = Deadline();
  // The deadline is worked out afresh, so a wake-up that comes early, or after more bytes arrived,
  // does nothing.
  if (!deadline || nowMs < *deadline) return;
  Answers answers;
  m_programmer.AbortRaw("raw data stopped mid-block; back to framed requests", answers);
  for (auto& note : answers.notes) out.notes.push_back(std::move(note));
}

void Device::HandleAt(Outcome& out) {
  const std::string line(m_pending.begin(), m_pending.end());
  std::string answer;
  // The sizes are compared first because std::equal would otherwise read past the end of
  // kAtSwitch. Only the received side is raised to upper case, so "at$qcdmg" matches too.
  if (line.size() == kAtSwitch.size() && std::equal(line.begin(), line.end(), kAtSwitch.begin(), [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
      })) {
    answer = kAtSwitchAnswer;
  } else {
    answer = line + std::string(kAtError);
  }
  out.replies.push_back(Reply{Bytes(answer.begin(), answer.end())});
}

void Device::TraceNvData(std::span<const uint8_t> payload, Outcome& out) {
  const auto nv = NvPacket::Decode(payload);
  const bool read = payload[0] == static_cast<uint8_t>(DiagCode::NvRead);
  if (!nv || (!read && payload[0] != static_cast<uint8_t>(DiagCode::NvWrite))) return;
  // The data as sent, its trailing zeros counted: "nv read 22 data 5A 00*127".
  size_t end = nv->data.size();
  while (end > 0 && nv->data[end - 1] == 0) --end;
  std::string line = std::string(read ? "nv read " : "nv write ") + std::to_string(nv->item) + " data";
  for (size_t i = 0; i < end; ++i) {
    line += ' ' + HexByte(nv->data[i]);
  }
  if (end < nv->data.size()) line += " 00*" + std::to_string(nv->data.size() - end);
  out.notes.push_back(std::move(line));
}

void Device::HandleFrame(const RawFrame& frame, Outcome& out) {
  if (!frame.crcOk) {
    // The boot ROM reports a damaged frame; the other two drop it and wait for a retry.
    if (m_mode == Mode::Dload && frame.body.size() >= 1) {
      Answers answers;
      answers.payloads.push_back(DloadService::Nak(static_cast<uint16_t>(NakReason::BadFcs)));
      // The command byte of a damaged frame can't be relied on, so kAnyCommand stands in for it.
      Emit(kAnyCommand, std::move(answers), out);
    }
    return;
  }
  const auto payload = frame.Payload();
  const int command = payload[0];
  if (m_trace) {
    out.notes.push_back("request " + std::string(ModeName(m_mode)) + " 0x" + HexByte(static_cast<uint8_t>(command)));
    if (m_mode == Mode::Diag) TraceNvData(payload, out);
  }
  Answers answers;
  switch (m_mode) {
    case Mode::Diag:
      // A fault taken here replaces the service call: the service never sees the request, and its
      // state stays as it was. The other two modes work the same way.
      if (const auto f = m_faults.Take(FaultKind::DiagError, Mode::Diag, command)) {
        answers.payloads.push_back(DiagService::ErrorAnswer(static_cast<uint8_t>(f->value), payload));
      } else {
        answers = m_diag.Handle(payload);
      }
      break;
    case Mode::Dload:
      if (const auto f = m_faults.Take(FaultKind::DloadNak, Mode::Dload, command)) {
        answers.payloads.push_back(DloadService::Nak(static_cast<uint16_t>(f->value)));
      } else {
        answers = m_dload.Handle(payload);
      }
      break;
    case Mode::Streaming:
      if (const auto f = m_faults.Take(FaultKind::StreamError, Mode::Streaming, command)) {
        answers.payloads.push_back(Programmer::Error(static_cast<StreamErr>(f->value)));
      } else {
        answers = m_programmer.Handle(payload);
      }
      break;
  }
  Emit(command, std::move(answers), out);
}

// The order matters. The transition is recorded before the payloads are looked at, so a mode
// switch happens even if its answer is empty or dropped. A dropped answer returns early and leaves
// the later faults, such as Crc, Delay and Split, untaken.
void Device::Emit(int command, Answers answers, Outcome& out) {
  for (auto& note : answers.notes) out.notes.push_back(std::move(note));
  if (answers.transition != Transition::None && m_faults.Take(FaultKind::Ignore, m_mode, command)) {
    out.notes.push_back("mode switch ignored (fault)");
    answers.transition = Transition::None;
  }
  if (answers.transition != Transition::None) out.transition = answers.transition;
  if (answers.payloads.empty()) return;
  // Raw data doesn't pass through HandleFrame, so its error fault is taken here, after FeedRaw has
  // already processed the bytes.
  if (command >= kRawBlock) {
    if (const auto f = m_faults.Take(FaultKind::StreamError, Mode::Streaming, command)) {
      answers.payloads = {Programmer::Error(static_cast<StreamErr>(f->value))};
    }
  }
  if (m_faults.Take(FaultKind::Drop, m_mode, command)) {
    out.notes.push_back("answer dropped (fault)");
    return;
  }
  if (m_mode == Mode::Streaming) {
    if (const auto f = m_faults.Take(FaultKind::WrongAddr, Mode::Streaming, command)) {
      for (auto& p : answers.payloads) {
        // A write acknowledgement is the code byte and a 4-byte little-endian address. With a
        // fault value of 0x200, address 0x1000 is reported as 0x1200.
        if (p.size() == 5 && p[0] == static_cast<uint8_t>(StreamCode::WriteAck)) {
          const uint32_t address = GetLe32(p.data() + 1) + static_cast<uint32_t>(f->value);
          Writer w;
          w.U8(p[0]).Le32(address);
          p = w.Take();
        }
      }
    }
    if (const auto f = m_faults.Take(FaultKind::Status, Mode::Streaming, command)) {
      Bytes record = {static_cast<uint8_t>(StreamCode::Status), static_cast<uint8_t>(f->status),
                      static_cast<uint8_t>(f->value), 0, 0};
      // With value 0 the status record replaces the real answer; otherwise it goes out in front of
      // it.
      if (f->value == 0) answers.payloads.clear();
      answers.payloads.insert(answers.payloads.begin(), std::move(record));
    }
  }
  const bool corrupt = m_faults.Take(FaultKind::Crc, m_mode, command).has_value();
  Reply reply;
  for (size_t i = 0; i < answers.payloads.size(); ++i) {
    // Only the first frame is damaged. All frames are joined into one reply, so a delay or split
    // applies to the answer as a whole.
    const Bytes frame = EncodeFrame(answers.payloads[i], m_mode != Mode::Diag, corrupt && i == 0);
    reply.bytes.insert(reply.bytes.end(), frame.begin(), frame.end());
  }
  if (const auto f = m_faults.Take(FaultKind::Delay, m_mode, command)) reply.delayMs = static_cast<uint32_t>(f->value);
  if (const auto f = m_faults.Take(FaultKind::Split, m_mode, command); f && reply.bytes.size() >= 2) {
    // At least 2 bytes are needed for both parts to be non-empty; a 15-byte reply is split after
    // 7.
    reply.splitAt = reply.bytes.size() / 2;
    reply.splitPauseMs = static_cast<uint32_t>(f->value);
  }
  out.replies.push_back(std::move(reply));
}

}  // namespace k4::sim
