// CMainFrame: the one fixed-size window around the form. No menu bar, no sizing border,
// no maximize box; closing asks first while a session is marked busy.
#pragma once

#include <QMargins>
#include <QWidget>
#include <functional>

namespace k4::app {

// Where a window whose client area has the given size and whose decorations have the
// given margins stands so that the whole frame is centred in the area.
QPoint CentredFramePosition(const QRect& area, const QSize& client, const QMargins& frame);

class CVeltroUpdateView;

class CMainFrame : public QWidget {
  Q_OBJECT

 public:
  CMainFrame();

  CVeltroUpdateView& View() { return *m_view; }

  // Called once the close is decided: deletes the released files and stops the workers
  // from touching the form.
  void SetOnClosing(std::function<void()> onClosing) { m_onClosing = std::move(onClosing); }

  // Sizes the window to the form and centres it, decorations included, on its screen.
  void FitAndCentre();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  CVeltroUpdateView* m_view;
  std::function<void()> m_onClosing;
  bool m_closed = false;
  bool m_asking = false;  // the close question is open
  QMargins m_centredMargins;  // the decorations the last centring counted with
};

}  // namespace k4::app
