#include "app/panel_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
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
  layout->addLayout(buttons);
  connect(m_yes, &QPushButton::clicked, this, [this] { Answer(true); });
  connect(m_no, &QPushButton::clicked, this, [this] { Answer(false); });
  hide();
}

PanelBox::~PanelBox() { CloseForGood(); }

void PanelBox::Ask(Kind kind, const std::string& text, const std::string& caption, MessageIcon icon,
                   std::function<void(bool)> answered) {
  auto request = std::make_unique<Request>(Request{kind, text, caption, icon, std::move(answered)});
  bool closed;
  {
    std::lock_guard lock(m_shared->mutex);
    closed = m_shared->closed;
  }
  if (closed) {
    if (request->answered) request->answered(false);
    return;
  }
  m_waiting.push_back(std::move(request));
  if (m_current == nullptr) ShowNext();
}

void PanelBox::ShowNext() {
  if (m_waiting.empty()) {
    hide();
    return;
  }
  m_current = std::move(m_waiting.front());
  m_waiting.pop_front();
  const Request& r = *m_current;
  const char* mark = r.icon == MessageIcon::Error ? "\u26D4 " : (r.kind == Kind::Message ? "\u2139 " : "? ");
  m_caption->setText(QString::fromUtf8(mark) + Qs(r.caption));
  m_text->setText(Qs(r.text));
  const bool question = r.kind != Kind::Message;
  m_yes->setText(question ? tr("&Yes") : tr("OK"));
  m_no->setVisible(question);
  raise();
  show();
  // The default button takes Enter; No is the default of a Yes that cannot be taken back.
  QPushButton* preset = r.kind == Kind::QuestionDefaultNo ? m_no : m_yes;
  m_yes->setDefault(preset == m_yes);
  m_no->setDefault(preset == m_no);
  preset->setFocus();
  emit Opened();
}

QString PanelBox::Text() const { return m_current ? m_text->text() : QString(); }

void PanelBox::Answer(bool yes) {
  if (m_current == nullptr) return;
  std::unique_ptr<Request> done = std::move(m_current);
  ShowNext();
  if (done->answered) done->answered(done->kind == Kind::Message ? true : yes);
}

bool PanelBox::AskAndWait(Kind kind, const std::string& text, const std::string& caption,
                          MessageIcon icon) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->closed) return false;
    std::erase_if(m_shared->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    m_shared->waiters.push_back(waiter);
    // Under the lock: CloseForGood (and so the destructor) cannot run meanwhile.
    QMetaObject::invokeMethod(
        this,
        [this, kind, text, caption, icon, waiter] {
          Ask(kind, text, caption, icon, [waiter](bool yes) {
            std::lock_guard lock(waiter->mutex);
            waiter->done = true;
            waiter->yes = yes;
            waiter->cv.notify_all();
          });
        },
        Qt::QueuedConnection);
  }
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->yes;
}

void PanelBox::CloseForGood() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
    waiters.swap(m_shared->waiters);
  }
  for (const auto& weak : waiters) {
    if (auto waiter = weak.lock()) {
      std::lock_guard lock(waiter->mutex);
      waiter->done = true;
      waiter->yes = false;
      waiter->cv.notify_all();
    }
  }
  if (QThread::currentThread() == thread()) {
    m_waiting.clear();
    m_current.reset();
    hide();
  }
}

}  // namespace k4::app
