// The terminal that a console program's views share: the event queue that the main thread
// runs, the prompt with the one question open on it, the slots' questions waiting their
// turn there, and the block of live lines below the status lines. A ConsoleView draws one
// tablet's lines on it. Main thread only, except where said.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/event_queue.h"
#include "cli/live_line.h"
#include "cli/prompt.h"

namespace k4::cli {

// What has a live line in the block (a running session's view).
class LiveSource {
 public:
  virtual std::string LiveText() = 0;

 protected:
  ~LiveSource() = default;
};

class Terminal {
 public:
  // `promptFd`: where questions are answered (a terminal), or -1 for none. `json`: the
  // output is JSON objects, and a slot's question is never asked.
  Terminal(int promptFd, bool json) : m_prompt(promptFd), m_json(json) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Any thread.
  EventQueue& Queue() { return m_queue; }

  // Whether a question can be asked here.
  bool CanPrompt() const { return m_prompt.Usable() && !m_json; }
  bool PromptUsable() const { return m_prompt.Usable(); }

  // A line above the live lines and an open question, which come back below it.
  void Write(std::FILE* stream, const std::string& text);
  // A JSON object's line, above an open question.
  void WriteJson(const std::string& line);

  // The live lines: `source`'s shown or not, and drawn again.
  void ShowLive(LiveSource* source, bool show);
  bool LiveShown() const { return !m_live.empty() && !m_prompt.IsOpen(); }
  void DrawLive();
  uint64_t LastDrawMs() const { return m_area.LastDrawMs(); }

  // Waits up to `timeoutMs` (-1: no limit) for a queued call, a signal or the answer to
  // the open question; a slot's answer goes to its slot, the program's own is returned.
  std::optional<bool> WaitForInput(int timeoutMs);

  // Asks `text` now and waits for the answer (the asking worker waits with it); a signal
  // ends the question with No and stays queued for the program. With `line`, the question
  // is answered by a typed line, put there (Yes: a whole line was typed).
  bool AskNow(const std::string& text, std::string* line = nullptr);

  // A slot's question, waiting its turn; its worker waits for `answered`.
  struct SlotQuestion {
    std::string text;
    bool typed = false;     // answered by a typed line
    bool answered = false;  // guarded by the terminal's question mutex
    bool yes = false;
    std::string line;       // a typed question's line, once answered Yes
  };
  // Queues `question` and opens it when the prompt is free.
  void Enqueue(SlotQuestion& question);
  // Any thread (the slot's worker): waits for the answer to a queued question.
  bool AwaitAnswer(SlotQuestion& question);
  // Opens the next slot's question when the prompt has none open.
  void AskNextSlotQuestion();

  // The program's own question (default No), without waiting: its answer comes from
  // WaitForInput. A slot's question open at the time is answered No.
  void OpenQuestion(const std::string& text);
  // Whether the program's own question is open (not a slot's).
  bool QuestionOpen() const { return m_prompt.IsOpen() && m_asking == nullptr; }
  bool PromptOpen() const { return m_prompt.IsOpen(); }
  // Ends the open question: the program's unanswered, a slot's with No.
  void CloseQuestion();
  // The terminal is gone: nothing is asked any more; slots' questions are answered No.
  void Gone();
  // Any thread: queued calls become no-ops and every slot's question is answered No.
  void Shutdown();
  // Clears the live lines and flushes the output.
  void Flush();

 private:
  void Answer(SlotQuestion& question, bool yes, const std::string& line = {});
  void AnswerEverySlotQuestionNo();

  EventQueue m_queue;
  Prompt m_prompt;
  const bool m_json;
  LiveArea m_area;
  std::vector<LiveSource*> m_live;  // whose live line shows, in order
  std::deque<SlotQuestion*> m_waiting;
  SlotQuestion* m_asking = nullptr;  // the slot's question open on the prompt
  std::mutex m_questionMutex;
  std::condition_variable m_questionAnswered;
};

}  // namespace k4::cli
