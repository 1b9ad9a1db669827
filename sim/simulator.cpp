/*
 * Runs a simulated tablet behind a pseudo-terminal from a single poll loop. Bytes read from the
 * pty master go to the device, and its replies become writes with due times that are sent in
 * order. A mode switch waits until the tool has read the last answer or a limit has passed, then
 * the port is detached and, unless a fault prevents it, a time is set for the next one. Control
 * clients are served in the same loop, so port, queue and switch state need no locks; Stop only
 * writes to a pipe.
 */
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/clock.h"

namespace k4::sim {
namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxClients = 8;
// Applies to what is left in a client's buffer once its complete lines have been taken, so it
// bounds an unfinished line.
constexpr size_t kMaxControlLine = 512;
constexpr uint32_t kDrainPollMs = 10;
constexpr uint32_t kDrainSettleMs = 50;
// How often a port held exclusive is looked at for a holder that died (real time).
constexpr uint64_t kExclusiveCheckMs = 1000;

std::string Description() { return "Kesto K4 USB Diag Port"; }

// Reads the flags first and adds to them, so the others already set on the descriptor stay.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Simulator::Pty::~Pty() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

// The state is opened first because its lock must be held before an old socket file may be
// removed. On a failure the half-built object is destroyed on return, which closes what was opened
// so far.
std::unique_ptr<Simulator> Simulator::Create(const SimOptions& options, EventSink sink, std::string* error) {
  auto state = State::Open(options.stateDir, error);
  if (!state) return nullptr;
  state->SetFlashKeepsNv(options.keepNv);
  std::unique_ptr<Simulator> sim(new Simulator(options, std::move(sink), std::move(*state)));
  // Both ends are non-blocking: Stop must not wait on a full pipe, and the loop in Run that
  // empties it ends when nothing is left.
  if (::pipe2(sim->m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error != nullptr) *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string path = sim->m_state.ControlSocketPath();
  if (!path.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size includes the terminating zero: on Linux sun_path has 108 bytes, so a path of 107
    // characters still fits and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path) {
      if (error != nullptr) *error = "control socket path too long: " + path;
      return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // we hold the state lock: any old socket is stale
    sim->m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sim->m_listen < 0 || ::bind(sim->m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sim->m_listen, 4) != 0) {
      if (error != nullptr) *error = "cannot create control socket " + path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return sim;
}

// m_state and m_faults are declared before m_device in the class, so both exist when the device is
// built from them. Keep that order.
Simulator::Simulator(const SimOptions& options, EventSink sink, State state)
    : m_options(options),
      m_sink(std::move(sink)),
      m_state(std::move(state)),
      m_device(m_state, m_faults, options.layout),
      m_number(options.port) {
  for (const Fault& f : options.faults) m_faults.Add(f);
  // Whether m_bench is set decides later between ports from the bench and ptys of our own, in
  // Attach and in Detach.
  if (options.benchSocket >= 0) m_bench.emplace(options.benchSocket);
}

// The socket file goes while m_state, a member destroyed after this body, still holds the lock. A
// successor can therefore not have its own new socket removed here.
Simulator::~Simulator() {
  m_announcement.reset();
  for (const Client& c : m_clients) ::close(c.fd);
  if (m_listen >= 0) {
    ::close(m_listen);
    ::unlink(m_state.ControlSocketPath().c_str());
  }
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

// A single write is all that a signal handler may need here. The result is ignored: if the pipe is
// full, a wake-up is already waiting in it.
void Simulator::Stop() {
  const char byte = 's';
  [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

void Simulator::Note(const std::string& text) { m_sink("note " + text); }

// `pty` is replaced only on success. The slave end stays open on our side as well, so the master
// does not report a hang-up each time a tool closes the port.
bool Simulator::OpenPty(std::unique_ptr<Pty>& pty) {
  auto fresh = std::make_unique<Pty>();
  std::array<char, 128> name{};
  if (::openpty(&fresh->master, &fresh->slave, name.data(), nullptr, nullptr) != 0) {
    Note(std::string("openpty failed: ") + std::strerror(errno));
    return false;
  }
  ::fcntl(fresh->master, F_SETFD, FD_CLOEXEC);
  ::fcntl(fresh->slave, F_SETFD, FD_CLOEXEC);
  // Raw at once, so nothing the tool writes is echoed or translated before it opens.
  termios tio{};
  if (::tcgetattr(fresh->slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fresh->slave, TCSANOW, &tio);
  }
  // Only the master is read and written by the loop, which must go back to poll instead of waiting
  // in one of those calls.
  SetNonBlocking(fresh->master);
  fresh->path = name.data();
  pty = std::move(fresh);
  return true;
}

// Uses the pty that Detach prepared, or opens one at the first attach. m_pty is set only after the
// announcement worked; on a failure the local pty closes itself and the simulator stays detached.
bool Simulator::Attach() {
  if (m_bench) return AttachToBench();
  std::unique_ptr<Pty> pty = std::move(m_nextPty);
  if (!pty && !OpenPty(pty)) return false;
  // A tool that died holding the port exclusive (TIOCEXCL) would keep an ordinary user's
  // next run out: the flag goes, through our own side, before the port is offered.
  ::ioctl(pty->slave, TIOCNXCL);
  std::string error;
  const bool noSerial = m_faults.Take(FaultKind::NoSerial, m_device.mode()).has_value();
  auto announcement = PortAnnouncement::Announce(m_options.portsDir, m_number, pty->path,
                                                 Description(), &error, m_options.location,
                                                 noSerial ? std::string() : m_state.identity().serial);
  if (!announcement) {
    Note("cannot announce the port: " + error);
    return false;
  }
  m_announcement = std::move(announcement);
  // Read back because later events, `status` and the next enumeration must use the number that was
  // really announced.
  m_number = m_announcement->Number();
  m_pty = std::move(pty);
  m_sink("attached COM" + std::to_string(m_number) + " " + m_pty->path + " " + std::string(ModeName(m_device.mode())));
  return true;
}

// The bench supplies both descriptors and the path, so nothing is announced in the registry and
// m_number stays as it is.
bool Simulator::AttachToBench() {
  std::string error;
  std::optional<BenchPort> port = m_bench->Attach(std::string(ModeName(m_device.mode())), &error);
  if (!port) {
    Note("cannot attach: " + error);
    return false;
  }
  // From here the Pty owns the bench's descriptors, and its destructor closes them like our own.
  auto pty = std::make_unique<Pty>();
  pty->master = port->master;
  pty->slave = port->slave;
  pty->path = port->devnode;
  termios tio{};
  if (::tcgetattr(pty->slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(pty->slave, TCSANOW, &tio);
  }
  SetNonBlocking(pty->master);
  m_pty = std::move(pty);
  m_sink("attached COM" + std::to_string(m_number) + " " + m_pty->path + " " + std::string(ModeName(m_device.mode())));
  return true;
}

// Queued answers and a pending switch belong to the port that goes away, so they are dropped even
// when none is attached. m_attachAt is left alone: a caller that wants no later attach must clear
// it.
void Simulator::Detach() {
  m_writes.clear();
  m_pendingSwitch.reset();
  m_drainStart.reset();
  if (!m_pty) return;
  if (m_bench) {
    m_pty.reset();
    m_bench->Detach();
    m_sink("detached COM" + std::to_string(m_number));
    return;
  }
  // The next enumeration gets a pty opened while this one still exists: a new path.
  if (!m_nextPty) OpenPty(m_nextPty);
  // Withdrawn before the pty is closed, so the registry does not offer a path that is already
  // dead.
  if (m_announcement) m_announcement->Withdraw();
  m_announcement.reset();
  m_pty.reset();
  m_sink("detached COM" + std::to_string(m_number));
}

// The device changes mode at once, while the port follows after the delay; in between, `status`
// shows the new mode on a detached port. Run does the attach when m_attachAt is reached.
void Simulator::ScheduleAttach(Mode mode, uint32_t delayMs) {
  Outcome out;
  m_device.Start(mode, out);
  for (const auto& note : out.notes) Note(note);
  m_attachAt = clock::TickMs() + clock::Scaled(delayMs);
}

// Delays add up behind the last queued write, which keeps answers in order. With now = 1000, a
// last write due at 1200 and two replies of scaled delay 50, the new ones are due at 1250 and
// 1300.
void Simulator::Process(Outcome& out, uint64_t now) {
  for (const auto& note : out.notes) Note(note);
  uint64_t due = m_writes.empty() ? now : std::max(now, m_writes.back().due);
  for (Reply& reply : out.replies) {
    due += clock::Scaled(reply.delayMs);
    // A split must leave bytes on both sides: splitAt 3 of 10 gives writes of 3 and 7 bytes, while
    // 0 or 10 sends the reply whole.
    if (reply.splitAt > 0 && reply.splitAt < reply.bytes.size()) {
      Bytes tail(reply.bytes.begin() + static_cast<std::ptrdiff_t>(reply.splitAt), reply.bytes.end());
      reply.bytes.resize(reply.splitAt);
      m_writes.push_back({due, std::move(reply.bytes)});
      due += reply.splitPauseMs;  // real time: it must outlast the tool's sampling window
      m_writes.push_back({due, std::move(tail)});
    } else {
      m_writes.push_back({due, std::move(reply.bytes)});
    }
  }
  // Only recorded here, since the answers queued above must reach the tool before the port
  // disappears.
  if (out.transition != Transition::None) m_pendingSwitch = out.transition;
}

// Sends what is due, front first. A write that fails for another reason than a full port is noted
// and dropped, so it cannot block those behind it.
void Simulator::FlushWrites(uint64_t now) {
  while (m_pty && !m_writes.empty() && m_writes.front().due <= now) {
    Write& w = m_writes.front();
    const ssize_t n = ::write(m_pty->master, w.bytes.data(), w.bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;  // poll for POLLOUT
      Note(std::string("write failed: ") + std::strerror(errno));
      m_writes.pop_front();
      continue;
    }
    w.bytes.erase(w.bytes.begin(), w.bytes.begin() + n);
    // A short write means the port took no more: the rest stays in front, and as it is already
    // due, Run asks poll for POLLOUT.
    if (!w.bytes.empty()) return;
    m_writes.pop_front();
  }
  // Set once per switch and not moved by later rounds, because kDrainLimitMs counts from this
  // moment.
  if (m_writes.empty() && m_pendingSwitch && !m_drainStart) m_drainStart = now;
}

// Needs m_drainStart and m_pty to be set. With a drain start of 5000 it is false up to 5049; from
// 5050 the queue decides.
bool Simulator::Drained(uint64_t now) {
  // Bytes written to the master reach the slave's queue a moment later, so an empty
  // queue counts only after a short settling time.
  if (now - *m_drainStart < kDrainSettleMs) return false;
  int waiting = 0;
  // A failing query counts as drained, so it cannot hold up the switch.
  return ::ioctl(m_pty->slave, FIONREAD, &waiting) != 0 || waiting == 0;
}

void Simulator::StartSwitch(Transition transition, uint64_t now) {
  (void)now;
  Detach();
  switch (transition) {
    case Transition::ToDload:
      // A positive fault value becomes the new port number; any other value moves it up by one,
      // for example from COM101 to COM102.
      if (const auto f = m_faults.Take(FaultKind::Renumber, Mode::Diag)) {
        m_number = f->value > 0 ? static_cast<uint32_t>(f->value) : m_number + 1;
      }
      // No attach time is set on this path, so the port stays away until `plug` or `manual-reset`.
      if (m_faults.Take(FaultKind::Vanish, Mode::Diag)) {
        Outcome out;
        m_device.Start(Mode::Dload, out);
        Note("switched to download mode: staying away until plugged");
        return;
      }
      ScheduleAttach(Mode::Dload, kReenumerateMs);
      break;
    case Transition::ToStreaming:
      ScheduleAttach(Mode::Streaming, kProgrammerStartMs);
      break;
    case Transition::Restart:
      // The mode asked about is the one being left, since the device has not been restarted yet.
      if (m_faults.Take(FaultKind::NoReturn, m_device.mode())) {
        Outcome out;
        m_device.Start(Mode::Diag, out);
        m_waitManualReset = true;
        Note("reset: waiting for a manual reset");
        return;
      }
      ScheduleAttach(Mode::Diag, kReenumerateMs);
      break;
    case Transition::None:
      break;
  }
}

// The lock is taken on our own slave descriptor only as a test and given back after the flag is
// cleared, so the next tool can lock the port.
bool Simulator::ClearStaleExclusive() {
  int exclusive = 0;
  if (!m_pty || ::ioctl(m_pty->slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return false;
  // The tool locks the port before it makes it exclusive and keeps the lock until it
  // closes: a free lock means the tool died without clearing the flag.
  if (::flock(m_pty->slave, LOCK_EX | LOCK_NB) != 0) return true;
  ::ioctl(m_pty->slave, TIOCNXCL);
  ::flock(m_pty->slave, LOCK_UN);
  Note("cleared the exclusive mode of a port left behind");
  return false;
}

// Gives poll the time to the nearest deadline, or -1 to wait without limit when there is none.
int Simulator::Timeout(uint64_t now) const {
  uint64_t next = std::numeric_limits<uint64_t>::max();
  // A write that is already due waits for POLLOUT, not for the clock.
  if (!m_writes.empty() && m_writes.front().due > now) next = std::min(next, m_writes.front().due);
  // Nothing signals that the tool has emptied the slave's queue, so it is looked at every 10 ms.
  if (m_drainStart) next = std::min(next, now + kDrainPollMs);
  if (m_attachAt) next = std::min(next, *m_attachAt);
  if (m_exclusiveHeld) next = std::min(next, now + kExclusiveCheckMs);
  if (const auto d = m_device.Deadline()) next = std::min(next, *d);
  if (next == std::numeric_limits<uint64_t>::max()) return -1;
  // A deadline in the past gives 0, as the unsigned difference would wrap. The cap keeps the value
  // within int: a deadline 90000 ms away wakes the loop after 60000, which then computes the rest.
  return next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, 60000));
}

int Simulator::Run() {
  {
    Outcome out;
    m_device.Start(m_options.startMode, out);
    for (const auto& note : out.notes) Note(note);
  }
  if (!Attach()) return 1;
  std::vector<uint8_t> buffer(kReadChunk);
  while (!m_stop) {
    uint64_t now = clock::TickMs();
    std::vector<pollfd> fds;
    // The loop relies on this order: wake pipe, listening socket if there is one, clients, master.
    // With a socket and three clients the indices are 0, 1, 2 to 4, and 5.
    fds.push_back({m_wake[0], POLLIN, 0});
    if (m_listen >= 0) fds.push_back({m_listen, POLLIN, 0});
    const size_t firstClient = fds.size();
    for (const Client& c : m_clients) fds.push_back({c.fd, POLLIN, 0});
    const size_t masterIndex = fds.size();
    if (m_pty) {
      // A held tablet reads nothing: the tool's bytes wait in the port.
      short events = m_device.Holding() ? 0 : POLLIN;
      // Asked for only when a write is due; a port with room is always writable, and poll would
      // return at once in every round.
      if (!m_writes.empty() && m_writes.front().due <= now) events |= POLLOUT;
      fds.push_back({m_pty->master, events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), Timeout(now));
    // After an interruption each revents is still 0, so the round goes on with the timers alone.
    if (ready < 0 && errno != EINTR) {
      Note(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    now = clock::TickMs();
    if ((fds[0].revents & POLLIN) != 0) {
      char sink[64];
      while (::read(m_wake[0], sink, sizeof sink) > 0) {
      }
      m_stop = true;
      break;
    }
    // poll reports POLLHUP even when no events were asked for, so a holding device has to be
    // excluded here again.
    if (m_pty && masterIndex < fds.size() && !m_device.Holding() &&
        (fds[masterIndex].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(m_pty->master, buffer.data(), buffer.size());
      // While a switch is under way the tablet is rebooting: input is lost.
      if (n > 0 && !m_pendingSwitch) {
        Outcome out;
        m_device.Feed(std::span(buffer).first(static_cast<size_t>(n)), now, out);
        Process(out, now);
      }
    }
    if (m_listen >= 0 && (fds[1].revents & POLLIN) != 0) AcceptClient();
    for (size_t i = 0; i < m_clients.size();) {
      const size_t index = firstClient + i;
      bool closed = false;
      // A client accepted just above has no entry in fds yet; its index equals or passes
      // masterIndex, and it waits for the next round.
      if (index < masterIndex && (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ServeClient(m_clients[i], closed);
      }
      if (closed) {
        ::close(m_clients[i].fd);
        m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
        // Indices of later clients shift: serve them next round.
        break;
      }
      ++i;
    }
    now = clock::TickMs();
    FlushWrites(now);
    // Commands served above may have detached the port, so m_pty is tested again. A tool that does
    // not read its last answer holds up the switch only until the limit.
    if (m_drainStart && m_pty && (Drained(now) || now - *m_drainStart >= kDrainLimitMs)) {
      // Passed by value, because Detach clears m_pendingSwitch while the switch is being made.
      StartSwitch(*m_pendingSwitch, now);
    }
    // Cleared first, so a failed attach is not repeated; `plug` can try again.
    if (m_attachAt && now >= *m_attachAt) {
      m_attachAt.reset();
      Attach();
    }
    m_exclusiveHeld = ClearStaleExclusive();
    // Called in each round while a deadline is set, due or not; the device gets `now` to compare.
    if (m_device.Deadline()) {
      Outcome out;
      m_device.OnTimer(now, out);
      Process(out, now);
    }
  }
  if (m_announcement) m_announcement->Withdraw();
  return 0;
}

void Simulator::AcceptClient() {
  const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // The connection is accepted even when the table is full, so that the client gets an error line
  // instead of silence.
  if (m_clients.size() >= kMaxClients) {
    static constexpr char kBusy[] = "error too many control connections\n";
    [[maybe_unused]] const ssize_t n = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
    ::close(fd);
    return;
  }
  m_clients.push_back({fd, {}});
}

// Does one read per round and answers each complete line in order; an unfinished line stays in
// client.input. `closed` only asks for the close: Run owns the descriptor and the list entry.
void Simulator::ServeClient(Client& client, bool& closed) {
  char buf[512];
  const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
  if (n <= 0) {
    closed = n == 0 || (errno != EAGAIN && errno != EINTR);
    return;
  }
  client.input.append(buf, static_cast<size_t>(n));
  size_t eol = 0;
  while ((eol = client.input.find('\n')) != std::string::npos) {
    std::string line = client.input.substr(0, eol);
    client.input.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string answer = Command(line) + "\n";
    // Any failure ends the connection, also a full send buffer of a client that does not read its
    // answers. MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE.
    if (::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
      closed = true;
      return;
    }
  }
  if (client.input.size() > kMaxControlLine) closed = true;
}

// The verb ends at the first blank and the rest is one argument: `trace on` gives `trace` and
// `on`. Without a blank the argument is empty.
std::string Simulator::Command(const std::string& line) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb == "unplug") {
    if (!m_pty) return "error not attached";
    m_attachAt.reset();
    Detach();
    return "ok";
  }
  if (verb == "plug") {
    if (m_pty) return "error already attached";
    // A scheduled attach is cancelled, otherwise Run would attach a second time over this port.
    m_attachAt.reset();
    m_waitManualReset = false;
    return Attach() ? "ok" : "error cannot attach";
  }
  if (verb == "manual-reset") {
    // Does nothing to the port when it is already away, so this command works in both states.
    Detach();
    m_waitManualReset = false;
    ScheduleAttach(Mode::Diag, kReenumerateMs);
    return "ok";
  }
  if (verb == "fault") {
    std::string error;
    auto fault = ParseFault(arg, &error);
    if (!fault) return "error " + error;
    m_faults.Add(std::move(*fault));
    return "ok";
  }
  if (verb == "trace") {
    if (arg != "on" && arg != "off") return "error trace needs on or off";
    m_device.SetTrace(arg == "on");
    Note("trace " + arg);  // ends the traced requests on stdout
    return "ok";
  }
  if (verb == "release") {
    if (!m_device.Holding()) return "error not holding";
    Outcome out;
    const uint64_t now = clock::TickMs();
    m_device.Release(now, out);
    // Answers to the input held back go through the same queue as others and may start a mode
    // switch.
    Process(out, now);
    return "ok";
  }
  if (verb == "clear-faults") {
    m_faults.Clear();
    return "ok";
  }
  if (verb == "status") {
    std::string text = m_pty ? "ok attached COM" : "ok detached COM";
    text += std::to_string(m_number);
    if (m_pty) text += " " + m_pty->path;
    text += " " + std::string(ModeName(m_device.mode()));
    if (m_waitManualReset) text += " waiting-for-manual-reset";
    if (m_device.Holding()) text += " holding";
    // A late answer still to come: a client can wait for it before its next request.
    return m_writes.empty() ? text : text + " writing";
  }
  return "error unknown command '" + verb + "'";
}

}  // namespace k4::sim
