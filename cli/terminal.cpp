/*
 * Shares one console between status lines, a redrawn block of live lines and a single prompt.
 * Output first clears or hides what stands below it, then brings it back. A slot's question passes
 * from m_waiting to m_asking when the prompt is free, and Answer wakes the worker blocked in
 * AwaitAnswer. The question mutex guards that handover, and Answer takes it itself, so callers
 * must not hold it.
 */
#include "cli/terminal.h"

#include <algorithm>

#include "cli/json_events.h"

namespace k4::cli {

void Terminal::Write(std::FILE* stream, const std::string& text) {
  m_area.Clear();
  m_prompt.Hide();
  // Buffered stdout goes out first, or an error line could overtake earlier status lines.
  if (stream == stderr) std::fflush(stdout);
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  if (LiveShown()) DrawLive();
  m_prompt.Show();
}

void Terminal::WriteJson(const std::string& line) {
  m_prompt.Hide();
  WriteJsonLine(line);
  m_prompt.Show();
}

void Terminal::ShowLive(LiveSource* source, bool show) {
  const bool shown = std::find(m_live.begin(), m_live.end(), source) != m_live.end();
  // A repeated call changes nothing, so a source is never listed twice.
  if (show == shown) return;
  m_area.Clear();
  if (show) {
    m_live.push_back(source);
  } else {
    std::erase(m_live, source);
  }
  if (LiveShown()) DrawLive();
}

void Terminal::DrawLive() {
  std::vector<std::string> lines;
  for (LiveSource* source : m_live) lines.push_back(source->LiveText());
  m_area.Draw(lines);
}

std::optional<bool> Terminal::WaitForInput(int timeoutMs) {
  if (!m_queue.Wait(timeoutMs, m_prompt.IsOpen() ? m_prompt.Fd() : -1)) return std::nullopt;
  const std::optional<bool> yes = m_prompt.OnInput();
  if (yes && m_asking != nullptr) {
    Answer(*m_asking, *yes, m_prompt.Line());
    // The worker has its reply already; returning it too would make the caller take it for the
    // program's own answer.
    return std::nullopt;
  }
  return yes;
}

bool Terminal::AskNow(const std::string& text, std::string* line) {
  bool yes = false;
  m_area.Clear();
  m_prompt.Open(text, line != nullptr);
  for (;;) {
    // Checked before each wait, so a signal that ends a wait closes the question with No.
    if (m_queue.SignalPending()) {
      m_prompt.Close();
      break;
    }
    if (!m_queue.Wait(-1, m_prompt.Fd())) continue;
    if (const std::optional<bool> reply = m_prompt.OnInput()) {
      yes = *reply;
      if (yes && line != nullptr) *line = m_prompt.Line();
      break;
    }
  }
  if (LiveShown()) DrawLive();
  return yes;
}

void Terminal::Enqueue(SlotQuestion& question) {
  {
    std::lock_guard lock(m_questionMutex);
    m_waiting.push_back(&question);
  }
  // Called after the lock's scope ends, because it locks the same non-recursive mutex.
  AskNextSlotQuestion();
}

bool Terminal::AwaitAnswer(SlotQuestion& question) {
  std::unique_lock lock(m_questionMutex);
  // The predicate also covers an answer given before this wait began.
  m_questionAnswered.wait(lock, [&] { return question.answered; });
  return question.yes;
}

void Terminal::Answer(SlotQuestion& question, bool yes, const std::string& line) {
  std::lock_guard lock(m_questionMutex);
  if (m_asking == &question) m_asking = nullptr;
  std::erase(m_waiting, &question);
  question.yes = yes;
  if (yes && question.typed) question.line = line;
  question.answered = true;
  m_questionAnswered.notify_all();
}

void Terminal::AskNextSlotQuestion() {
  SlotQuestion* next = nullptr;
  {
    std::lock_guard lock(m_questionMutex);
    if (m_waiting.empty() || m_prompt.IsOpen()) return;
    next = m_waiting.front();
    m_waiting.pop_front();
  }
  if (!m_prompt.Usable() || m_json) {
    // Answered at once, or the worker would wait forever for a prompt that cannot open.
    Answer(*next, false);
    return;
  }
  m_asking = next;
  m_area.Clear();
  m_prompt.Open(next->text, next->typed);
}

void Terminal::OpenQuestion(const std::string& text) {
  if (m_asking != nullptr) {
    m_prompt.Close();
    // Clears m_asking, so the next reply counts as the program's own.
    Answer(*m_asking, false);
  }
  m_area.Clear();
  m_prompt.Open(text);
}

void Terminal::CloseQuestion() {
  m_prompt.Close();
  if (m_asking != nullptr) Answer(*m_asking, false);
}

void Terminal::Gone() {
  m_prompt.Disable();
  AnswerEverySlotQuestionNo();
}

void Terminal::Shutdown() {
  m_queue.Shutdown();
  // Nobody answers any more.
  AnswerEverySlotQuestionNo();
}

void Terminal::AnswerEverySlotQuestionNo() {
  if (m_asking != nullptr) Answer(*m_asking, false);
  std::deque<SlotQuestion*> waiting;
  {
    std::lock_guard lock(m_questionMutex);
    // Swapped out first, since Answer locks the mutex and erases from m_waiting, which would break
    // a loop over it.
    waiting.swap(m_waiting);
  }
  for (SlotQuestion* question : waiting) Answer(*question, false);
}

void Terminal::Flush() {
  m_area.Clear();
  // With the sources dropped, a later Write redraws no live lines.
  m_live.clear();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace k4::cli
