/*
 * Records the view calls in one list and keeps the latest state beside it, both under a single
 * mutex, so the order of the list is the order in which the calls took the lock. Hooks are copied
 * under that mutex and run after it is released, so a hook may block or read the view while other
 * threads go on. StartEnableHold builds on the enable hook: it parks the first thread that comes
 * to enable START until the test releases it.
 */
#include "support/recording_view.h"

#include <chrono>
#include <condition_variable>
#include <utility>

namespace k4::test {

// The caller must hold m_mutex; taking it here would lock it twice.
void RecordingView::Record(ViewCall call) { m_calls.push_back(std::move(call)); }

void RecordingView::SetStatusLine(const std::string& text) {
  std::lock_guard lock(m_mutex);
  m_status = text;
  Record({"SetStatusLine", text, "", 0});
}

int RecordingView::GetBarPosition() {
  std::lock_guard lock(m_mutex);
  Record({"GetBarPosition", "", "", m_bar});
  return m_bar;
}

void RecordingView::SetBarPosition(int position) {
  std::lock_guard lock(m_mutex);
  m_bar = position;
  Record({"SetBarPosition", "", "", position});
}

void RecordingView::SetRatioLabel(const std::string& text) {
  std::lock_guard lock(m_mutex);
  m_ratio = text;
  Record({"SetRatioLabel", text, "", 0});
}

bool RecordingView::ShowPicture(int pictureId) {
  std::lock_guard lock(m_mutex);
  // Recorded before the check, so a picture that can't be loaded still shows up in the calls while
  // m_picture keeps the last one shown.
  Record({"ShowPicture", "", "", pictureId});
  if (m_missing.count(pictureId) != 0) return false;
  m_picture = pictureId;
  return true;
}

void RecordingView::ShowMessageBox(const std::string& text, const std::string& caption,
                                   MessageIcon icon) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(m_mutex);
    Record({"ShowMessageBox", text, caption, static_cast<int>(icon)});
    hook = m_boxHook;
  }
  // The box is already in the list when the hook runs, so a test can see it while the hook still
  // blocks.
  if (hook) hook(text);
}

std::optional<std::string> RecordingView::AskTypedAnswer(const std::string& text,
                                                         const std::string& caption) {
  std::function<std::optional<std::string>(const std::string&)> hook;
  {
    std::lock_guard lock(m_mutex);
    Record({"AskTypedAnswer", text, caption, 0});
    hook = m_typedHook;
  }
  return hook ? hook(text) : std::nullopt;
}

bool RecordingView::AskQuestion(const std::string& text, const std::string& caption) {
  std::lock_guard lock(m_mutex);
  // The value tells which answer was given, 1 for yes and 0 for no.
  Record({"AskQuestion", text, caption, m_answer ? 1 : 0});
  return m_answer;
}

void RecordingView::SetPortBox(const std::string& text, const std::string& tooltip) {
  std::lock_guard lock(m_mutex);
  m_port = text;
  m_tooltip = tooltip;
  Record({"SetPortBox", text, tooltip, 0});
}

void RecordingView::SetVersionBox(const std::string& text) {
  std::lock_guard lock(m_mutex);
  m_version = text;
  Record({"SetVersionBox", text, "", 0});
}

void RecordingView::EnableStart(bool enable) {
  // Only enabling passes the hook; disabling goes straight through, even while another thread is
  // held. The hook must run before the lock is taken, or a held call would block every other use
  // of the view.
  if (enable) HoldEnable();
  std::lock_guard lock(m_mutex);
  m_start = enable;
  Record({"EnableStart", "", "", enable ? 1 : 0});
}

void RecordingView::EnableStartIf(const std::function<bool()>& allowed) {
  HoldEnable();
  // Asked here, after the hold, as a UI thread asks when it comes to the call.
  const bool enable = allowed();
  // Taken only after `allowed` has returned, so the callback may use the view too.
  std::lock_guard lock(m_mutex);
  // A refusal leaves m_start as it was instead of disabling START, and is recorded with value 0.
  if (enable) m_start = true;
  Record({"EnableStartIf", "", "", enable ? 1 : 0});
}

void RecordingView::HoldEnable() {
  std::function<void()> hook;
  {
    std::lock_guard lock(m_mutex);
    hook = m_enableHook;
  }
  if (hook) hook();
}

void RecordingView::SetEnableStartHook(std::function<void()> hook) {
  std::lock_guard lock(m_mutex);
  m_enableHook = std::move(hook);
}

void RecordingView::SetMissingPicture(int pictureId) {
  std::lock_guard lock(m_mutex);
  m_missing.insert(pictureId);
}

void RecordingView::SetAnswer(bool yes) {
  std::lock_guard lock(m_mutex);
  m_answer = yes;
}

void RecordingView::SetTypedAnswerHook(
    std::function<std::optional<std::string>(const std::string&)> hook) {
  std::lock_guard lock(m_mutex);
  m_typedHook = std::move(hook);
}

void RecordingView::SetMessageBoxHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(m_mutex);
  m_boxHook = std::move(hook);
}

std::vector<ViewCall> RecordingView::Calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// Builds each line from the parts that aren't empty: SetPortBox with text "COM5" and no tooltip
// gives "SetPortBox(COM5)".
std::vector<std::string> RecordingView::Log(bool withReads) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> lines;
  for (const ViewCall& call : m_calls) {
    if (!withReads && call.op == "GetBarPosition") continue;
    std::string args;
    auto add = [&args](const std::string& part) {
      if (!args.empty()) args += '|';
      args += part;
    };
    if (!call.text.empty()) add(call.text);
    if (!call.extra.empty()) add(call.extra);
    // For these calls the number is printed even when it is 0, as in "EnableStart(0)". A new
    // primitive with a number must be added here, or its value won't appear in the log.
    if (call.op == "SetBarPosition" || call.op == "ShowPicture" || call.op == "EnableStart" ||
        call.op == "EnableStartIf" || call.op == "GetBarPosition" || call.op == "ShowMessageBox" ||
        call.op == "AskQuestion") {
      add(std::to_string(call.value));
    }
    lines.push_back(call.op + "(" + args + ")");
  }
  return lines;
}

std::vector<std::string> RecordingView::TextsOf(const std::string& op) const {
  // Takes the lock itself, so StatusLines and MessageBoxes call it without holding the mutex,
  // which isn't recursive.
  std::lock_guard lock(m_mutex);
  std::vector<std::string> texts;
  for (const ViewCall& call : m_calls) {
    if (call.op == op) texts.push_back(call.text);
  }
  return texts;
}

std::vector<std::string> RecordingView::StatusLines() const { return TextsOf("SetStatusLine"); }

std::vector<std::string> RecordingView::MessageBoxes() const { return TextsOf("ShowMessageBox"); }

void RecordingView::ClearCalls() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

int RecordingView::BarPosition() const {
  std::lock_guard lock(m_mutex);
  return m_bar;
}
std::string RecordingView::RatioLabel() const {
  std::lock_guard lock(m_mutex);
  return m_ratio;
}
std::string RecordingView::StatusLine() const {
  std::lock_guard lock(m_mutex);
  return m_status;
}
int RecordingView::Picture() const {
  std::lock_guard lock(m_mutex);
  return m_picture;
}
std::string RecordingView::PortBox() const {
  std::lock_guard lock(m_mutex);
  return m_port;
}
std::string RecordingView::PortTooltip() const {
  std::lock_guard lock(m_mutex);
  return m_tooltip;
}
std::string RecordingView::VersionBox() const {
  std::lock_guard lock(m_mutex);
  return m_version;
}
bool RecordingView::StartEnabled() const {
  std::lock_guard lock(m_mutex);
  return m_start;
}

// Shared by the hold and its hook. The three flags only ever go from false to true, so one hold
// serves for one enable.
struct StartEnableHold::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool used = false;
  bool held = false;
  bool released = false;
};

StartEnableHold::StartEnableHold(RecordingView& view)
    : m_view(view), m_state(std::make_shared<State>()) {
  // The hook captures the shared pointer by value, not `this`: a thread may still be running its
  // copy of the hook after the hold is destroyed.
  view.SetEnableStartHook([state = m_state] {
    std::unique_lock lock(state->mutex);
    // The first call sets `used` and goes on to wait; later ones find it set and return at once.
    if (std::exchange(state->used, true)) return;
    state->held = true;
    state->changed.notify_all();
    // Waiting gives up the mutex, so WaitHeld and Release can get in. If Release came first, the
    // condition already holds and the call isn't delayed.
    state->changed.wait(lock, [&] { return state->released; });
  });
}

StartEnableHold::~StartEnableHold() {
  // Releasing comes first so that a parked thread can finish; then the hook is removed. The view
  // must outlive the hold, since it is used here.
  Release();
  m_view.SetEnableStartHook(nullptr);
}

// `held` stays true after the release, so this also succeeds when the call has already come and
// gone.
bool StartEnableHold::WaitHeld(int limitMs) {
  std::unique_lock lock(m_state->mutex);
  return m_state->changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                   [this] { return m_state->held; });
}

void StartEnableHold::Release() {
  std::lock_guard lock(m_state->mutex);
  m_state->released = true;
  m_state->changed.notify_all();
}

}  // namespace k4::test
