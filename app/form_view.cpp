/*
 * Builds the form from the kFormControls table and then serves both as the surface that shows a
 * tablet's state and as the place where questions are asked. Clicks and the initial update leave
 * through m_actions, which the owner must set before OnInitialUpdate. Draw calls come in and write
 * straight to the widgets, so they belong on the UI thread. An event filter on the whole
 * application handles the form's two keyboard shortcuts.
 */
#include "app/form_view.h"

#include <QApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <memory>

#include "app/fonts.h"
#include "app/form_layout.h"
#include "app/pictures.h"
#include "app/texts.h"
#include "context/string_table.h"

namespace k4::app {

CVeltroUpdateView::CVeltroUpdateView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("form"));
  // The form's 349 by 267 units come to 523.5 by 400.5 pixels, rounded to 524 by 401.
  setFixedSize(FormRect().size());
  setAutoFillBackground(true);
  setFont(DialogFont());
  CreateControls();
  // Installed last, since the filter uses m_note, which CreateControls sets.
  qApp->installEventFilter(this);
}

// Taken out before the members go, so that no key event reaches the filter of a half-destroyed
// view.
CVeltroUpdateView::~CVeltroUpdateView() { qApp->removeEventFilter(this); }

// Makes the widgets in table order, which Qt also uses as the tab order. The ids tested here fill
// the member pointers that the Draw methods use without a null check, so those rows must stay in
// the table. START, for example, at 274, 144 with size 65 by 46 units, lands at pixel 411, 216 and
// is 98 by 69 pixels.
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
        // Keeps Qt from reading markup characters in a string as rich text.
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
        // StrongFocus accepts Tab and click; ClickFocus keeps the box out of the tab order but
        // still lets its text be selected with the mouse.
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
    // The table's rectangle comes to 50 by 17 pixels, so the label is fitted to the picture
    // instead.
    m_picture->resize(pixmap->size());
  }
}

QWidget* CVeltroUpdateView::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CVeltroUpdateView::OnInitialUpdate() {
  // The title belongs to the enclosing window; a form without a parent is its own window and is
  // left untitled.
  if (QWidget* frame = window(); frame != this) frame->setWindowTitle(Text(IDS_APP_TITLE));
  for (const ControlSpec& entry : kFormControls) {
    if (entry.textId == 0) continue;
    QWidget* widget = m_controls.at(entry.id);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(Text(entry.textId));
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setText(Text(entry.textId));
  }
  // Runs last, so the fixed texts are in place before the action starts reporting into the form.
  if (m_actions.initialUpdate) m_actions.initialUpdate();
}

void CVeltroUpdateView::OnStartClicked() {
  if (m_actions.start) m_actions.start();
}

// Sees the events of the whole application, so it first narrows them down to this form. Escape is
// swallowed, while Ctrl+Shift+A fills the note and still travels on to the focused control.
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

// ---- TabletFace ----

void CVeltroUpdateView::DrawStatus(const QString& text) { m_status->setText(text); }

// QProgressBar ignores a value outside its 0 to 100 range: 101 would leave the bar where it was.
void CVeltroUpdateView::DrawBar(int position) { m_progress->setValue(position); }

void CVeltroUpdateView::DrawRatio(const QString& text) { m_ratio->setText(text); }

void CVeltroUpdateView::DrawPicture(int pictureId) {
  // If no picture can be loaded, the previous one stays.
  if (auto pixmap = LoadStatePicture(pictureId, palette())) {
    m_picture->setPixmap(*pixmap);
    m_picture->resize(pixmap->size());
  }
}

void CVeltroUpdateView::DrawPort(const QString& text, const QString& tooltip) {
  m_port->setText(text);
  m_port->setToolTip(tooltip);
}

void CVeltroUpdateView::DrawVersion(const QString& text) { m_version->setText(text); }

void CVeltroUpdateView::DrawStart(bool enabled) { m_start->setEnabled(enabled); }

// ---- BoxAsker ----

namespace {

// The caller must dispose of the box: Ask does it with deleteLater, AskNow with a unique_ptr. Yes
// is the default button unless the request is QuestionDefaultNo.
QMessageBox* MakeBox(const BoxRequest& request, QWidget* parent) {
  const QMessageBox::Icon icon = request.icon == MessageIcon::Question ? QMessageBox::Question
                                 : request.icon == MessageIcon::Error  ? QMessageBox::Critical
                                                                       : QMessageBox::Information;
  const bool question = request.kind != BoxKind::Message;
  auto* box = new QMessageBox(icon, Qs(request.caption), Qs(request.text),
                              question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
  if (question) box->setDefaultButton(request.kind == BoxKind::QuestionDefaultNo ? QMessageBox::No : QMessageBox::Yes);
  return box;
}

// OK, or Yes.
bool Agreed(const QMessageBox& box) {
  // Escape counts as No in a Yes/No box, but as OK in a message whose only button is OK.
  const QMessageBox::StandardButton button = box.standardButton(box.clickedButton());
  return button == QMessageBox::Ok || button == QMessageBox::Yes;
}

}  // namespace

// Returns at once; the answer arrives later through the callback, which may be empty.
void CVeltroUpdateView::Ask(const BoxRequest& request, std::function<void(bool)> answered) {
  QMessageBox* box = MakeBox(request, window());
  connect(box, &QDialog::finished, box, [box, answered = std::move(answered)] {
    if (answered) answered(Agreed(*box));
    // The box is still emitting its signal here, so it is deleted only when control is back in the
    // event loop.
    box->deleteLater();
  });
  box->open();
}

void CVeltroUpdateView::AskTyped(const BoxRequest& request,
                                 std::function<void(std::optional<QString>)> answered) {
  auto* box = new QInputDialog(window());
  box->setWindowTitle(Qs(request.caption));
  box->setLabelText(Qs(request.text));
  if (auto* label = box->findChild<QLabel*>()) label->setWordWrap(true);
  connect(box, &QDialog::finished, box, [box, answered = std::move(answered)](int result) {
    // Cancelling gives nullopt, which differs from accepting an empty text. Unlike in Ask, the
    // callback is not tested, so it must be set.
    answered(result == QDialog::Accepted ? std::optional(box->textValue()) : std::nullopt);
    box->deleteLater();
  });
  box->open();
}

bool CVeltroUpdateView::AskNow(const BoxRequest& request) {
  std::unique_ptr<QMessageBox> box(MakeBox(request, window()));
  // Blocks the caller in a nested event loop, so other events, including draws, are still handled
  // while the box is open.
  box->exec();
  return Agreed(*box);
}

}  // namespace k4::app
