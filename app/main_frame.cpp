#include "app/main_frame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "app/form_view.h"
#include "app/pictures.h"
#include "context/string_table.h"

namespace k4::app {

CMainFrame::CMainFrame()
    : QWidget(nullptr,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_view(new CVeltroUpdateView(this)) {
  setObjectName(QStringLiteral("mainFrame"));
  setWindowIcon(AppIcon());
  m_view->move(0, 0);
  FitAndCentre();
}

QPoint CentredFramePosition(const QRect& area, const QSize& client, const QMargins& frame) {
  const QSize whole = client.grownBy(frame);
  return area.topLeft() + QPoint((area.width() - whole.width()) / 2, (area.height() - whole.height()) / 2);
}

void CMainFrame::FitAndCentre() {
  setFixedSize(m_view->size());
  const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  m_centredMargins = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  // A top-level window's position is that of its frame.
  move(CentredFramePosition(screen->availableGeometry(), size(), m_centredMargins));
}

bool CMainFrame::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The window manager tells the decorations' size only once the window is shown; centre
  // again then, and only then, so that a window the operator moved stays where it is.
  if ((event->type() == QEvent::Show || event->type() == QEvent::Move) && windowHandle() != nullptr &&
      windowHandle()->frameMargins() != m_centredMargins) {
    FitAndCentre();
  }
  return handled;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (m_closed) {
    event->accept();
    return;
  }
  // A second close (a signal) while the question is open waits for its answer.
  if (m_asking) {
    event->ignore();
    return;
  }
  const FormActions& actions = m_view->Actions();
  if (actions.isBusy && actions.isBusy()) {
    m_asking = true;
    const bool yes = m_view->AskNow({BoxKind::Question, std::string(LoadString(IDS_CLOSE_CONFIRM)),
                                     std::string(LoadString(IDS_APP_TITLE)), MessageIcon::Question});
    m_asking = false;
    if (!yes) {
      event->ignore();
      return;
    }
  }
  m_closed = true;
  if (m_onClosing) m_onClosing();
  event->accept();
}

}  // namespace k4::app
