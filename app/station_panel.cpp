#include "app/station_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/panel_box.h"
#include "app/pictures.h"
#include "app/texts.h"
#include "app/ui_thread.h"
#include "base/clock.h"
#include "base/format.h"
#include "context/string_table.h"

namespace k4::app {

namespace {


constexpr QSize kPanelSize(320, 215);
// Below this much writing the figure would only tell the first block's luck.
constexpr uint64_t kRateAfterMs = 300;

// The manual-reset call's tones, with the slot named on its panel while they play.
class PanelCallTones final : public Tones {
 public:
  PanelCallTones(std::function<void()> show, std::shared_ptr<Tones> inner)
      : m_show(std::move(show)), m_inner(std::move(inner)) {}
  void Beep(uint32_t hz, uint32_t ms) override {
    m_show();
    m_inner->Beep(hz, ms);
  }

 private:
  std::function<void()> m_show;
  std::shared_ptr<Tones> m_inner;
};

}  // namespace

template <typename Fn>
auto StationPanel::OnUiThread(Fn fn) -> decltype(fn()) {
  return OnThreadOf(this, std::move(fn));
}

StationPanel::StationPanel(const std::string& slot, const std::string& location, QWidget* parent)
    : QFrame(parent), m_slot(slot), m_location(location) {
  setObjectName(QStringLiteral("panel-") + Qs(slot));
  setFrameShape(QFrame::StyledPanel);
  setFixedSize(kPanelSize);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 6, 8, 6);
  grid->setVerticalSpacing(4);

  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("slotTitle"));
  m_title->setTextFormat(Qt::PlainText);
  QFont bold = m_title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  m_title->setFont(bold);
  m_title->setText(slot == location ? QStringLiteral("USB ") + Qs(location)
                                    : Qs(slot) + QStringLiteral("   (USB ") + Qs(location) + QStringLiteral(")"));
  m_title->setToolTip(QStringLiteral("USB location ") + Qs(location));
  grid->addWidget(m_title, 0, 0, 1, 3);

  const auto readOnly = [this](const char* name) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setContextMenuPolicy(Qt::NoContextMenu);
    return edit;
  };
  grid->addWidget(new QLabel(Text(IDS_PORT_LABEL), this), 1, 0);
  m_port = readOnly("port");
  grid->addWidget(m_port, 1, 1);
  grid->addWidget(new QLabel(Text(IDS_VERSION_LABEL), this), 2, 0);
  m_version = readOnly("version");
  grid->addWidget(m_version, 2, 1);

  m_picture = new QLabel(this);
  m_picture->setObjectName(QStringLiteral("picture"));
  m_picture->setAlignment(Qt::AlignCenter);
  if (auto pixmap = LoadStatePicture(IDB_READY, palette())) m_picture->setPixmap(*pixmap);
  grid->addWidget(m_picture, 1, 2, 2, 1);

  m_status = readOnly("status");
  grid->addWidget(m_status, 3, 0, 1, 3);
  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("bar"));
  m_progress->setRange(0, 100);
  m_progress->setTextVisible(false);
  m_progress->setFixedHeight(16);
  grid->addWidget(m_progress, 4, 0, 1, 3);

  auto* ratioRow = new QHBoxLayout;
  ratioRow->addWidget(new QLabel(Text(IDS_RATIO_LABEL), this));
  m_ratio = new QLabel(QStringLiteral("0/100"), this);
  m_ratio->setObjectName(QStringLiteral("ratio"));
  ratioRow->addWidget(m_ratio);
  ratioRow->addStretch();
  m_rate = new QLabel(this);
  m_rate->setObjectName(QStringLiteral("rate"));
  ratioRow->addWidget(m_rate);
  grid->addLayout(ratioRow, 5, 0, 1, 3);

  m_call = new QLabel(this);
  m_call->setObjectName(QStringLiteral("call"));
  m_call->setTextFormat(Qt::PlainText);
  m_call->setWordWrap(true);
  m_call->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
  grid->addWidget(m_call, 6, 0, 1, 2);

  m_start = new QPushButton(Text(IDS_START), this);
  m_start->setObjectName(QStringLiteral("start"));
  QFont big = m_start->font();
  big.setBold(true);
  m_start->setFont(big);
  m_start->setMinimumHeight(34);
  // Off until the watcher reports a ready tablet.
  m_start->setEnabled(false);
  connect(m_start, &QPushButton::clicked, this, [this] {
    if (m_onStart) m_onStart();
  });
  grid->addWidget(m_start, 6, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(7, 1);

  // The box covers the panel below its title, so the slot stays named.
  m_box = new PanelBox(this);
  const int top = m_title->sizeHint().height() + 10;
  m_box->setGeometry(4, top, kPanelSize.width() - 8, kPanelSize.height() - top - 4);
}

StationPanel::~StationPanel() { Detach(); }

void StationPanel::Detach() {
  m_detached = true;
  m_box->CloseForGood();
}

bool StationPanel::StartEnabled() const { return m_start->isEnabled(); }

void StationPanel::BeginPress() {
  m_start->setEnabled(false);
  m_keepEnding = false;
  m_call->clear();
}

QString StationPanel::StatusText() const { return m_status->text(); }
QString StationPanel::CallText() const { return m_call->text(); }

void StationPanel::RefreshRate() {
  uint64_t bytes, startMs;
  bool on;
  {
    std::lock_guard lock(m_rateMutex);
    bytes = m_rateBytes;
    startMs = m_rateStartMs;
    on = m_rateOn;
  }
  const uint64_t elapsed = clock::TickMs() - startMs;
  if (!on) {
    m_rate->clear();
  } else if (elapsed >= kRateAfterMs) {
    m_rate->setText(Qs(Format("%.2f MB/s", static_cast<double>(bytes) / static_cast<double>(elapsed) / 1000.0)));
  }
}

void StationPanel::SessionEnded() {
  m_keepEnding = true;
  std::lock_guard lock(m_rateMutex);
  m_rateOn = false;
}

std::unique_ptr<Tones> StationPanel::CallTones(std::shared_ptr<Tones> inner) {
  return std::make_unique<PanelCallTones>([this] { ShowCall(); }, std::move(inner));
}

void StationPanel::ShowCall() {
  if (m_detached) return;
  const QString text = QStringLiteral("\u266A Reset the tablet in slot ") + Qs(m_slot) +
                       QStringLiteral(" by hand");
  // Queued, not waited for: the tones keep their rhythm whatever the UI thread does.
  QMetaObject::invokeMethod(this, [this, text] { m_call->setText(text); }, Qt::QueuedConnection);
}

// ---- ViewPrimitives ----

void StationPanel::SetStatusLine(const std::string& text) {
  if (m_detached) return;
  OnUiThread([this, text] {
    if (!m_keepEnding) m_status->setText(Qs(text));
  });
}

int StationPanel::GetBarPosition() {
  if (m_detached) return 0;
  return OnUiThread([this] { return m_progress->value(); });
}

void StationPanel::SetBarPosition(int position) {
  if (m_detached) return;
  OnUiThread([this, position] {
    if (!m_keepEnding) m_progress->setValue(position);
  });
}

void StationPanel::SetRatioLabel(const std::string& text) {
  if (m_detached) return;
  OnUiThread([this, text] {
    if (!m_keepEnding) m_ratio->setText(Qs(text));
  });
}

bool StationPanel::ShowPicture(int pictureId) {
  if (m_detached) return true;
  return OnUiThread([this, pictureId] {
    if (m_keepEnding) return true;
    auto pixmap = LoadStatePicture(pictureId, palette());
    if (!pixmap) return false;
    m_picture->setPixmap(*pixmap);
    m_pictureId = pictureId;
    // The call lasts while the RESET picture blinks.
    if (pictureId != IDB_RESET && pictureId != IDB_BLANK) m_call->clear();
    return true;
  });
}

void StationPanel::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  if (m_detached) return;
  if (QThread::currentThread() == thread()) {
    // Nothing of a session runs on the UI thread; a box from there does not wait.
    m_box->Ask(PanelBox::Kind::Message, text, caption, icon, {});
    return;
  }
  m_box->AskAndWait(PanelBox::Kind::Message, text, caption, icon);
}

bool StationPanel::AskQuestion(const std::string& text, const std::string& caption) {
  if (m_detached || QThread::currentThread() == thread()) return false;
  return m_box->AskAndWait(PanelBox::Kind::Question, text, caption, MessageIcon::Question);
}

bool StationPanel::AskQuestionDefaultNo(const std::string& text, const std::string& caption) {
  if (m_detached || QThread::currentThread() == thread()) return false;
  return m_box->AskAndWait(PanelBox::Kind::QuestionDefaultNo, text, caption, MessageIcon::Question);
}

void StationPanel::SetPortBox(const std::string& text, const std::string& tooltip) {
  if (m_detached) return;
  OnUiThread([this, text, tooltip] {
    m_port->setText(Qs(text));
    m_port->setToolTip(Qs(tooltip));
  });
}

void StationPanel::SetVersionBox(const std::string& text) {
  if (m_detached) return;
  OnUiThread([this, text] { m_version->setText(Qs(text)); });
}

void StationPanel::EnableStart(bool enable) {
  if (m_detached) return;
  OnUiThread([this, enable] { m_start->setEnabled(enable); });
}

void StationPanel::EnableStartIf(const std::function<bool()>& allowed) {
  if (m_detached) return;
  OnUiThread([this, &allowed] {
    if (allowed()) m_start->setEnabled(true);
  });
}

// ---- WriteObserver ----

void StationPanel::ImageStarted(std::string_view, uint64_t) {
  std::lock_guard lock(m_rateMutex);
  // The figure is the session's writing so far: steadier than one image's first blocks.
  if (m_rateOn) return;
  m_rateBytes = 0;
  m_rateStartMs = clock::TickMs();
  m_rateOn = true;
}

void StationPanel::BlockAcknowledged(uint64_t bytes) {
  std::lock_guard lock(m_rateMutex);
  m_rateBytes += bytes;
}

}  // namespace k4::app
