// The console view of k4-upgrade-cli: the reporting primitives printed as lines (or JSON
// objects), with the main thread in the place of the window's UI thread.
//
// Worker threads (the watcher, the session) call the primitives; each call is queued and
// the worker waits until the main thread has printed or answered it, as a window message
// would make it wait. The main thread runs the queue in Run(), which also returns the
// events the program acts on: START enabled by the watcher, the session's end, Ctrl+C,
// the --wait deadline. After Shutdown every primitive is a no-op and no worker waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "context/reporting.h"
#include "engine/session.h"
#include "protocol/streaming/image_writer.h"

namespace k4::cli {

enum class OutputMode { Terminal, Plain, Json };
enum class Answer { Ask, Yes, No };

struct ConsoleEvent {
  enum class Kind { StartEnabled, SessionEnded, Interrupt, Terminate, Timeout };
  Kind kind = Kind::Timeout;
  SessionEnding ending = SessionEnding::Passed;
};

class ConsoleView : public ViewPrimitives, public WriteObserver {
 public:
  // `promptFd`: where questions are answered (a terminal), or -1 for none.
  ConsoleView(OutputMode mode, Answer answer, int promptFd);
  ~ConsoleView() override;
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  // SIGINT and SIGTERM become events of Run.
  static void InstallSignalHandlers();

  // ---- ViewPrimitives (any thread) ----
  void SetStatusLine(const std::string& text) override;
  int GetBarPosition() override;
  void SetBarPosition(int position) override;
  void SetRatioLabel(const std::string& text) override;
  bool ShowPicture(int pictureId) override;
  void ShowMessageBox(const std::string& text, const std::string& caption,
                      MessageIcon icon) override;
  bool AskQuestion(const std::string& text, const std::string& caption) override;
  void SetPortBox(const std::string& text, const std::string& tooltip) override;
  void SetVersionBox(const std::string& text) override;
  void EnableStart(bool enable) override;
  void EnableStartIf(const std::function<bool()>& allowed) override;

  // ---- WriteObserver (session thread) ----
  void ImageStarted(std::string_view name, uint64_t length) override;
  void BlockAcknowledged(uint64_t bytes) override;

  // Any thread: the session (or a stand-alone NV action) has ended.
  void PostSessionEnd(SessionEnding ending);

  // ---- main thread ----
  // Runs queued primitives until an event comes or the tick `deadlineMs` (clock::TickMs)
  // has passed.
  ConsoleEvent Run(std::optional<uint64_t> deadlineMs);
  bool StartEnabled() const { return m_startEnabled; }
  // The live progress line, on a terminal, while a session runs.
  void ShowProgressLine(bool show);
  // A yes/no question on the terminal, default No (a second Ctrl+C means Yes); false
  // without a terminal.
  bool CanPrompt() const;
  bool Confirm(const std::string& text);
  // Whether the status line has shown `text` in this run.
  bool SawStatus(const std::string& text) const { return m_seen.contains(text); }
  // A line of the program's own on stdout (an object {"event":"note"} in JSON).
  void Note(const std::string& text);
  // A line on stderr (an object {"event":"error"} in JSON).
  void Error(const std::string& text);
  // The last event: how the program ends ({"event":"finish"} in JSON).
  void Finish(const std::string& ending, int code);
  // Primitives become no-ops; waiting workers are released.
  void Shutdown();
  // Clears the progress line and flushes the output.
  void Flush();

 private:
  struct Task {
    std::function<void()> run;
    bool done = false;
  };
  // Runs `fn` on the main thread and waits for it; false after Shutdown.
  bool Call(const std::function<void()>& fn);
  void PushEvent(ConsoleEvent event);
  // START's state, main thread only; enabling it is an event of Run.
  void SetStart(bool enable);

  // Output, main thread only.
  void Print(std::FILE* stream, const std::string& text);
  void Json(const std::string& object);
  void FlushProgress();
  void DrawProgressLine();
  void ClearProgressLine();
  enum class Reply { Yes, No, Interrupted };
  Reply Prompt(const std::string& text);

  const OutputMode m_mode;
  const Answer m_answer;
  const int m_promptFd;
  const std::thread::id m_mainThread;
  int m_wake[2] = {-1, -1};

  std::mutex m_mutex;  // the queue, the events and the shutdown flag
  std::condition_variable m_done;
  std::deque<Task*> m_tasks;
  std::deque<ConsoleEvent> m_events;
  bool m_shutdown = false;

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
  std::set<std::string> m_seen;
  bool m_progressPending = false;
  bool m_progressLine = false;
  bool m_progressDrawn = false;
  uint64_t m_lastDrawMs = 0;

  // The image streaming now, written by the session thread.
  std::mutex m_imageMutex;
  std::string m_imageName;
  uint64_t m_imageLength = 0;
  uint64_t m_imageBytes = 0;
  uint64_t m_imageStartMs = 0;
};

// JSON string literal of UTF-8 `text`.
std::string JsonString(std::string_view text);
// The name of a state picture ("PASS", "RUNNING", ...).
std::string PictureName(int pictureId);
// "[#####.....]  50/100  system.img  3.2 MB/s  0:37 left", `width` characters of bar.
std::string ProgressLine(int bar, const std::string& ratio, const std::string& image,
                         uint64_t length, uint64_t bytes, uint64_t elapsedMs, int width);

}  // namespace k4::cli
