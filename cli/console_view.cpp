#include "cli/console_view.h"

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/format.h"
#include "cli/json_events.h"

namespace k4::cli {

namespace {

constexpr uint64_t kRedrawMs = 250;

}  // namespace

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

ConsoleView::ConsoleView(OutputMode mode, Answer answer, int promptFd)
    : m_mode(mode),
      m_answer(answer),
      m_ownQueue(std::make_unique<EventQueue>()),
      m_queue(*m_ownQueue),
      m_ownTerminal(std::make_unique<Terminal>(promptFd)),
      m_term(*m_ownTerminal) {}

ConsoleView::ConsoleView(OutputMode mode, Answer answer, ConsoleView& station, int tablet,
                         std::string slot)
    : m_mode(mode),
      m_answer(answer),
      m_queue(station.m_queue),
      m_term(station.m_term),
      m_tablet(tablet),
      m_slot(std::move(slot)) {}

void ConsoleView::Push(ConsoleEvent event) {
  event.tablet = m_tablet;
  m_queue.Push(event);
}

void ConsoleView::PostSessionEnd(SessionEnding ending) {
  Push({ConsoleEvent::Kind::SessionEnded, ending});
}

void ConsoleView::PostPressed(int result) {
  Push({.kind = ConsoleEvent::Kind::Pressed, .result = result});
}

ConsoleEvent ConsoleView::Run(std::optional<uint64_t> deadlineMs) {
  for (;;) {
    const std::optional<ConsoleEvent> event = m_queue.RunCalls();
    FlushProgress();
    if (event) return *event;
    const uint64_t now = clock::TickMs();
    if (deadlineMs && now >= *deadlineMs) return {ConsoleEvent::Kind::Timeout};
    int timeout = -1;
    if (deadlineMs) timeout = static_cast<int>(std::min<uint64_t>(*deadlineMs - now, 60000));
    AskNextSlotQuestion();
    const bool liveLine = LiveShown();
    if (liveLine) timeout = timeout < 0 ? int{kRedrawMs} : std::min(timeout, int{kRedrawMs});
    Prompt& prompt = m_term.prompt;
    if (m_queue.Wait(timeout, prompt.IsOpen() ? prompt.Fd() : -1)) {
      if (const std::optional<bool> yes = prompt.OnInput()) {
        if (m_term.asking != nullptr) {
          AnswerSlotQuestion(*m_term.asking, *yes);
        } else {
          Push({.kind = ConsoleEvent::Kind::Answer, .yes = *yes});
        }
      }
    }
    if (liveLine && clock::TickMs() - m_term.area.LastDrawMs() >= kRedrawMs) DrawProgressLine();
  }
}

// ---- primitives ----

void ConsoleView::SetStatusLine(const std::string& text) {
  Call([&] {
    if (m_statusShown && text == m_status) return;
    m_status = text;
    m_statusShown = true;
    if (m_mode == OutputMode::Json) {
      Json(json::Status(text));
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
    if (m_mode == OutputMode::Terminal && LiveShown()) DrawProgressLine();
  });
}

void ConsoleView::SetRatioLabel(const std::string& text) {
  Call([&] {
    if (text == m_ratio) return;
    m_ratio = text;
    m_progressPending = true;
    if (m_mode == OutputMode::Plain) Print(stdout, "Ratio: " + text);
    if (m_mode == OutputMode::Terminal && LiveShown()) DrawProgressLine();
  });
}

void ConsoleView::FlushProgress() {
  if (!m_progressPending) return;
  m_progressPending = false;
  if (m_mode == OutputMode::Json) Json(json::Progress(m_bar, m_ratio));
}

bool ConsoleView::ShowPicture(int pictureId) {
  Call([&] {
    if (pictureId == m_picture) return;
    m_picture = pictureId;
    if (m_mode == OutputMode::Json) {
      Json(json::Picture(pictureId, PictureName(pictureId)));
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
      Json(json::Box(caption, text));
      return;
    }
    // A box shown again and again (another carrier's tablet) is printed once.
    if (text == m_lastBox) return;
    m_lastBox = text;
    Print(stderr, caption + ": " + text);
  });
}

bool ConsoleView::AskQuestion(const std::string& text, const std::string& caption) {
  return Ask(text, caption, m_answer);
}

bool ConsoleView::AskOperatorDefaultNo(const std::string& text, const std::string& caption) {
  return Ask(text, caption, m_answer == Answer::No ? Answer::No : Answer::Ask);
}

bool ConsoleView::Ask(const std::string& text, const std::string& caption, Answer answer) {
  bool yes = false;
  SlotQuestion question;
  bool queued = false;
  Prompt& prompt = m_term.prompt;
  Call([&] {
    m_lastBox.clear();
    if (!m_slot.empty() && answer == Answer::Ask && CanPrompt()) {
      // A station's slot: the question waits its turn on the terminal while the main
      // thread goes on with the other slots.
      question.text = "[" + m_slot + "] " + caption + ": " + text;
      {
        std::lock_guard lock(m_term.questionMutex);
        m_term.waiting.push_back(&question);
      }
      queued = true;
      AskNextSlotQuestion();
      return;
    }
    const bool ask = answer == Answer::Ask && CanPrompt() && !prompt.IsOpen();
    if (ask) {
      // The asking worker waits for the answer; a signal ends the question with No and
      // stays queued for the program.
      m_term.area.Clear();
      prompt.Open(caption + ": " + text);
      for (;;) {
        if (m_queue.SignalPending()) {
          prompt.Close();
          break;
        }
        if (!m_queue.Wait(-1, prompt.Fd())) continue;
        if (const std::optional<bool> reply = prompt.OnInput()) {
          yes = *reply;
          break;
        }
      }
      if (LiveShown()) DrawProgressLine();
    } else {
      yes = answer == Answer::Yes;
    }
    if (m_mode == OutputMode::Json) {
      Json(json::Question(caption, text, yes));
    } else if (!ask) {
      Print(stderr, caption + ": " + text + (yes ? " -> Yes" : " -> No"));
    }
  });
  if (queued) {
    std::unique_lock lock(m_term.questionMutex);
    m_term.questionAnswered.wait(lock, [&] { return question.answered; });
    yes = question.yes;
  }
  return yes;
}

void ConsoleView::AnswerSlotQuestion(SlotQuestion& question, bool yes) {
  std::lock_guard lock(m_term.questionMutex);
  if (m_term.asking == &question) m_term.asking = nullptr;
  std::erase(m_term.waiting, &question);
  question.yes = yes;
  question.answered = true;
  m_term.questionAnswered.notify_all();
}

void ConsoleView::AskNextSlotQuestion() {
  Prompt& prompt = m_term.prompt;
  SlotQuestion* next = nullptr;
  {
    std::lock_guard lock(m_term.questionMutex);
    if (m_term.waiting.empty() || prompt.IsOpen()) return;
    next = m_term.waiting.front();
    m_term.waiting.pop_front();
  }
  if (!prompt.Usable() || m_mode == OutputMode::Json) {
    AnswerSlotQuestion(*next, false);
    return;
  }
  m_term.asking = next;
  m_term.area.Clear();
  prompt.Open(next->text);
}

void ConsoleView::CloseQuestion() {
  m_term.prompt.Close();
  if (m_term.asking != nullptr) AnswerSlotQuestion(*m_term.asking, false);
}

void ConsoleView::TerminalGone() {
  m_term.prompt.Disable();
  AnswerEverySlotQuestionNo();
}

void ConsoleView::Shutdown() {
  m_queue.Shutdown();
  // Nobody answers any more.
  AnswerEverySlotQuestionNo();
}

void ConsoleView::AnswerEverySlotQuestionNo() {
  if (m_term.asking != nullptr) AnswerSlotQuestion(*m_term.asking, false);
  std::deque<SlotQuestion*> waiting;
  {
    std::lock_guard lock(m_term.questionMutex);
    waiting.swap(m_term.waiting);
  }
  for (SlotQuestion* question : waiting) AnswerSlotQuestion(*question, false);
}

void ConsoleView::SetPortBox(const std::string& text, const std::string& tooltip) {
  Call([&] {
    if (text == m_port) return;
    m_port = text;
    if (m_mode == OutputMode::Json) {
      Json(json::Port(text, tooltip));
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
      Json(json::Version(text));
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
  if (enable && !wasEnabled) Push({ConsoleEvent::Kind::StartEnabled});
}

// ---- the image stream ----

void ConsoleView::ImageStarted(std::string_view name, uint64_t length) {
  m_live.ImageStarted(name, length);
}

void ConsoleView::BlockAcknowledged(uint64_t bytes) { m_live.BlockAcknowledged(bytes); }

// ---- output ----

void ConsoleView::ShowProgressLine(bool show) {
  if (m_mode != OutputMode::Terminal) return;
  std::vector<ConsoleView*>& live = m_term.live;
  const bool shown = std::find(live.begin(), live.end(), this) != live.end();
  if (show == shown) return;
  m_term.area.Clear();
  if (show) {
    live.push_back(this);
  } else {
    std::erase(live, this);
  }
  if (LiveShown()) DrawProgressLine();
}

void ConsoleView::DrawProgressLine() {
  std::vector<std::string> lines;
  for (ConsoleView* view : m_term.live) {
    lines.push_back((view->m_slot.empty() ? "" : "[" + view->m_slot + "] ") +
                    view->m_live.Text(view->m_bar, view->m_ratio));
  }
  m_term.area.Draw(lines);
}

void ConsoleView::Json(const std::string& object) {
  // Above an open question, which comes back below it.
  m_term.prompt.Hide();
  // A station's slot: the object says which tablet it speaks of.
  if (!m_slot.empty() && object.size() > 1 && object.front() == '{') {
    WriteJsonLine("{\"tablet\":" + JsonString(m_slot) + (object.size() > 2 ? "," : "") +
                  object.substr(1));
  } else {
    WriteJsonLine(object);
  }
  m_term.prompt.Show();
}

void ConsoleView::Print(std::FILE* stream, const std::string& text) {
  // Above the live line and above an open question, which come back below it.
  m_term.area.Clear();
  m_term.prompt.Hide();
  if (stream == stderr) std::fflush(stdout);
  if (!m_slot.empty()) std::fputs(("[" + m_slot + "] ").c_str(), stream);
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  if (LiveShown()) DrawProgressLine();
  m_term.prompt.Show();
}

void ConsoleView::Note(const std::string& text) {
  if (m_mode == OutputMode::Json) {
    Json(json::Note(text));
  } else {
    Print(stdout, text);
  }
}

void ConsoleView::Error(const std::string& text) {
  if (m_mode == OutputMode::Json) {
    Json(json::Error(text));
  } else {
    Print(stderr, text);
  }
}

void ConsoleView::Finish(const std::string& ending, int code, int unsaved) {
  FlushProgress();
  if (m_mode == OutputMode::Json) Json(json::Finish(ending, code, unsaved));
}

void ConsoleView::Flush() {
  m_term.area.Clear();
  m_term.live.clear();
  std::fflush(stdout);
  std::fflush(stderr);
}

bool ConsoleView::CanPrompt() const { return m_term.prompt.Usable() && m_mode != OutputMode::Json; }

void ConsoleView::OpenQuestion(const std::string& text) {
  if (m_term.asking != nullptr) {
    m_term.prompt.Close();
    AnswerSlotQuestion(*m_term.asking, false);
  }
  m_term.area.Clear();
  m_term.prompt.Open(text);
}

}  // namespace k4::cli
