// A view for tests: it records every primitive call in order and keeps the state that
// the calls leave (bar, ratio label, status line, picture, boxes), from any thread.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "context/reporting.h"

namespace k4::test {

struct ViewCall {
  std::string op;     // the primitive's name, e.g. "SetStatusLine"
  std::string text;   // its text argument, if any
  std::string extra;  // caption or tooltip, if any
  int value = 0;      // its number argument (position, picture id, icon, enable), if any
  bool operator==(const ViewCall&) const = default;
};

class RecordingView : public ViewPrimitives {
 public:
  RecordingView() = default;

  // ---- ViewPrimitives ----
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
  std::optional<std::string> AskTypedAnswer(const std::string& text,
                                            const std::string& caption) override;

  // ---- set-up ----
  // Pictures with these ids cannot be loaded.
  void SetMissingPicture(int pictureId);
  // The answer of every question from now on (default: Yes).
  void SetAnswer(bool yes);
  // Called (outside the view's lock) on every message box, e.g. to block like a real one.
  void SetMessageBoxHook(std::function<void(const std::string& text)> hook);
  // Answers every typed question (default: none, as a view without a text field).
  void SetTypedAnswerHook(std::function<std::optional<std::string>(const std::string& text)> hook);
  // Called (outside the view's lock) before START is enabled, e.g. to hold the call the
  // way a busy UI thread holds a queued one.
  void SetEnableStartHook(std::function<void()> hook);

  // ---- what happened ----
  std::vector<ViewCall> Calls() const;
  // The calls as one line each, "Op(text|extra|value)" with empty parts left out, for
  // readable assertions; GetBarPosition is left out unless `withReads`.
  std::vector<std::string> Log(bool withReads = false) const;
  std::vector<std::string> MessageBoxes() const;  // texts of the message boxes, in order
  std::vector<std::string> StatusLines() const;   // every text of the status line, in order
  void ClearCalls();

  int BarPosition() const;
  std::string RatioLabel() const;
  std::string StatusLine() const;
  int Picture() const;  // 0 before any picture was shown
  std::string PortBox() const;
  std::string PortTooltip() const;
  std::string VersionBox() const;
  bool StartEnabled() const;

 private:
  void Record(ViewCall call);
  std::vector<std::string> TextsOf(const std::string& op) const;  // the texts of `op`'s calls
  void HoldEnable();

  mutable std::mutex m_mutex;
  std::vector<ViewCall> m_calls;
  std::set<int> m_missing;
  bool m_answer = true;
  std::function<void(const std::string&)> m_boxHook;
  std::function<std::optional<std::string>(const std::string&)> m_typedHook;
  std::function<void()> m_enableHook;
  int m_bar = 0;
  std::string m_ratio = "0/100";
  std::string m_status;
  int m_picture = 0;
  std::string m_port;
  std::string m_tooltip;
  std::string m_version;
  bool m_start = false;
};

// Holds the first enable of START made after it is set up, until Release (or its end),
// as a UI thread busy with a press holds a watcher's queued call.
class StartEnableHold {
 public:
  explicit StartEnableHold(RecordingView& view);
  ~StartEnableHold();
  StartEnableHold(const StartEnableHold&) = delete;
  StartEnableHold& operator=(const StartEnableHold&) = delete;

  // True once a thread is inside the held call (false after `limitMs`).
  bool WaitHeld(int limitMs = 60000);
  void Release();

 private:
  struct State;
  RecordingView& m_view;
  std::shared_ptr<State> m_state;  // shared with the hook, which may outlive this
};

}  // namespace k4::test
