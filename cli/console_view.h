// The console view of k4-upgrade-cli: one tablet's reporting primitives printed as lines
// (or JSON objects) on the program's Terminal (cli/terminal.h), with the main thread in
// the place of the window's UI thread.
//
// Worker threads (the watcher, the session) call the primitives; each call runs on the
// main thread through the terminal's event queue and the worker waits for it, as a window
// message would make it wait. The main thread runs the queue in Run(), which also returns
// the events the program acts on: START enabled by the watcher, the session's end, the
// signals, the answer to the exit question, the --wait deadline. The exit question
// stays open without holding the queue: the session goes on and its status lines are
// printed above it. After Shutdown every primitive is a no-op and no worker waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/event_queue.h"
#include "cli/live_line.h"
#include "cli/terminal.h"
#include "context/reporting.h"
#include "engine/session.h"
#include "protocol/streaming/image_writer.h"

namespace k4::cli {

enum class OutputMode { Terminal, Plain, Json };
enum class Answer { Ask, Yes, No };

class ConsoleView : public ViewPrimitives, public WriteObserver, private LiveSource {
 public:
  // The program's own view, on a terminal of its own; `promptFd`: where questions are
  // answered (a terminal), or -1 for none.
  ConsoleView(OutputMode mode, Answer answer, int promptFd);
  // A station's slot: its calls run through the queue of the station's own view `station`
  // (run on the main thread), its events carry `tablet`, and each line it prints starts
  // with "[slot] " (a JSON object carries "tablet": slot). It shares the station's
  // terminal: its questions wait their turn there, each naming the slot, while the other
  // slots go on; its live line is one of the block below the status lines.
  ConsoleView(OutputMode mode, Answer answer, ConsoleView& station, int tablet, std::string slot);
  ~ConsoleView() override = default;
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  // ---- ViewPrimitives (any thread) ----
  void SetStatusLine(const std::string& text) override;
  int GetBarPosition() override;
  void SetBarPosition(int position) override;
  void SetRatioLabel(const std::string& text) override;
  bool ShowPicture(int pictureId) override;
  void ShowMessageBox(const std::string& text, const std::string& caption,
                      MessageIcon icon) override;
  bool AskQuestion(const std::string& text, const std::string& caption) override;
  // Asked on the terminal; --yes does not answer it, --no or no terminal answers No.
  bool AskOperatorDefaultNo(const std::string& text, const std::string& caption) override;
  // A line typed on the terminal; --no or no terminal (or JSON) leaves it unanswered.
  std::optional<std::string> AskTypedAnswer(const std::string& text,
                                            const std::string& caption) override;
  void SetPortBox(const std::string& text, const std::string& tooltip) override;
  void SetVersionBox(const std::string& text) override;
  void EnableStart(bool enable) override;
  void EnableStartIf(const std::function<bool()>& allowed) override;

  // ---- WriteObserver (session thread) ----
  void ImageStarted(std::string_view name, uint64_t length) override;
  void BlockAcknowledged(uint64_t bytes) override;

  // Any thread: the session (or a stand-alone NV action) has ended.
  void PostSessionEnd(SessionEnding ending);
  // Any thread: a station's press of START was handled, with `result` (a StartResult).
  void PostPressed(int result);
  // Any thread: udev announced a tty added or removed.
  void PostPortsChanged();
  // Any thread: the tablet's IMEI, once known in a session: "IMEI: digits" (an object
  // {"event":"imei"} in JSON).
  void ShowImei(const std::string& imei);

  // ---- main thread ----
  // Runs queued primitives until an event comes or the tick `deadlineMs` (clock::TickMs)
  // has passed.
  ConsoleEvent Run(std::optional<uint64_t> deadlineMs);
  bool StartEnabled() const { return m_startEnabled; }
  // The live progress line, on a terminal, while a session runs.
  void ShowProgressLine(bool show);
  // Whether a question can be asked on a terminal.
  bool CanPrompt() const;
  // Whether the exit question of Ctrl+C can be asked: on a terminal, in JSON mode too
  // (the question is on stderr, the JSON objects on stdout).
  bool CanAskToExit() const { return m_term.PromptUsable(); }
  // Opens a yes/no question (default No) without waiting: the answer comes from Run as
  // an Answer event. A slot's question open at the time is answered No.
  void OpenQuestion(const std::string& text) { m_term.OpenQuestion(text); }
  // Whether the program's own question is open (not a slot's).
  bool QuestionOpen() const { return m_term.QuestionOpen(); }
  // Ends the open question: the program's unanswered, a slot's with No.
  void CloseQuestion() { m_term.CloseQuestion(); }
  // The terminal is gone: nothing is asked any more; slots' questions are answered No.
  void TerminalGone() { m_term.Gone(); }
  // A line of the program's own on stdout (an object {"event":"note"} in JSON).
  void Note(const std::string& text);
  // A line on stderr (an object {"event":"error"} in JSON).
  void Error(const std::string& text);
  // The last event: how the program ends ({"event":"finish"} in JSON).
  void Finish(const std::string& ending, int code, int unsaved = 0);
  // Primitives become no-ops; waiting workers are released.
  void Shutdown() { m_term.Shutdown(); }
  // Clears the progress line and flushes the output.
  void Flush() { m_term.Flush(); }
  // The progress event due in JSON (a station runs its slots' views through one queue).
  void FlushProgress();

 private:
  bool Call(const std::function<void()>& fn) { return m_term.Queue().Call(fn); }
  // A question answered by `answer`, or on the terminal when it is Ask; with `line`, by a
  // line typed there (Yes: the line, put into `line`).
  bool Ask(const std::string& text, const std::string& caption, Answer answer,
           std::string* line = nullptr);
  // START's state, main thread only; enabling it is an event of Run.
  void SetStart(bool enable);
  // Output, main thread only.
  void Print(std::FILE* stream, const std::string& text);
  void Json(const std::string& object);
  // LiveSource: this view's live line, "[slot] " first in a station.
  std::string LiveText() override;
  void Push(ConsoleEvent event);

  const OutputMode m_mode;
  const Answer m_answer;
  std::unique_ptr<Terminal> m_ownTerminal;  // null in a station's slot: the station's
  Terminal& m_term;
  const int m_tablet = -1;
  const std::string m_slot;
  LiveLine m_live;

  // The view's state, main thread only.
  int m_bar = 0;
  std::string m_ratio = "0/100";
  std::string m_status;
  bool m_statusShown = false;
  int m_picture = 0;
  int m_pictureShown = 0;
  std::string m_port;
  std::string m_version;
  bool m_startEnabled = false;
  std::string m_lastBox;
  bool m_progressPending = false;
};

// The name of a state picture ("PASS", "RUNNING", ...).
std::string PictureName(int pictureId);

}  // namespace k4::cli
