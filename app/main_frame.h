// CMainFrame: the one fixed-size window around the form. No menu bar, no sizing border,
// no maximize box; closing asks first while a session is marked busy.
#pragma once

#include <QWidget>
#include <functional>

namespace k4::app {

class CVeltroUpdateView;

class CMainFrame : public QWidget {
  Q_OBJECT

 public:
  CMainFrame();

  CVeltroUpdateView& View() { return *m_view; }

  // Called once the close is decided: deletes the released files and stops the workers
  // from touching the form.
  void SetOnClosing(std::function<void()> onClosing) { m_onClosing = std::move(onClosing); }

  // Sizes the window to the form and centres it on its screen.
  void FitAndCentre();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  CVeltroUpdateView* m_view;
  std::function<void()> m_onClosing;
  bool m_closed = false;
};

}  // namespace k4::app
