#include "app/form_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include "app/fonts.h"
#include "app/form_layout.h"
#include "app/pictures.h"
#include "app/texts.h"
#include "app/ui_thread.h"
#include "context/string_table.h"

namespace k4::app {

template <typename Fn>
auto CVeltroUpdateView::OnUiThread(Fn fn) -> decltype(fn()) {
  return OnThreadOf(this, std::move(fn));
}

CVeltroUpdateView::CVeltroUpdateView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("form"));
  setFixedSize(FormRect().size());
  setAutoFillBackground(true);
  setFont(DialogFont());
  CreateControls();
  qApp->installEventFilter(this);
}

CVeltroUpdateView::~CVeltroUpdateView() {
  m_detached = true;
  qApp->removeEventFilter(this);
}

void CVeltroUpdateView::CreateControls() {
  for (const ControlSpec& entry : kFormControls) {
    const QRect rect = MapDialogRect(entry.x, entry.y, entry.width, entry.height);
    QWidget* widget = nullptr;
    switch (entry.kind) {
      case ControlKind::Static:
      case ControlKind::StaticRight: {
        auto* label = new QLabel(this);
        label->setAlignment((entry.kind == ControlKind::StaticRight ? Qt::AlignRight : Qt::AlignLeft) |
                            Qt::AlignTop);
        label->setWordWrap(entry.kind == ControlKind::Static);
        label->setTextFormat(Qt::PlainText);
        widget = label;
        if (entry.id == IDC_RATIO) m_ratio = label;
        if (entry.id == IDC_NOTE) m_note = label;
        break;
      }
      case ControlKind::Button: {
        m_start = new QPushButton(this);
        // A flat button: a thin border instead of the raised 3D edge.
        m_start->setStyleSheet(QStringLiteral(
            "QPushButton { border: 1px solid palette(shadow); background: palette(button); }"
            "QPushButton:pressed { background: palette(mid); }"
            "QPushButton:disabled { color: palette(mid); }"
            "QPushButton:focus { border: 1px dotted palette(shadow); }"));
        connect(m_start, &QPushButton::clicked, this, &CVeltroUpdateView::OnStartClicked);
        // Off until the watcher reports a ready device.
        m_start->setEnabled(false);
        widget = m_start;
        break;
      }
      case ControlKind::ReadOnlyEdit:
      case ControlKind::ReadOnlyEditNoTab: {
        auto* edit = new QLineEdit(this);
        edit->setReadOnly(true);
        edit->setFocusPolicy(entry.kind == ControlKind::ReadOnlyEdit ? Qt::StrongFocus : Qt::ClickFocus);
        edit->setContextMenuPolicy(Qt::NoContextMenu);
        widget = edit;
        if (entry.id == IDC_PORT) m_port = edit;
        if (entry.id == IDC_VERSION) m_version = edit;
        if (entry.id == IDC_STATUS) m_status = edit;
        break;
      }
      case ControlKind::Bitmap:
        m_picture = new QLabel(this);
        m_picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = m_picture;
        break;
      case ControlKind::Progress:
        m_progress = new QProgressBar(this);
        m_progress->setRange(0, 100);
        m_progress->setValue(0);
        m_progress->setTextVisible(false);
        widget = m_progress;
        break;
    }
    widget->setObjectName(QString("control%1").arg(entry.id));
    widget->setGeometry(rect);
    if (entry.bigFont) widget->setFont(BigFont());
    m_controls[entry.id] = widget;
  }
  m_ratio->setText(QStringLiteral("0/100"));
  // The template's picture; a static picture control takes its picture's size.
  if (auto pixmap = LoadStatePicture(IDB_READY, palette())) {
    m_picture->setPixmap(*pixmap);
    m_picture->resize(pixmap->size());
  }
}

QWidget* CVeltroUpdateView::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CVeltroUpdateView::OnInitialUpdate() {
  if (QWidget* frame = window(); frame != this) frame->setWindowTitle(Text(IDS_APP_TITLE));
  for (const ControlSpec& entry : kFormControls) {
    if (entry.textId == 0) continue;
    QWidget* widget = m_controls.at(entry.id);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(Text(entry.textId));
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setText(Text(entry.textId));
  }
  if (m_actions.initialUpdate) m_actions.initialUpdate();
}

void CVeltroUpdateView::OnStartClicked() {
  if (m_actions.start) m_actions.start();
}

bool CVeltroUpdateView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // Only keys meant for this form or one of its controls (not for a message box).
  if (widget == nullptr || (widget != this && !isAncestorOf(widget))) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Escape) {
    m_note->clear();
    return true;
  }
  const auto mods = key->modifiers();
  if (key->key() == Qt::Key_A && (mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier)) {
    m_note->setText(Text(IDS_TOOL_VERSION));
  }
  return false;
}

// ---- ViewPrimitives ----

void CVeltroUpdateView::SetStatusLine(const std::string& text) {
  if (m_detached) return;
  OnUiThread([this, text] { m_status->setText(Qs(text)); });
}

int CVeltroUpdateView::GetBarPosition() {
  if (m_detached) return 0;
  return OnUiThread([this] { return m_progress->value(); });
}

void CVeltroUpdateView::SetBarPosition(int position) {
  if (m_detached) return;
  OnUiThread([this, position] { m_progress->setValue(position); });
}

void CVeltroUpdateView::SetRatioLabel(const std::string& text) {
  if (m_detached) return;
  OnUiThread([this, text] { m_ratio->setText(Qs(text)); });
}

bool CVeltroUpdateView::ShowPicture(int pictureId) {
  if (m_detached) return true;
  return OnUiThread([this, pictureId] {
    auto pixmap = LoadStatePicture(pictureId, palette());
    if (!pixmap) return false;
    m_picture->setPixmap(*pixmap);
    m_picture->resize(pixmap->size());
    return true;
  });
}

void CVeltroUpdateView::ShowMessageBox(const std::string& text, const std::string& caption,
                                       MessageIcon icon) {
  if (m_detached) return;
  OnUiThread([this, text, caption, icon] {
    const QMessageBox::Icon shown = icon == MessageIcon::Question ? QMessageBox::Question
                                    : icon == MessageIcon::Error  ? QMessageBox::Critical
                                                                  : QMessageBox::Information;
    QMessageBox box(shown, Qs(caption), Qs(text), QMessageBox::Ok, window());
    box.exec();
  });
}

bool CVeltroUpdateView::AskQuestion(const std::string& text, const std::string& caption) {
  return Ask(text, caption, QMessageBox::Yes);
}

bool CVeltroUpdateView::AskQuestionDefaultNo(const std::string& text, const std::string& caption) {
  return Ask(text, caption, QMessageBox::No);
}

bool CVeltroUpdateView::Ask(const std::string& text, const std::string& caption,
                            QMessageBox::StandardButton preset) {
  if (m_detached) return false;
  return OnUiThread([this, text, caption, preset] {
    QMessageBox box(QMessageBox::Question, Qs(caption), Qs(text), QMessageBox::Yes | QMessageBox::No,
                    window());
    box.setDefaultButton(preset);
    return box.exec() == QMessageBox::Yes;
  });
}

void CVeltroUpdateView::SetPortBox(const std::string& text, const std::string& tooltip) {
  if (m_detached) return;
  OnUiThread([this, text, tooltip] {
    m_port->setText(Qs(text));
    m_port->setToolTip(Qs(tooltip));
  });
}

void CVeltroUpdateView::SetVersionBox(const std::string& text) {
  if (m_detached) return;
  OnUiThread([this, text] { m_version->setText(Qs(text)); });
}

void CVeltroUpdateView::EnableStart(bool enable) {
  if (m_detached) return;
  OnUiThread([this, enable] { m_start->setEnabled(enable); });
}

void CVeltroUpdateView::EnableStartIf(const std::function<bool()>& allowed) {
  if (m_detached) return;
  OnUiThread([this, &allowed] {
    if (allowed()) m_start->setEnabled(true);
  });
}

}  // namespace k4::app
