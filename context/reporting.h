// The reporting operations of the tool, with the gate of the device watcher beside them.
//
// The rules of reporting (the bar never moves back, the ratio label stops at 100, the
// order in which a session ends, "NULL" versus "COM%d") live here, once. A view (the Qt
// form, the console, a recording test view) implements only ViewPrimitives: plain control
// updates without rules. Every Reporter operation may be called from any worker thread;
// the view makes its primitives reach its own thread in the order made (the console runs
// each there and the worker waits; the window queues its drawings and makes a worker wait
// only for its own box's answer and its drawn ending) and must never make its UI thread
// wait for a worker.
//
// Pausing the watcher: the counted pause is a WatcherGate (context/watcher_gate.h) that
// the reporter holds; every level the tool takes is a WatcherGate::Hold (a program's own,
// or a session's two, which the reporter keeps because they pass between threads), and
// the watcher thread passes its safe points through Gate(). Shutdown (the program is closing)
// silences the view and releases every waiter of the gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/document.h"
#include "context/watcher_gate.h"

namespace k4 {

// The state pictures.
inline constexpr int IDB_FAIL = 149;
inline constexpr int IDB_PASS = 150;
inline constexpr int IDB_READY = 151;
inline constexpr int IDB_RUNNING = 152;
inline constexpr int IDB_RESET = 159;
inline constexpr int IDB_BLANK = 160;

// Texts of the reporting operations that are not in the string table.
inline constexpr std::string_view kTextCannotLoadBitmap = "Cannot load a bitmap";
inline constexpr std::string_view kTextResetModemManually = "fail,please reset the modem manually";

enum class MessageIcon { Information, Question, Error };

// What a view can do, without any rule of the tool.
class ViewPrimitives {
 public:
  virtual ~ViewPrimitives() = default;

  // Replaces the whole text of the status line.
  virtual void SetStatusLine(const std::string& text) = 0;
  // The progress bar (range 0..100) and the ratio label beside it.
  virtual int GetBarPosition() = 0;
  virtual void SetBarPosition(int position) = 0;
  virtual void SetRatioLabel(const std::string& text) = 0;
  // Shows the state picture with this id, releasing the one shown before; false when the
  // picture cannot be loaded (the old one then stays).
  virtual bool ShowPicture(int pictureId) = 0;
  // A modal message box with an OK button; returns when the operator has closed it.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                              MessageIcon icon) = 0;
  // A modal question with the question icon and the buttons Yes and No; true for Yes.
  virtual bool AskQuestion(const std::string& text, const std::string& caption) = 0;
  // The same question with No as its default button, for a Yes that cannot be taken
  // back. A view whose every question defaults to No keeps this one.
  virtual bool AskQuestionDefaultNo(const std::string& text, const std::string& caption) {
    return AskQuestion(text, caption);
  }
  // A question defaulting to No that only the operator answers Yes: a view that answers
  // questions by itself (a script's standing yes) says No to it.
  virtual bool AskOperatorDefaultNo(const std::string& text, const std::string& caption) {
    return AskQuestionDefaultNo(text, caption);
  }
  // A modal question answered with a typed line (a barcode scanner types it and Enter)
  // that only the operator gives; nothing when it is not answered (closed, or no operator
  // at this view). A view without a text field answers nothing.
  virtual std::optional<std::string> AskTypedAnswer(const std::string& text,
                                                    const std::string& caption) {
    (void)text;
    (void)caption;
    return std::nullopt;
  }
  // The port box: its text and the tooltip that names the device behind it.
  virtual void SetPortBox(const std::string& text, const std::string& tooltip) = 0;
  // The software-version box (UTF-8).
  virtual void SetVersionBox(const std::string& text) = 0;
  virtual void EnableStart(bool enable) = 0;
  // Enables START when `allowed` answers true, asked on the view's UI thread at the moment
  // the button would change: a watcher's Ready can reach the UI thread after a START press
  // there has paused the watcher, and must not undo the press.
  virtual void EnableStartIf(const std::function<bool()>& allowed) = 0;
};

enum class FinishOutcome { FinishPassed, FinishFailed };
using enum FinishOutcome;

// The tablet's software version as the version box shows it (UTF-8).
std::string SoftwareVersionText(const CVeltroUpdateDoc& doc);

class Reporter {
 public:
  Reporter(CVeltroUpdateDoc& doc, ViewPrimitives& view) : m_doc(doc), m_view(view) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  CVeltroUpdateDoc& Document() { return m_doc; }
  ViewPrimitives& View() { return m_view; }

  void SetStatusText(std::string_view text);
  // The text last given to SetStatusText (what the status line shows).
  std::string StatusText();
  // Raises the bar to `percent` (capped at 100) and the ratio label to "%d/100"; a value
  // not above the bar's position changes nothing, so the bar never moves back.
  void SetProgress(int percent);
  // Shows a state picture; a picture that cannot be loaded gives "Cannot load a bitmap".
  void ShowStatePicture(int pictureId);
  // Message boxes carry the application title as caption.
  void ShowInfoBox(std::string_view text);
  bool AskYesNo(std::string_view text);
  // A question whose default answer is No.
  bool AskNoYes(std::string_view text);
  // A question defaulting to No whose Yes only the operator gives (whose NV items go
  // into a tablet).
  bool AskOperator(std::string_view text);
  // A question that the operator answers by typing a line (see AskTypedAnswer).
  std::optional<std::string> AskTyped(std::string_view text);
  // A failure of the system (a program that cannot be started): the error icon.
  void ShowErrorBox(std::string_view text);
  // "NULL" for port 0, else "COM%d"; the device path, when known, as the tooltip.
  void ShowPortName();
  // The first version text of the device, converted from Windows-1252.
  void ShowSwVersion();
  // START is enabled only while the watcher runs (pause level 0), decided on the UI
  // thread, where START and the uninstall request raise the level.
  void EnableStart(bool enable);

  // Ends a session: status text; FAIL or PASS picture (plus the manual-reset box for a
  // failure in download mode); not busy; bar to 0 (the ratio label keeps its text);
  // the session thread's own pause level given back, unless `releaseLevel` is false: a
  // session that was ended already (the lost device after the switch) shows its own
  // failure text after it but keeps the one level that a failure leaves.
  void FinishSession(std::string_view text, FinishOutcome outcome, bool releaseLevel = true);
  // `give` runs once at the next FinishSession, before its picture and any box: what the
  // run holds for other tablets (a station's write place) never waits for the operator.
  // Session thread; an empty one clears it.
  void AtEnding(std::function<void()> give);
  // AtEnding for a scope: cleared when the scope ends, whether an ending came or not.
  class EndingHook {
   public:
    EndingHook(Reporter& reporter, std::function<void()> give) : m_reporter(reporter) {
      reporter.AtEnding(std::move(give));
    }
    EndingHook(const EndingHook&) = delete;
    EndingHook& operator=(const EndingHook&) = delete;
    ~EndingHook() { m_reporter.AtEnding(nullptr); }

   private:
    Reporter& m_reporter;
  };

  // ---- the counted pause of the watcher (WatcherGate) ----
  WatcherGate& Gate() { return m_gate; }
  // The gate's bare count, for tests that park the watcher; the tool holds objects.
  void PauseWatcher() { m_gate.Pause(); }
  void ResumeWatcher() { m_gate.Resume(); }
  int PauseLevel() { return m_gate.Level(); }
  // A pause level of the caller's own (a program's press, a request that needs the port).
  // Never waits: the UI thread takes one while the watcher may be waiting for the UI.
  [[nodiscard]] WatcherGate::Hold HoldWatcher() { return WatcherGate::Hold(m_gate); }
  // A session's two levels, kept here because they pass between threads: START's (taken
  // where START is handled, before the session thread exists; a failure keeps it, so that
  // a lone tablet's failure stays on its form) and the session thread's own (taken at its
  // first step, given back by FinishSession). Any thread; each is one level at most.
  void HoldForStart();
  void HoldForSession();
  void EndStartHold();
  void EndSessionHold();
  // Once a session's ending is shown: whatever levels it kept are given back, so that
  // the watcher looks for the next tablet (a station's slot, after any ending).
  void WatchAgain();
  // Session thread, after the holds: see WatcherGate::WaitForStop.
  bool WaitForWatcherStop() { return m_gate.WaitForStop(); }

  // The program is closing: releases every waiter, now and later, and turns every view
  // primitive into a no-op (a question then answers No). A primitive already under way
  // on another thread finishes; the view keeps itself usable until those return.
  void Shutdown();
  bool IsShuttingDown();

 private:
  bool Live() const { return !m_closed.load(std::memory_order_acquire); }

  CVeltroUpdateDoc& m_doc;
  ViewPrimitives& m_view;

  // Makes the read-then-raise of SetProgress one step. Only worker threads take it, so
  // holding it across a primitive (which may wait for the UI thread) cannot deadlock.
  std::mutex m_progressMutex;

  std::mutex m_statusMutex;  // never held across a primitive
  std::string m_statusText;

  std::mutex m_endingMutex;  // never held while the hook runs
  std::function<void()> m_atEnding;

  WatcherGate m_gate;
  // A session's levels (see HoldForStart); after m_gate, which they outlive not.
  std::mutex m_holdsMutex;  // taken before the gate's own
  WatcherGate::Hold m_startHold;
  WatcherGate::Hold m_sessionHold;
  // Read before every primitive.
  std::atomic<bool> m_closed{false};
};

}  // namespace k4
