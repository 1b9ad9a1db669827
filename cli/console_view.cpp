/*
 * Turns the session's view calls into terminal text, a live progress line or JSON objects,
 * depending on the output mode. Work on shared state is wrapped in Call, and Run is the loop that
 * carries out queued calls, flushes progress, waits for input and returns the next event. Setters
 * remember the last value and drop repeats, so callers may report the same state freely. Several
 * views can share one terminal and its queue; each then marks its events with a tablet number and
 * its output with a slot name.
 */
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

// m_term refers to the terminal created just before it, so m_ownTerminal must stay declared ahead
// of m_term in the class: members are initialised in declaration order.
ConsoleView::ConsoleView(OutputMode mode, Answer answer, int promptFd)
    : m_mode(mode),
      m_answer(answer),
      m_ownTerminal(std::make_unique<Terminal>(promptFd, mode == OutputMode::Json)),
      m_term(*m_ownTerminal) {}

// Borrows the station's terminal and creates none, so the station view must outlive this one.
ConsoleView::ConsoleView(OutputMode mode, Answer answer, ConsoleView& station, int tablet,
                         std::string slot)
    : m_mode(mode),
      m_answer(answer),
      m_term(station.m_term),
      m_tablet(tablet),
      m_slot(std::move(slot)) {}

void ConsoleView::Push(ConsoleEvent event) {
  event.tablet = m_tablet;
  m_term.Queue().Push(event);
}

void ConsoleView::PostSessionEnd(SessionEnding ending) {
  Push({ConsoleEvent::Kind::SessionEnded, ending});
}

void ConsoleView::PostPortsChanged() { Push({ConsoleEvent::Kind::PortsChanged}); }

void ConsoleView::PostPressed(int result) {
  Push({.kind = ConsoleEvent::Kind::Pressed, .result = result});
}

void ConsoleView::ShowImei(const std::string& imei) {
  Call([&] {
    if (m_mode == OutputMode::Json) {
      Json(json::Imei(imei));
    } else {
      Print(stdout, "IMEI: " + imei);
    }
  });
}

// Queued calls run and progress is flushed before the deadline is checked, so an event already
// waiting wins over Timeout. Without a deadline the loop ends only on an event.
ConsoleEvent ConsoleView::Run(std::optional<uint64_t> deadlineMs) {
  for (;;) {
    const std::optional<ConsoleEvent> event = m_term.Queue().RunCalls();
    FlushProgress();
    if (event) return *event;
    const uint64_t now = clock::TickMs();
    if (deadlineMs && now >= *deadlineMs) return {ConsoleEvent::Kind::Timeout};
    int timeout = -1;
    // The cap keeps the value within int; a longer wait simply takes more rounds. With 150,000 ms
    // left and nothing happening, it waits 60,000, 60,000 and then 30,000 ms.
    if (deadlineMs) timeout = static_cast<int>(std::min<uint64_t>(*deadlineMs - now, 60000));
    m_term.AskNextSlotQuestion();
    const bool liveLine = m_term.LiveShown();
    // A visible live line needs regular redraws: no limit (-1) becomes 250 ms, while a remaining
    // 100 ms stays 100.
    if (liveLine) timeout = timeout < 0 ? int{kRedrawMs} : std::min(timeout, int{kRedrawMs});
    // The answer goes through the queue instead of being returned here, so the next round runs
    // pending calls before handing it out.
    if (const std::optional<bool> yes = m_term.WaitForInput(timeout)) {
      Push({.kind = ConsoleEvent::Kind::Answer, .yes = *yes});
    }
    // Input can end the wait early and setters also draw, so the age of the last drawing decides,
    // read from a fresh clock.
    if (liveLine && clock::TickMs() - m_term.LastDrawMs() >= kRedrawMs) m_term.DrawLive();
  }
}

// ---- primitives ----

void ConsoleView::SetStatusLine(const std::string& text) {
  Call([&] {
    // m_statusShown lets the very first status through even when it equals the initial m_status.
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
  // The lambda writes to a local by reference, so Call must not return before it has run.
  Call([&] { position = m_bar; });
  return position;
}

void ConsoleView::SetBarPosition(int position) {
  Call([&] {
    if (position == m_bar) return;
    m_bar = position;
    // Only marks the change. In JSON mode, moves to 10, 11 and 12 before the next FlushProgress
    // become one progress object with 12.
    m_progressPending = true;
    if (m_mode == OutputMode::Terminal && m_term.LiveShown()) m_term.DrawLive();
  });
}

void ConsoleView::SetRatioLabel(const std::string& text) {
  Call([&] {
    if (text == m_ratio) return;
    m_ratio = text;
    m_progressPending = true;
    if (m_mode == OutputMode::Plain) Print(stdout, "Ratio: " + text);
    if (m_mode == OutputMode::Terminal && m_term.LiveShown()) m_term.DrawLive();
  });
}

void ConsoleView::FlushProgress() {
  if (!m_progressPending) return;
  m_progressPending = false;
  if (m_mode == OutputMode::Json) Json(json::Progress(m_bar, m_ratio));
}

bool ConsoleView::ShowPicture(int pictureId) {
  Call([&] {
    // m_picture follows every change, blanks included, while m_pictureShown holds the last one
    // printed. RESET, BLANK, RESET therefore gives three JSON objects but one text line.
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
  // A preset Yes is downgraded to Ask, so only the operator can agree; where no prompt is possible
  // the result is No.
  return Ask(text, caption, m_answer == Answer::No ? Answer::No : Answer::Ask);
}

std::optional<std::string> ConsoleView::AskTypedAnswer(const std::string& text,
                                                       const std::string& caption) {
  std::string line;
  // Only the operator types it: --yes cannot, --no keeps it from being asked.
  if (!Ask(text, caption, m_answer == Answer::No ? Answer::No : Answer::Ask, &line)) {
    return std::nullopt;
  }
  return line;
}

// Settles a question in one of three ways: queued for a slot, asked at once, or decided from the
// preset answer. When `line` is given, the operator's typed text is stored there.
bool ConsoleView::Ask(const std::string& text, const std::string& caption, Answer answer,
                      std::string* line) {
  bool yes = false;
  Terminal::SlotQuestion question;
  question.typed = line != nullptr;
  bool queued = false;
  Call([&] {
    // Forgets the last box, so the same message is printed again if it returns after a question.
    m_lastBox.clear();
    if (!m_slot.empty() && answer == Answer::Ask && CanPrompt()) {
      // A station's slot: the question waits its turn on the terminal while the main
      // thread goes on with the other slots.
      question.text = "[" + m_slot + "] " + caption + ": " + text;
      queued = true;
      m_term.Enqueue(question);
      return;
    }
    // A second prompt is never opened over one in progress. The question then falls to the preset
    // answer, where Ask counts as No.
    const bool ask = answer == Answer::Ask && CanPrompt() && !m_term.PromptOpen();
    if (ask) {
      yes = m_term.AskNow(caption + ": " + text, line);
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
    // Waits outside Call, because waiting inside would hold up the thread that has to put the
    // question to the operator.
    yes = m_term.AwaitAnswer(question);
    if (yes && line != nullptr) *line = question.line;
  }
  return yes;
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
    // The condition is tested inside the call, together with the change it permits. A false result
    // leaves the start state as it was and does not disable it.
    if (allowed()) SetStart(true);
  });
}

void ConsoleView::SetStart(bool enable) {
  const bool wasEnabled = m_startEnabled;
  m_startEnabled = enable;
  // Only the change from disabled to enabled raises an event; enabling twice raises one.
  if (enable && !wasEnabled) Push({ConsoleEvent::Kind::StartEnabled});
}

// ---- the image stream ----

void ConsoleView::ImageStarted(std::string_view name, uint64_t length) {
  m_live.ImageStarted(name, length);
}

// Skips Call and draws nothing, so an acknowledgement doesn't wait for output; the figures show at
// the next drawing.
void ConsoleView::BlockAcknowledged(uint64_t bytes) { m_live.BlockAcknowledged(bytes); }

// ---- output ----

void ConsoleView::ShowProgressLine(bool show) {
  if (m_mode != OutputMode::Terminal) return;
  m_term.ShowLive(this, show);
}

std::string ConsoleView::LiveText() {
  return (m_slot.empty() ? "" : "[" + m_slot + "] ") + m_live.Text(m_bar, m_ratio);
}

void ConsoleView::Json(const std::string& object) {
  // A station's slot: the object says which tablet it speaks of.
  if (!m_slot.empty() && object.size() > 1 && object.front() == '{') {
    // Splices the slot in as the first member: for slot A, {"x":1} becomes {"tablet":"A","x":1}.
    // An empty {} has size 2 and gets no comma, which keeps the result valid JSON.
    m_term.WriteJson("{\"tablet\":" + JsonString(m_slot) + (object.size() > 2 ? "," : "") +
                     object.substr(1));
  } else {
    m_term.WriteJson(object);
  }
}

void ConsoleView::Print(std::FILE* stream, const std::string& text) {
  m_term.Write(stream, (m_slot.empty() ? "" : "[" + m_slot + "] ") + text);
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
  // Progress still pending must come out before the finish object, or the last position would be
  // lost.
  FlushProgress();
  if (m_mode == OutputMode::Json) Json(json::Finish(ending, code, unsaved));
}

// JSON mode never prompts, so its questions are settled by the preset answer.
bool ConsoleView::CanPrompt() const { return m_term.PromptUsable() && m_mode != OutputMode::Json; }

}  // namespace k4::cli
