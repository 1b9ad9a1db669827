#include "app/main_frame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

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

void CMainFrame::FitAndCentre() {
  setFixedSize(m_view->size());
  const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (m_closed) {
    event->accept();
    return;
  }
  const FormActions& actions = m_view->Actions();
  if (actions.isBusy && actions.isBusy() &&
      !m_view->AskQuestion(std::string(LoadString(IDS_CLOSE_CONFIRM)),
                           std::string(LoadString(IDS_APP_TITLE)))) {
    event->ignore();
    return;
  }
  m_closed = true;
  if (m_onClosing) m_onClosing();
  m_view->Detach();
  event->accept();
}

}  // namespace k4::app
