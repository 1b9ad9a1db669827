// CVeltroUpdateView: the form of the window (dialog 101) and the view primitives over it.
//
// The primitives may be called from any thread. On the UI thread they act at once; from a
// worker they travel as a blocking queued call to the UI thread (as a synchronous window
// message would), so a worker's message box is modal to the window and blocks only that
// worker. The UI thread itself never waits for a worker.
#pragma once

#include <QMessageBox>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "context/reporting.h"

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

class CVeltroUpdateView : public QWidget, public ViewPrimitives {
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

  // From now on every primitive does nothing (the window is going away).
  void Detach() { m_detached = true; }

  // ---- ViewPrimitives ----
  void SetStatusLine(const std::string& text) override;
  int GetBarPosition() override;
  void SetBarPosition(int position) override;
  void SetRatioLabel(const std::string& text) override;
  bool ShowPicture(int pictureId) override;
  void ShowMessageBox(const std::string& text, const std::string& caption,
                      MessageIcon icon) override;
  bool AskQuestion(const std::string& text, const std::string& caption) override;
  bool AskQuestionDefaultNo(const std::string& text, const std::string& caption) override;
  void SetPortBox(const std::string& text, const std::string& tooltip) override;
  void SetVersionBox(const std::string& text) override;
  void EnableStart(bool enable) override;
  void EnableStartIf(const std::function<bool()>& allowed) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs `fn` on the UI thread: directly there, else as a blocking queued call.
  template <typename Fn>
  auto OnUiThread(Fn fn) -> decltype(fn());

  void CreateControls();
  void OnStartClicked();
  bool Ask(const std::string& text, const std::string& caption, QMessageBox::StandardButton preset);

  FormActions m_actions;
  std::atomic<bool> m_detached{false};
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
