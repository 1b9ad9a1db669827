// StationPanel: one tablet's place in the station window, drawn on the UI thread. It
// shows the slot's name and USB location, the port and software version, the state
// picture, the status line, the bar with its ratio and MB/s, the manual-reset call naming
// the slot, and its own START. Its message boxes and questions open inside the panel
// (PanelBox). The tablet's engine reaches it through a UiBridge.
//
// Once a session has ended, the panel shows its ending (picture, status line, ratio, and
// the run's outcome: its tablet's IMEI and the NV backup it kept) until the next START
// there; the watcher, which the station lets look for the next tablet after every ending,
// meanwhile still tells port, version and whether START is allowed.
#pragma once

#include <QFrame>
#include <functional>
#include <optional>
#include <string>

#include "app/tablet_bridge.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace k4::app {

class PanelBox;

class StationPanel : public QFrame, public TabletFace {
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
  // The outcome of the ending on show (none: the panel shows the tablet as it is now).
  const std::optional<Outcome>& Ending() const { return m_ending; }
  // The MB/s figure (empty: none).
  void ShowRate(const QString& figure);
  PanelBox& Box() { return *m_box; }
  // The state picture last shown (its id), for tests and the station's counts.
  int PictureId() const { return m_pictureId; }
  QString StatusText() const;
  QString CallText() const;

  // Every box goes, and later ones are No (closing).
  void Detach();

  // ---- TabletFace ----
  void DrawStatus(const QString& text) override;
  void DrawBar(int position) override;
  void DrawRatio(const QString& text) override;
  void DrawPicture(int pictureId) override;
  void DrawPort(const QString& text, const QString& tooltip) override;
  void DrawVersion(const QString& text) override;
  void DrawStart(bool enabled) override;
  // The ending stays on the panel until the next START.
  void DrawEnded(const Outcome& outcome) override;
  void DrawCall() override;
  void DrawImei(const QString& imei) override;
  // The IMEI shown for the tablet of the last press (empty: not read yet).
  QString ImeiText() const;
  // On the panel's own box, so that it holds no other panel.
  void AskTyped(const BoxRequest& box, std::function<void(std::optional<QString>)> answered) override;

 private:
  const std::string m_slot;
  const std::string m_location;
  std::function<void()> m_onStart;
  // The ending on show, from its run's outcome, until START: the watcher's pictures and
  // status texts are not the panel's meanwhile.
  std::optional<Outcome> m_ending;
  int m_pictureId = IDB_READY;

  QLabel* m_title = nullptr;
  QLabel* m_imei = nullptr;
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
