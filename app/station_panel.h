// StationPanel: one tablet's place in the station window, the view primitives of that
// tablet's engine. It shows the slot's name and USB location, the port and software
// version, the state picture, the status line, the bar with its ratio and MB/s, the
// manual-reset call naming the slot, and its own START. Its message boxes and questions
// open inside the panel (PanelBox): the tablet's worker waits for its own answer while
// every other panel goes on.
//
// Once a session has ended, the panel keeps its ending (picture, status line, ratio)
// until the next START there; the watcher meanwhile still tells port, version and
// whether START is allowed.
#pragma once

#include <QFrame>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "context/reporting.h"
#include "engine/tones.h"
#include "protocol/streaming/image_writer.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace k4::app {

class PanelBox;

class StationPanel : public QFrame, public ViewPrimitives, public WriteObserver {
  Q_OBJECT

 public:
  StationPanel(const std::string& slot, const std::string& location, QWidget* parent = nullptr);
  ~StationPanel() override;

  const std::string& Slot() const { return m_slot; }
  const std::string& Location() const { return m_location; }
  // Called on the UI thread when START is clicked.
  void SetOnStart(std::function<void()> onStart) { m_onStart = std::move(onStart); }

  // ---- UI thread ----
  bool StartEnabled() const;
  // START pressed: the button off and the last ending forgotten.
  void BeginPress();
  // Redraws the MB/s figure: the session's image bytes since its first image began.
  void RefreshRate();
  PanelBox& Box() { return *m_box; }
  // The state picture last shown (its id), for tests and the station's counts.
  int PictureId() const { return m_pictureId; }
  QString StatusText() const;
  QString CallText() const;

  // ---- session thread ----
  // The session has ended: its ending stays on the panel until the next START.
  void SessionEnded();
  // Tones that name this slot on the panel while they play `inner`.
  std::unique_ptr<Tones> CallTones(std::shared_ptr<Tones> inner);

  // From now on every primitive does nothing and every box answers No (closing).
  void Detach();

  // ---- ViewPrimitives ----
  void SetStatusLine(const std::string& text) override;
  int GetBarPosition() override;
  void SetBarPosition(int position) override;
  void SetRatioLabel(const std::string& text) override;
  bool ShowPicture(int pictureId) override;
  void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) override;
  bool AskQuestion(const std::string& text, const std::string& caption) override;
  bool AskQuestionDefaultNo(const std::string& text, const std::string& caption) override;
  void SetPortBox(const std::string& text, const std::string& tooltip) override;
  void SetVersionBox(const std::string& text) override;
  void EnableStart(bool enable) override;
  void EnableStartIf(const std::function<bool()>& allowed) override;

  // ---- WriteObserver (session thread) ----
  void ImageStarted(std::string_view name, uint64_t length) override;
  void BlockAcknowledged(uint64_t bytes) override;

 private:
  template <typename Fn>
  auto OnUiThread(Fn fn) -> decltype(fn());
  // The call of the manual reset is on (session thread, not waiting for the UI).
  void ShowCall();

  const std::string m_slot;
  const std::string m_location;
  std::function<void()> m_onStart;
  std::atomic<bool> m_detached{false};
  // Set when a session ends, cleared by START: the watcher's pictures and texts wait.
  std::atomic<bool> m_keepEnding{false};
  int m_pictureId = IDB_READY;

  std::mutex m_rateMutex;  // the images written by this session so far
  uint64_t m_rateBytes = 0;
  uint64_t m_rateStartMs = 0;
  bool m_rateOn = false;

  QLabel* m_title = nullptr;
  QLineEdit* m_port = nullptr;
  QLineEdit* m_version = nullptr;
  QLabel* m_picture = nullptr;
  QLineEdit* m_status = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_ratio = nullptr;
  QLabel* m_rate = nullptr;
  QLabel* m_call = nullptr;
  QPushButton* m_start = nullptr;
  PanelBox* m_box = nullptr;
};

}  // namespace k4::app
