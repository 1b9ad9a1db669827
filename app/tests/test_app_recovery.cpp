// A tablet that a session left in download mode, brought back from the real window in a
// new run of the program: START asks about the logged backup; No leaves the refusal's
// state, Yes writes the images again and restores the tablet's own NV items. The question
// defaults to No, as the console's does. A tablet whose session wrote its images and did
// not finish gets the same question for a restore only.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <filesystem>

#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "app/pictures.h"
#include "support/cli_process.h"
#include "support/package_images.h"
#include "window_session.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

namespace {

bool Shows(CVeltroUpdateView& view, int id) {
  const auto* label = qobject_cast<QLabel*>(view.Control(IDC_PICTURE));
  const auto expected = LoadStatePicture(id, view.palette());
  return expected && label->pixmap().toImage() == expected->toImage();
}

std::map<int, std::string> NvItems(const std::string& path) {
  return k4::test::SimNvItemsWithoutFlag(path);
}

}  // namespace

class RecoveryWindowTest : public QObject {
  Q_OBJECT

 public:
  explicit RecoveryWindowTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;

  // A first run of the program whose session fails on `fault`, keeping its NV backup;
  // `before` receives the tablet's NV items as they were before it.
  void FailFirstSession(const char* fault, std::map<int, std::string>& before) {
    WindowSession first(m_env, 0.02, {"--fault", fault});
    QVERIFY(first.Open());
    before = NvItems(m_env.StdPath("sim/nv.txt"));
    const auto ending = first.RunSession();
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::Failed);
    QVERIFY(std::filesystem::exists(m_env.StdPath("state/VeltroUpgrade/NvBackUp.nvm")));
  }

 private slots:
  void startOnATabletLeftInDownloadModeAsksThenRecovers() {
    std::map<int, std::string> before;
    // The first run: a NAK on the programmer upload leaves the tablet in download mode.
    FailFirstSession("nak:0x0F:reason=7", before);
    if (QTest::currentTestFailed()) return;
    const std::string backup = m_env.StdPath("state/VeltroUpgrade/NvBackUp.nvm");

    // A new run of the program; the tablet still in download mode.
    WindowSession second(m_env, 0.02, {"--mode", "dload"});
    QVERIFY(second.Open());
    CVeltroUpdateView& view = second.View();
    QWidget* start = view.Control(IDC_START);
    const QString ready = second.ControlText(IDC_STATUS);

    second.AnswerQuestions(QMessageBox::No);
    QMessageBox::StandardButton preset = QMessageBox::NoButton;
    second.OnBox([&](const QString&) {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        preset = box->standardButton(box->defaultButton());
      }
    });
    QTest::mouseClick(start, Qt::LeftButton);
    // The click has returned with its question unanswered: START's work waits for it on
    // the engine's worker, while the UI thread goes on to show the box.
    QVERIFY(second.Boxes().isEmpty());
    QVERIFY(WaitUntil([&] { return !second.Boxes().isEmpty(); }));
    QCOMPARE(preset, QMessageBox::No);  // Enter does not start a recovery
    const QRegularExpression question(
        "^The tablet is in download mode: its last upgrade did not finish\\. Write the images "
        "again and restore the NV items saved at \\d\\d:\\d\\d on \\d{4}-\\d\\d-\\d\\d for the "
        "IMEI 356938035643809\\? Compare this IMEI with the label on the tablet\\.$");
    QCOMPARE(second.Boxes().size(), 1);
    QVERIFY2(question.match(second.Boxes().front()).hasMatch(), qPrintable(second.Boxes().front()));
    // No: nothing starts, START stays offered, the form as before.
    QVERIFY(WaitUntil([&] { return second.Presses() == 1; }));
    QCOMPARE(second.LastPress(), StartResult::NotRecovered);
    QVERIFY(!second.App().GetEngine()->IsBusy());
    QVERIFY(start->isEnabled());
    QCOMPARE(second.ControlText(IDC_STATUS), ready);
    QVERIFY(Shows(view, IDB_READY));
    QVERIFY(std::filesystem::exists(backup));

    // Yes: the recovery runs with START's bookkeeping to PASS.
    second.AnswerQuestions(QMessageBox::Yes);
    bool sawRunning = false;
    bool startOffWhileRunning = true;
    QString statusAtBox;
    bool passAtBox = false;
    second.OnBox([&](const QString& text) {
      if (!text.startsWith("Your device has been successfully upgraded")) return;
      statusAtBox = second.ControlText(IDC_STATUS);
      passAtBox = Shows(view, IDB_PASS);
    });
    const auto ending = second.RunSession([&] {
      if (Shows(view, IDB_RUNNING)) {
        sawRunning = true;
        startOffWhileRunning = startOffWhileRunning && !start->isEnabled();
      }
    });
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::Passed);
    QVERIFY(sawRunning);
    QVERIFY(startOffWhileRunning);
    QVERIFY2(QRegularExpression(R"(^Succeed!  It costs \d+ minutes and \d+ seconds\.$)")
                 .match(statusAtBox)
                 .hasMatch(),
             qPrintable(statusAtBox));
    QVERIFY(passAtBox);
    QCOMPARE(second.Boxes().size(), 3);  // the question twice, then the success box
    const auto flash = k4::test::FlashEqualsPackage(m_env.StdPath("sim/flash"), k4::test::SmallPackageDir());
    QVERIFY2(flash, flash.message());
    QVERIFY(NvItems(m_env.StdPath("sim/nv.txt")) == before);
    QVERIFY(!std::filesystem::exists(backup));
  }
  void startAfterASessionThatWroteItsImagesAsksToRestoreOnly() {
    std::map<int, std::string> before;
    // The offline request of the reset never answers: the images are written, the NV
    // items wiped, the session fails before its restore.
    FailFirstSession("drop:diag:0x29", before);
    if (QTest::currentTestFailed()) return;
    const std::string backup = m_env.StdPath("state/VeltroUpgrade/NvBackUp.nvm");
    QVERIFY(NvItems(m_env.StdPath("sim/nv.txt")) != before);

    WindowSession second(m_env, 0.02);
    QVERIFY(second.Open());
    QWidget* start = second.View().Control(IDC_START);
    const QRegularExpression question(
        "^The last upgrade of this tablet wrote its images and did not finish\\. Restore the NV "
        "items saved at \\d\\d:\\d\\d on \\d{4}-\\d\\d-\\d\\d for the IMEI 356938035643809\\? "
        "Compare this IMEI with the label on the tablet\\.$");
    // No: nothing starts, no new backup, START is offered again.
    second.AnswerQuestions(QMessageBox::No);
    const auto declined = second.RunSession();
    QVERIFY(declined.has_value());
    QCOMPARE(*declined, SessionEnding::Stopped);
    QCOMPARE(second.Boxes().size(), 1);
    QVERIFY2(question.match(second.Boxes().front()).hasMatch(), qPrintable(second.Boxes().front()));
    QVERIFY(!second.App().GetEngine()->IsBusy());
    QVERIFY(WaitUntil([&] { return start->isEnabled(); }));
    QVERIFY(std::filesystem::exists(backup));

    // Yes: the restore only, to PASS, every item back.
    second.AnswerQuestions(QMessageBox::Yes);
    const auto ending = second.RunSession();
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::Passed);
    QVERIFY(NvItems(m_env.StdPath("sim/nv.txt")) == before);
    QVERIFY(!std::filesystem::exists(backup));
  }
};

K4_GUI_TEST_MAIN(RecoveryWindowTest)
#include "test_app_recovery.moc"
