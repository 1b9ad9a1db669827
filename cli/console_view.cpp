#include "cli/console_view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/format.h"

namespace k4::cli {

namespace {

constexpr int kBarWidth = 30;
constexpr uint64_t kRedrawMs = 250;
constexpr char kClearLine[] = "\r\033[K";

int g_signalPipe = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  if (g_signalPipe >= 0) (void)!::write(g_signalPipe, &byte, 1);
  errno = saved;
}

int g_signalRead = -1;

void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}

void Drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string MinutesSeconds(uint64_t seconds) {
  return Format("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += Format("\\u%04x", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string PictureName(int pictureId) {
  switch (pictureId) {
    case IDB_FAIL: return "FAIL";
    case IDB_PASS: return "PASS";
    case IDB_READY: return "READY";
    case IDB_RUNNING: return "RUNNING";
    case IDB_RESET: return "RESET";
    case IDB_BLANK: return "BLANK";
    default: return Format("%d", pictureId);
  }
}

std::string ProgressLine(int bar, const std::string& ratio, const std::string& image,
                         uint64_t length, uint64_t bytes, uint64_t elapsedMs, int width) {
  const int filled = std::clamp(bar, 0, 100) * width / 100;
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(width - filled), '.') + "] " + ratio;
  if (!image.empty() && bytes < length) {
    line += "  " + image;
    if (elapsedMs > 0 && bytes > 0) {
      const double bytesPerMs = static_cast<double>(bytes) / static_cast<double>(elapsedMs);
      line += Format("  %.2f MB/s", bytesPerMs * 1000.0 / 1e6);
      const auto leftMs = static_cast<uint64_t>(static_cast<double>(length - bytes) / bytesPerMs);
      line += "  " + MinutesSeconds((leftMs + 999) / 1000) + " left";
    }
  }
  return line;
}

ConsoleView::ConsoleView(OutputMode mode, Answer answer, int promptFd)
    : m_mode(mode),
      m_answer(answer),
      m_promptFd(promptFd),
      m_mainThread(std::this_thread::get_id()) {
  MakePipe(m_wake);
}

ConsoleView::~ConsoleView() {
  for (const int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

void ConsoleView::InstallSignalHandlers() {
  int fds[2];
  MakePipe(fds);
  g_signalRead = fds[0];
  g_signalPipe = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// ---- the queue ----

bool ConsoleView::Call(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == m_mainThread) {
    {
      std::lock_guard lock(m_mutex);
      if (m_shutdown) return false;
    }
    fn();
    return true;
  }
  Task task{fn};
  std::unique_lock lock(m_mutex);
  if (m_shutdown) return false;
  m_tasks.push_back(&task);
  const char byte = 1;
  (void)!::write(m_wake[1], &byte, 1);
  m_done.wait(lock, [&] { return task.done || m_shutdown; });
  return task.done;
}

void ConsoleView::PushEvent(ConsoleEvent event) {
  std::lock_guard lock(m_mutex);
  m_events.push_back(event);
  const char byte = 1;
  (void)!::write(m_wake[1], &byte, 1);
}

void ConsoleView::PostSessionEnd(SessionEnding ending) {
  PushEvent({ConsoleEvent::Kind::SessionEnded, ending});
}

ConsoleEvent ConsoleView::Run(std::optional<uint64_t> deadlineMs) {
  for (;;) {
    for (;;) {
      Task* task = nullptr;
      {
        std::lock_guard lock(m_mutex);
        if (m_shutdown || m_tasks.empty()) break;
        task = m_tasks.front();
        m_tasks.pop_front();
      }
      task->run();
      {
        std::lock_guard lock(m_mutex);
        task->done = true;
      }
      m_done.notify_all();
    }
    FlushProgress();
    {
      std::lock_guard lock(m_mutex);
      if (!m_events.empty()) {
        const ConsoleEvent event = m_events.front();
        m_events.pop_front();
        return event;
      }
    }
    const uint64_t now = clock::TickMs();
    if (deadlineMs && now >= *deadlineMs) return {ConsoleEvent::Kind::Timeout};
    int timeout = -1;
    if (deadlineMs) timeout = static_cast<int>(std::min<uint64_t>(*deadlineMs - now, 60000));
    if (m_progressLine) timeout = timeout < 0 ? int{kRedrawMs} : std::min(timeout, int{kRedrawMs});
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {g_signalRead, POLLIN, 0}};
    const int ready = ::poll(fds, g_signalRead >= 0 ? 2 : 1, timeout);
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      char signo = 0;
      while (::read(g_signalRead, &signo, 1) == 1) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(
            {signo == SIGTERM ? ConsoleEvent::Kind::Terminate : ConsoleEvent::Kind::Interrupt});
      }
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) Drain(m_wake[0]);
    if (m_progressLine && clock::TickMs() - m_lastDrawMs >= kRedrawMs) DrawProgressLine();
  }
}

void ConsoleView::Shutdown() {
  {
    std::lock_guard lock(m_mutex);
    m_shutdown = true;
    m_tasks.clear();
  }
  m_done.notify_all();
}

// ---- primitives ----

void ConsoleView::SetStatusLine(const std::string& text) {
  Call([&] {
    if (m_statusShown && text == m_status) return;
    m_status = text;
    m_statusShown = true;
    m_seen.insert(text);
    if (m_mode == OutputMode::Json) {
      Json("{\"event\":\"status\",\"text\":" + JsonString(text) + "}");
    } else {
      Print(stdout, text);
    }
  });
}

int ConsoleView::GetBarPosition() {
  int position = 0;
  Call([&] { position = m_bar; });
  return position;
}

void ConsoleView::SetBarPosition(int position) {
  Call([&] {
    if (position == m_bar) return;
    m_bar = position;
    m_progressPending = true;
    if (m_mode == OutputMode::Terminal && m_progressLine) DrawProgressLine();
  });
}

void ConsoleView::SetRatioLabel(const std::string& text) {
  Call([&] {
    if (text == m_ratio) return;
    m_ratio = text;
    m_progressPending = true;
    if (m_mode == OutputMode::Plain) Print(stdout, "Ratio: " + text);
    if (m_mode == OutputMode::Terminal && m_progressLine) DrawProgressLine();
  });
}

void ConsoleView::FlushProgress() {
  if (!m_progressPending) return;
  m_progressPending = false;
  if (m_mode == OutputMode::Json) {
    Json(Format("{\"event\":\"progress\",\"bar\":%d,\"ratio\":", m_bar) + JsonString(m_ratio) +
         "}");
  }
}

bool ConsoleView::ShowPicture(int pictureId) {
  Call([&] {
    if (pictureId == m_picture) return;
    m_picture = pictureId;
    if (m_mode == OutputMode::Json) {
      Json(Format("{\"event\":\"picture\",\"id\":%d,\"name\":", pictureId) +
           JsonString(PictureName(pictureId)) + "}");
    } else if (pictureId != IDB_BLANK && pictureId != m_pictureShown) {
      // The manual-reset call blinks between RESET and blank: one line for it.
      m_pictureShown = pictureId;
      Print(stdout, "State: " + PictureName(pictureId));
    }
  });
  return true;
}

void ConsoleView::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon) {
  Call([&] {
    if (m_mode == OutputMode::Json) {
      Json("{\"event\":\"box\",\"caption\":" + JsonString(caption) +
           ",\"text\":" + JsonString(text) + "}");
      return;
    }
    // A box shown again and again (another carrier's tablet) is printed once.
    if (text == m_lastBox) return;
    m_lastBox = text;
    Print(stderr, caption + ": " + text);
  });
}

bool ConsoleView::AskQuestion(const std::string& text, const std::string& caption) {
  bool yes = false;
  Call([&] {
    m_lastBox.clear();
    switch (m_answer) {
      case Answer::Yes: yes = true; break;
      case Answer::No: yes = false; break;
      case Answer::Ask: {
        if (!CanPrompt()) break;
        const Reply reply = Prompt(caption + ": " + text);
        yes = reply == Reply::Yes;
        if (reply == Reply::Interrupted) {
          std::lock_guard lock(m_mutex);
          m_events.push_back({ConsoleEvent::Kind::Interrupt});
        }
        break;
      }
    }
    if (m_mode == OutputMode::Json) {
      Json("{\"event\":\"question\",\"caption\":" + JsonString(caption) +
           ",\"text\":" + JsonString(text) + ",\"answer\":" + (yes ? "true" : "false") + "}");
    } else if (m_answer != Answer::Ask || !CanPrompt()) {
      Print(stderr, caption + ": " + text + (yes ? " -> Yes" : " -> No"));
    }
  });
  return yes;
}

void ConsoleView::SetPortBox(const std::string& text, const std::string& tooltip) {
  Call([&] {
    if (text == m_port) return;
    m_port = text;
    if (m_mode == OutputMode::Json) {
      Json("{\"event\":\"port\",\"text\":" + JsonString(text) + ",\"path\":" + JsonString(tooltip) +
           "}");
    } else {
      Print(stdout, "Port: " + text + (tooltip.empty() ? "" : " (" + tooltip + ")"));
    }
  });
}

void ConsoleView::SetVersionBox(const std::string& text) {
  Call([&] {
    if (text == m_version) return;
    m_version = text;
    if (m_mode == OutputMode::Json) {
      Json("{\"event\":\"version\",\"text\":" + JsonString(text) + "}");
    } else if (!text.empty()) {
      Print(stdout, "SW Version: " + text);
    }
  });
}

void ConsoleView::EnableStart(bool enable) {
  Call([&] { SetStart(enable); });
}

void ConsoleView::EnableStartIf(const std::function<bool()>& allowed) {
  Call([&] {
    if (allowed()) SetStart(true);
  });
}

void ConsoleView::SetStart(bool enable) {
  const bool wasEnabled = m_startEnabled;
  m_startEnabled = enable;
  if (enable && !wasEnabled) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({ConsoleEvent::Kind::StartEnabled});
  }
}

// ---- the image stream ----

void ConsoleView::ImageStarted(std::string_view name, uint64_t length) {
  std::lock_guard lock(m_imageMutex);
  m_imageName = std::string(name);
  m_imageLength = length;
  m_imageBytes = 0;
  m_imageStartMs = clock::TickMs();
}

void ConsoleView::BlockAcknowledged(uint64_t bytes) {
  std::lock_guard lock(m_imageMutex);
  m_imageBytes += bytes;
}

// ---- output ----

void ConsoleView::ShowProgressLine(bool show) {
  if (m_mode != OutputMode::Terminal) return;
  if (!show) ClearProgressLine();
  m_progressLine = show;
  if (show) DrawProgressLine();
}

void ConsoleView::ClearProgressLine() {
  if (!m_progressDrawn) return;
  std::fputs(kClearLine, stdout);
  std::fflush(stdout);
  m_progressDrawn = false;
}

void ConsoleView::DrawProgressLine() {
  std::string image;
  uint64_t length = 0, bytes = 0, elapsed = 0;
  {
    std::lock_guard lock(m_imageMutex);
    image = m_imageName;
    length = m_imageLength;
    bytes = m_imageBytes;
    elapsed = clock::TickMs() - m_imageStartMs;
  }
  std::fputs(kClearLine, stdout);
  std::fputs(ProgressLine(m_bar, m_ratio, image, length, bytes, elapsed, kBarWidth).c_str(),
             stdout);
  std::fflush(stdout);
  m_progressDrawn = true;
  m_lastDrawMs = clock::TickMs();
}

void ConsoleView::Print(std::FILE* stream, const std::string& text) {
  ClearProgressLine();
  if (stream == stderr) std::fflush(stdout);
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  if (m_progressLine) DrawProgressLine();
}

void ConsoleView::Json(const std::string& object) {
  std::fputs(object.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleView::Note(const std::string& text) {
  if (m_mode == OutputMode::Json) {
    Json("{\"event\":\"note\",\"text\":" + JsonString(text) + "}");
  } else {
    Print(stdout, text);
  }
}

void ConsoleView::Error(const std::string& text) {
  if (m_mode == OutputMode::Json) {
    Json("{\"event\":\"error\",\"text\":" + JsonString(text) + "}");
  } else {
    Print(stderr, text);
  }
}

void ConsoleView::Finish(const std::string& ending, int code) {
  FlushProgress();
  if (m_mode == OutputMode::Json) {
    Json("{\"event\":\"finish\",\"ending\":" + JsonString(ending) + Format(",\"code\":%d}", code));
  }
}

void ConsoleView::Flush() {
  ClearProgressLine();
  m_progressLine = false;
  std::fflush(stdout);
  std::fflush(stderr);
}

ConsoleView::Reply ConsoleView::Prompt(const std::string& text) {
  ClearProgressLine();
  std::fflush(stdout);
  std::fputs((text + " [y/N] ").c_str(), stderr);
  std::fflush(stderr);
  std::string answer;
  Reply reply = Reply::No;
  for (;;) {
    pollfd fds[2] = {{m_promptFd, POLLIN, 0}, {g_signalRead, POLLIN, 0}};
    if (::poll(fds, g_signalRead >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      Drain(g_signalRead);
      reply = Reply::Interrupted;
      break;
    }
    char c = 0;
    const ssize_t n = ::read(m_promptFd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || c == '\n') {
      const std::string word = AsciiUpper(Trim(answer));
      reply = (word == "Y" || word == "YES") ? Reply::Yes : Reply::No;
      break;
    }
    answer += c;
  }
  if (reply == Reply::Interrupted) std::fputc('\n', stderr);
  std::fflush(stderr);
  if (m_progressLine) DrawProgressLine();
  return reply;
}

bool ConsoleView::CanPrompt() const { return m_promptFd >= 0 && m_mode != OutputMode::Json; }

bool ConsoleView::Confirm(const std::string& text) {
  if (!CanPrompt()) return false;
  const Reply reply = Prompt(text);
  // A second Ctrl+C at the question means yes.
  return reply != Reply::No;
}

}  // namespace k4::cli
