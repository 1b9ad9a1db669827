// CVeltroUpdateView: the form of the window (dialog 101), drawn on the UI thread. The
// engine's workers reach it through a UiBridge (app/tablet_bridge.h); its boxes are
// modal to the window, and a worker's box blocks only that worker.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "app/tablet_bridge.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace k4::app {

// What the form asks of the engine behind it.
struct FormActions {
  std::function<void()> initialUpdate;  // the texts are in: show port and version, start the watcher
  std::function<void()> start;          // START pressed
  std::function<bool()> isBusy;         // a session is marked busy
};

class CVeltroUpdateView : public QWidget, public TabletFace, public BoxAsker {
  Q_OBJECT

 public:
  explicit CVeltroUpdateView(QWidget* parent = nullptr);
  ~CVeltroUpdateView() override;

  void SetActions(FormActions actions) { m_actions = std::move(actions); }
  const FormActions& Actions() const { return m_actions; }

  // Fonts, texts and the first picture; then FormActions::initialUpdate.
  void OnInitialUpdate();

  // The control with this id (see form_layout.h), or nullptr.
  QWidget* Control(int id) const;

  // ---- TabletFace ----
  void DrawStatus(const QString& text) override;
  void DrawBar(int position) override;
  void DrawRatio(const QString& text) override;
  void DrawPicture(int pictureId) override;
  void DrawPort(const QString& text, const QString& tooltip) override;
  void DrawVersion(const QString& text) override;
  void DrawStart(bool enabled) override;
  // A line box modal to the window, like the message boxes.
  void AskTyped(const BoxRequest& box, std::function<void(std::optional<QString>)> answered) override;

  // ---- BoxAsker: message boxes modal to the window ----
  void Ask(const BoxRequest& box, std::function<void(bool)> answered) override;
  // Runs the box until it is answered (the close question).
  bool AskNow(const BoxRequest& box) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void OnStartClicked();

  FormActions m_actions;
  std::map<int, QWidget*> m_controls;
  QLabel* m_picture = nullptr;
  QPushButton* m_start = nullptr;
  QProgressBar* m_progress = nullptr;
  QLineEdit* m_port = nullptr;
  QLineEdit* m_version = nullptr;
  QLineEdit* m_status = nullptr;
  QLabel* m_ratio = nullptr;
  QLabel* m_note = nullptr;
};

}  // namespace k4::app
