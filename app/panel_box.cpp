/*
 * Shows one box at a time in a frame whose widgets are reused for every request. Ask and AskTyped
 * append to m_waiting; ShowNext moves the front request into m_current and dresses the widgets for
 * its kind; Answer takes it out again, brings up the next and then calls the asker back. A null
 * m_current means that no box is open, and m_closed turns later requests away at once.
 */
#include "app/panel_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/texts.h"

namespace k4::app {

PanelBox::PanelBox(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("panelBox"));
  setFrameShape(QFrame::Box);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  m_caption = new QLabel(this);
  m_caption->setTextFormat(Qt::PlainText);
  QFont bold = m_caption->font();
  bold.setBold(true);
  m_caption->setFont(bold);
  m_text = new QLabel(this);
  m_text->setObjectName(QStringLiteral("panelBoxText"));
  m_text->setTextFormat(Qt::PlainText);
  m_text->setWordWrap(true);
  m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_line = new QLineEdit(this);
  m_line->setObjectName(QStringLiteral("panelBoxLine"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  m_yes = new QPushButton(this);
  m_yes->setObjectName(QStringLiteral("panelBoxYes"));
  m_no = new QPushButton(tr("&No"), this);
  m_no->setObjectName(QStringLiteral("panelBoxNo"));
  buttons->addWidget(m_yes);
  buttons->addWidget(m_no);
  layout->addWidget(m_caption);
  layout->addWidget(m_text, 1);
  layout->addWidget(m_line);
  layout->addLayout(buttons);
  connect(m_yes, &QPushButton::clicked, this, [this] { Answer(true); });
  connect(m_no, &QPushButton::clicked, this, [this] { Answer(false); });
  connect(m_line, &QLineEdit::returnPressed, this, [this] { Answer(true); });
  // Hidden explicitly, so that showing the parent does not show an empty box with it.
  hide();
}

PanelBox::~PanelBox() { CloseForGood(); }

void PanelBox::Ask(const BoxRequest& box, std::function<void(bool)> answered) {
  if (m_closed) {
    if (answered) answered(false);
    return;
  }
  // Ask fills only `answered` and AskTyped only `typed`; Answer calls whichever is set.
  m_waiting.push_back(std::make_unique<Request>(Request{box, std::move(answered), {}}));
  if (m_current == nullptr) ShowNext();
}

void PanelBox::AskTyped(const BoxRequest& box, std::function<void(std::optional<QString>)> answered) {
  if (m_closed) {
    answered(std::nullopt);
    return;
  }
  m_waiting.push_back(std::make_unique<Request>(Request{box, {}, std::move(answered)}));
  if (m_current == nullptr) ShowNext();
}

bool PanelBox::AskNow(const BoxRequest& box) {
  if (box.kind != BoxKind::Message) return false;
  Ask(box, {});
  return true;
}

// Expects m_current to be empty: an open request would be overwritten here and its asker never
// called.
void PanelBox::ShowNext() {
  if (m_waiting.empty()) {
    hide();
    return;
  }
  m_current = std::move(m_waiting.front());
  m_waiting.pop_front();
  const BoxRequest& r = m_current->box;
  const char* mark = r.icon == MessageIcon::Error ? "\u26D4 " : (r.kind == BoxKind::Message ? "\u2139 " : "? ");
  m_caption->setText(QString::fromUtf8(mark) + Qs(r.caption));
  m_text->setText(Qs(r.text));
  const bool question = r.kind != BoxKind::Message;
  const bool typed = r.kind == BoxKind::Typed;
  m_yes->setText(question && !typed ? tr("&Yes") : tr("OK"));
  m_no->setText(typed ? tr("Cancel") : tr("&No"));
  m_no->setVisible(question);
  m_line->clear();
  m_line->setVisible(typed);
  raise();
  show();
  // The default button takes Enter; No is the default of a Yes that cannot be taken back.
  QPushButton* preset = r.kind == BoxKind::QuestionDefaultNo ? m_no : m_yes;
  // Both buttons are set each time, since they still carry the last box's default.
  m_yes->setDefault(preset == m_yes);
  m_no->setDefault(preset == m_no);
  if (typed) {
    m_line->setFocus();
  } else {
    preset->setFocus();
  }
  emit Opened();
}

QString PanelBox::Text() const { return m_current ? m_text->text() : QString(); }

void PanelBox::Answer(bool yes) {
  if (m_current == nullptr) return;
  std::unique_ptr<Request> done = std::move(m_current);
  // Taken before the next box clears the line.
  const std::optional<QString> line = yes ? std::optional(m_line->text()) : std::nullopt;
  // The next box comes up before the callbacks run, so a callback may ask again. With A open and B
  // waiting, answering A shows B, and a box C asked by A's callback queues behind B; without B, C
  // shows at once.
  ShowNext();
  if (done->typed) done->typed(line);
  // A message has no No: its asker gets true even for Answer(false).
  if (done->answered) done->answered(done->box.kind == BoxKind::Message ? true : yes);
}

void PanelBox::CloseForGood() {
  // The askers are told by their own ends (a bridge answers its workers No when it goes).
  m_closed = true;
  // Dropping the requests destroys their callbacks uncalled. Calling this again finds nothing left
  // to drop.
  m_waiting.clear();
  m_current.reset();
  hide();
}

}  // namespace k4::app
