/*
 * Builds the fixed-size panel of one USB slot and draws on it what a run and the watcher report.
 * Most Draw methods simply set a widget, but m_ending, set by DrawEnded and cleared by BeginPress,
 * holds back status texts and pictures in between, so that a result stays readable. Boxes are
 * passed to a PanelBox laid over the panel, and START goes out through m_onStart.
 */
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
#include "context/string_table.h"

namespace k4::app {

namespace {

constexpr QSize kPanelSize(320, 215);

// The ending's tablet and the NV backup it left, as the console's summary row names them.
QString EndingDetails(const Outcome& outcome) {
  // The dash stands for an IMEI that is empty or a backup that was not kept; backupPath counts
  // only when backupKept is set.
  const QString none = QStringLiteral("-");
  return QStringLiteral("IMEI: ") + (outcome.imei.empty() ? none : Qs(outcome.imei)) +
         QStringLiteral("\nNV backup: ") + (outcome.backupKept ? Qs(outcome.backupPath) : none);
}

}  // namespace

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
  // A slot named by its own location is not shown twice: "1-2" at 1-2 gives "USB 1-2", while "A"
  // at 1-2 gives "A   (USB 1-2)".
  m_title->setText(slot == location ? QStringLiteral("USB ") + Qs(location)
                                    : Qs(slot) + QStringLiteral("   (USB ") + Qs(location) + QStringLiteral(")"));
  m_title->setToolTip(QStringLiteral("USB location ") + Qs(location));
  grid->addWidget(m_title, 0, 0, 1, 2);
  // Which tablet is which on a bench: its IMEI once its run has read it.
  m_imei = new QLabel(this);
  m_imei->setObjectName(QStringLiteral("imei"));
  m_imei->setTextFormat(Qt::PlainText);
  m_imei->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_imei->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(m_imei, 0, 2);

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
  // Spans the port and version rows, in the third column.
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
  // The value column takes the spare width, and the empty row 7 the spare height, which keeps the
  // rows packed at the top.
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(7, 1);

  // The box covers the panel below its title, so the slot stays named.
  m_box = new PanelBox(this);
  // The box is outside the grid, so it is placed by hand, once, which is enough for a panel of
  // fixed size. With a title 20 high, top is 30 and the box is 312 by 181, leaving 4 pixels at the
  // sides and bottom.
  const int top = m_title->sizeHint().height() + 10;
  m_box->setGeometry(4, top, kPanelSize.width() - 8, kPanelSize.height() - top - 4);
}

StationPanel::~StationPanel() { Detach(); }

// Drops the open and waiting boxes without calling their askers. The destructor repeats it, so an
// earlier call does no harm.
void StationPanel::Detach() { m_box->CloseForGood(); }

bool StationPanel::StartEnabled() const { return m_start->isEnabled(); }

// Must come before the new run draws anything: while m_ending is set, its status texts and
// pictures would be dropped. The tooltip, call and IMEI belong to the previous run and go too; the
// old status text stays until the next DrawStatus.
void StationPanel::BeginPress() {
  m_start->setEnabled(false);
  m_ending.reset();
  m_status->setToolTip({});
  m_call->clear();
  m_imei->clear();
}

void StationPanel::DrawImei(const QString& imei) { m_imei->setText(QStringLiteral("IMEI ") + imei); }

QString StationPanel::ImeiText() const { return m_imei->text(); }

QString StationPanel::StatusText() const { return m_status->text(); }
QString StationPanel::CallText() const { return m_call->text(); }

void StationPanel::ShowRate(const QString& figure) { m_rate->setText(figure); }

// ---- TabletFace ----

void StationPanel::DrawStatus(const QString& text) {
  // After an ending, later texts are ignored until the next press, so a run's last text has to be
  // drawn before DrawEnded.
  if (!m_ending) m_status->setText(text);
}

// The bar and the ratio are the runs' alone: the watcher never moves them.
void StationPanel::DrawBar(int position) { m_progress->setValue(position); }

void StationPanel::DrawRatio(const QString& text) { m_ratio->setText(text); }

void StationPanel::DrawPicture(int pictureId) {
  if (m_ending) return;
  auto pixmap = LoadStatePicture(pictureId, palette());
  // An id without a picture changes nothing: the old picture, m_pictureId and the call all stay.
  if (!pixmap) return;
  m_picture->setPixmap(*pixmap);
  m_pictureId = pictureId;
  // The call lasts while the RESET picture blinks.
  if (pictureId != IDB_RESET && pictureId != IDB_BLANK) m_call->clear();
}

void StationPanel::DrawPort(const QString& text, const QString& tooltip) {
  m_port->setText(text);
  m_port->setToolTip(tooltip);
}

void StationPanel::DrawVersion(const QString& text) { m_version->setText(text); }

// Not held back by m_ending, so START can come on again while the last result is still on show.
void StationPanel::DrawStart(bool enabled) { m_start->setEnabled(enabled); }

void StationPanel::DrawEnded(const Outcome& outcome) {
  // From here DrawStatus and DrawPicture do nothing; the bar, ratio, port and version can still
  // change.
  m_ending = outcome;
  m_status->setToolTip(EndingDetails(outcome));
}

void StationPanel::AskTyped(const BoxRequest& box, std::function<void(std::optional<QString>)> answered) {
  m_box->AskTyped(box, std::move(answered));
}

void StationPanel::DrawCall() {
  // Stays until BeginPress, or until DrawPicture shows something other than the RESET and blank
  // pictures.
  m_call->setText(QStringLiteral("\u266A Reset the tablet in slot ") + Qs(m_slot) + QStringLiteral(" by hand"));
}

}  // namespace k4::app
