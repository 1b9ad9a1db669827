// The form without an engine behind it: geometry, texts, fonts, pictures, keys, the view
// primitives from worker threads, and closing.
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "app/pictures.h"
#include "app/tablet_bridge.h"
#include "context/document.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "gui_support.h"
#include "package/image_set.h"
#include "package/paths.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

namespace {


QString ControlText(CVeltroUpdateView& view, int id) {
  QWidget* w = view.Control(id);
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* button = qobject_cast<QPushButton*>(w)) return button->text();
  return {};
}

// Counts the key presses that reach a widget.
class KeyCounter : public QObject {
 public:
  std::vector<int> keys;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Shift && key != Qt::Key_Control) keys.push_back(key);
    return false;
  }
};

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

 public:
  explicit FormTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  struct Window {
    CMainFrame frame;
    int starts = 0;
    bool busy = false;
    int closings = 0;
    Window() {
      frame.View().SetActions({.initialUpdate = {}, .start = [this] { ++starts; }, .isBusy = [this] { return busy; }});
      frame.SetOnClosing([this] { ++closings; });
      frame.View().OnInitialUpdate();
      frame.FitAndCentre();
      frame.show();
    }
  };

  PrivateEnvironment& m_env;

 private slots:
  void geometryIsTheFormsInDialogUnits() {
    // 6 x 12 base units: 349 x 267 units are 524 x 401 pixels (edges rounded on their own).
    QCOMPARE(FormRect().size(), QSize(524, 401));
    QCOMPARE(MapDialogRect(75, 154, 129, 12), QRect(113, 231, 193, 18));
    QCOMPARE(MapDialogRect(22, 225, 256, 12), QRect(33, 338, 384, 18));

    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.frame));
    QCOMPARE(w.frame.size(), FormRect().size());
    QCOMPARE(w.frame.minimumSize(), w.frame.maximumSize());
    QVERIFY(!(w.frame.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w.frame.windowFlags() & Qt::WindowMinimizeButtonHint);
    const QRect screen = w.frame.screen()->availableGeometry();
    // Centred, give or take the rounding of odd sizes and the platform's frame margins.
    const QPoint offCentre = w.frame.frameGeometry().center() - screen.center();
    QVERIFY2(qAbs(offCentre.x()) <= 3 && qAbs(offCentre.y()) <= 3,
             qPrintable(QString("%1,%2").arg(offCentre.x()).arg(offCentre.y())));

    CVeltroUpdateView& view = w.frame.View();
    std::set<int> ids;
    for (const ControlSpec& entry : kFormControls) {
      QWidget* control = view.Control(entry.id);
      QVERIFY2(control != nullptr, qPrintable(QString::number(entry.id)));
      ids.insert(entry.id);
      const QRect expected = MapDialogRect(entry.x, entry.y, entry.width, entry.height);
      if (entry.kind == ControlKind::Bitmap) {
        // A picture control takes its picture's size at the template's place.
        QCOMPARE(control->pos(), expected.topLeft());
        QCOMPARE(control->size(), QSize(50, 16));
      } else {
        QCOMPARE(control->geometry(), expected);
      }
      QVERIFY(QRect(QPoint(0, 0), view.size()).contains(control->geometry()));
    }
    QCOMPARE(ids.size(), kFormControls.size());
  }

  void theWholeFrameIsCentred() {
    // The decorations count: a title bar of 30 px and 4-px borders around the 524 x 401 form.
    const struct {
      QRect area;
      QMargins frame;
      QPoint framePos;
    } cases[] = {
        {{0, 0, 1024, 768}, {}, {250, 183}},
        {{0, 0, 1024, 768}, {4, 30, 4, 4}, {246, 166}},
        {{100, 50, 800, 600}, {4, 30, 4, 4}, {234, 132}},  // a panel takes the screen's top-left
    };
    for (const auto& c : cases) {
      const QPoint pos = CentredFramePosition(c.area, QSize(524, 401), c.frame);
      QCOMPARE(pos, c.framePos);
      const QRect whole(pos, QSize(524, 401).grownBy(c.frame));
      QVERIFY(qAbs(whole.center().y() - c.area.center().y()) <= 1);
    }
  }

  void textsFontsAndStartingState() {
    Window w;
    CVeltroUpdateView& view = w.frame.View();
    QCOMPARE(w.frame.windowTitle(), QString("Norla_K4 Upgrade Tool"));
    const std::pair<int, const char*> expected[] = {
        {IDC_TITLE, "Norla 'Kesto' Android 2.2 Upgrade Tool"},
        {IDC_INTRO1, "This tool will update your 'Kesto' device to Android 2.2"},
        {IDC_INTRO2, "Please back up all your Contacts, Applications and personal"},
        {IDC_INTRO3, "information before starting the upgrade."},
        {IDC_FTM1, "Enable FTM Mode: Power off the Kesto > Power On > Quickly press and hold"},
        {IDC_FTM2, "the Volume Up and Down keys until you see FTM."},
        {IDC_WARNING, "Warning"},
        {IDC_WARNING_TEXT, "Do NOT remove the device during the upgrade process."},
        {IDC_START, "START"},
        {IDC_PORT_LABEL, "Port:"},
        {IDC_VERSION_LABEL, "SW Version:"},
        {IDC_RATIO_CAPTION, "Ratio:"},
        {IDC_RATIO, "0/100"},
        {IDC_NOTE, ""},
        {IDC_PORT, ""},
        {IDC_VERSION, ""},
        {IDC_STATUS, ""},
    };
    for (const auto& [id, text] : expected) QCOMPARE(ControlText(view, id), QString::fromUtf8(text));

    for (int id : {IDC_TITLE, IDC_WARNING, IDC_START}) {
      const QFont font = view.Control(id)->font();
      QCOMPARE(font.pixelSize(), 15);
      QCOMPARE(font.weight(), QFont::Black);
      QVERIFY(font.families().contains("Arial"));
      QVERIFY(font.families().contains("Liberation Sans"));
    }
    QCOMPARE(view.Control(IDC_INTRO1)->font().pixelSize(), 12);
    // Metric-compatible fallback: Liberation Sans when Arial is not installed.
    QVERIFY(QFontInfo(view.Control(IDC_TITLE)->font()).family() == "Arial" ||
            QFontInfo(view.Control(IDC_TITLE)->font()).family() == "Liberation Sans");

    auto* note = qobject_cast<QLabel*>(view.Control(IDC_NOTE));
    QVERIFY(note->alignment() & Qt::AlignRight);
    auto* bar = qobject_cast<QProgressBar*>(view.Control(IDC_PROGRESS));
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    for (int id : {IDC_PORT, IDC_VERSION, IDC_STATUS})
      QVERIFY(qobject_cast<QLineEdit*>(view.Control(id))->isReadOnly());
    QCOMPARE(view.Control(IDC_PORT)->focusPolicy(), Qt::StrongFocus);
    QCOMPARE(view.Control(IDC_STATUS)->focusPolicy(), Qt::StrongFocus);
    QVERIFY(!(view.Control(IDC_VERSION)->focusPolicy() & Qt::TabFocus));

    // START waits for the watcher's ready device.
    QVERIFY(!view.Control(IDC_START)->isEnabled());
    QTest::mouseClick(view.Control(IDC_START), Qt::LeftButton);
    QCOMPARE(w.starts, 0);
    view.DrawStart(true);
    QTest::mouseClick(view.Control(IDC_START), Qt::LeftButton);
    QCOMPARE(w.starts, 1);
  }

  // With the fonts this machine resolves (the package depends on those the form was laid
  // out for), every text fits its control: its widest word across, its wrapped lines down.
  void everyTextFitsItsControlWithTheFontsResolved() {
    Window w;
    CVeltroUpdateView& view = w.frame.View();
    // The widest texts the ratio and the note labels take at run time.
    qobject_cast<QLabel*>(view.Control(IDC_RATIO))->setText("100/100");
    qobject_cast<QLabel*>(view.Control(IDC_NOTE))->setText("KRMW_DL_K4PRENRLV1.0.0B01");
    int checked = 0;
    QStringList misfits;
    for (const ControlSpec& entry : kFormControls) {
      QWidget* control = view.Control(entry.id);
      int flags = Qt::AlignLeft;
      if (auto* label = qobject_cast<QLabel*>(control)) {
        if (entry.kind == ControlKind::Bitmap) continue;
        flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
      } else if (!qobject_cast<QPushButton*>(control)) {
        continue;
      }
      const QString text = ControlText(view, entry.id);
      const QFontMetrics metrics(control->font());
      const QRect needed = metrics.boundingRect(QRect(0, 0, control->width(), 1000), flags, text);
      if (needed.width() > control->width() || needed.height() > control->height()) {
        misfits << QString("%1 \"%2\" in %3: needs %4 x %5 px, has %6 x %7")
                       .arg(entry.id)
                       .arg(text)
                       .arg(QFontInfo(control->font()).family())
                       .arg(needed.width())
                       .arg(needed.height())
                       .arg(control->width())
                       .arg(control->height());
      }
      ++checked;
    }
    QCOMPARE(checked, 14);  // 13 static texts and START
    QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join("; ")));
  }

  void picturesAreDrawnAtTheirSizes() {
    const QPalette palette = QApplication::palette();
    const struct {
      int id;
      QSize size;
      QColor ink;  // some pixel has this colour; invalid: none but greys
    } cases[] = {
        {IDB_FAIL, {50, 16}, QColor(255, 0, 0)},     {IDB_PASS, {50, 16}, QColor(0, 255, 0)},
        {IDB_READY, {50, 16}, QColor(0, 128, 0)},    {IDB_RUNNING, {50, 16}, QColor(255, 255, 0)},
        {IDB_RESET, {49, 16}, QColor(255, 255, 0)},  {IDB_BLANK, {49, 16}, QColor()},
    };
    for (const auto& c : cases) {
      const auto pixmap = LoadStatePicture(c.id, palette);
      QVERIFY2(pixmap.has_value(), qPrintable(QString::number(c.id)));
      QCOMPARE(pixmap->size(), c.size);
      const QImage image = pixmap->toImage();
      bool inked = false;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) inked = inked || image.pixelColor(x, y) == c.ink;
      QCOMPARE(inked, c.ink.isValid());
      // The grey face is the palette's: the corner inside the edge.
      const QColor inside = image.pixelColor(2, 2);
      QCOMPARE(inside, c.id == IDB_RESET ? QColor(255, 0, 0) : palette.color(QPalette::Button));
    }
    QVERIFY(!LoadStatePicture(153, palette).has_value());

    const QImage icon = AppIcon().pixmap(32, 32).toImage();
    QCOMPARE(icon.size(), QSize(32, 32));
    std::set<QRgb> colours;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if (qAlpha(icon.pixel(x, y)) != 0) colours.insert(icon.pixel(x, y));
    QVERIFY(colours.size() > 6);
    QVERIFY(colours.size() <= 16);
  }

  void escEmptiesTheNoteAndCtrlShiftAShowsTheVersion() {
    Window w;
    QVERIFY(QTest::qWaitForWindowActive(&w.frame));
    CVeltroUpdateView& view = w.frame.View();
    auto* note = qobject_cast<QLabel*>(view.Control(IDC_NOTE));
    QWidget* status = view.Control(IDC_STATUS);
    status->setFocus();
    KeyCounter counter;
    status->installEventFilter(&counter);

    QTest::keyClick(status, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(note->text(), QString("KRMW_DL_K4PRENRLV1.0.0B01"));
    QTest::keyClick(status, Qt::Key_A, Qt::ControlModifier);  // Shift missing: nothing
    QTest::keyClick(status, Qt::Key_Escape);
    QCOMPARE(note->text(), QString());
    QVERIFY(w.frame.isVisible());
    // Ctrl+Shift+A goes on to the control; Esc never reaches it.
    QCOMPARE(counter.keys, (std::vector<int>{Qt::Key_A, Qt::Key_A}));
    status->removeEventFilter(&counter);
  }

  void primitivesFromWorkersBlockOnlyTheWorker() {
    Window w;
    CVeltroUpdateView& view = w.frame.View();
    CVeltroUpdateDoc doc;
    UiBridge bridge(view, &view);
    Reporter reporter(doc, bridge);
    auto* bar = qobject_cast<QProgressBar*>(view.Control(IDC_PROGRESS));
    auto* picture = qobject_cast<QLabel*>(view.Control(IDC_PICTURE));

    std::atomic<bool> done{false};
    std::thread worker([&] {
      reporter.SetProgress(40);
      reporter.SetProgress(150);
      reporter.SetStatusText("Downloading system.img...");
      doc.m_nPort = 101;
      reporter.ShowPortName();
      reporter.EnableStart(true);
      reporter.ShowStatePicture(IDB_RESET);
      done = true;
    });
    QVERIFY(WaitUntil([&] { return done.load(); }));
    worker.join();
    // The worker's updates are queued to the UI thread: drawn once it serves them.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(bar->value(), 100);
    QCOMPARE(ControlText(view, IDC_RATIO), QString("100/100"));
    QCOMPARE(ControlText(view, IDC_STATUS), QString("Downloading system.img..."));
    QCOMPARE(ControlText(view, IDC_PORT), QString("COM101"));
    QVERIFY(view.Control(IDC_START)->isEnabled());
    QCOMPARE(picture->size(), QSize(49, 16));

    // A missing picture: the box is modal to the window, the worker waits for it and the
    // UI thread keeps serving events meanwhile.
    SeenBox seen;
    std::atomic<bool> answered{false};
    done = false;
    int uiTicks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++uiTicks; });
    ticker.start(1);
    SeenBox question;
    AnswerNextBox(QMessageBox::Ok, [&](const SeenBox& box) {
      seen = box;
      answered = !done.load();
      AnswerNextBox(QMessageBox::No, [&](const SeenBox& next) { question = next; });
    });
    bool yes = true;
    worker = std::thread([&] {
      reporter.ShowStatePicture(4242);
      yes = reporter.AskYesNo("Question?");
      done = true;
    });
    QVERIFY(WaitUntil([&] { return answered.load(); }));
    QCOMPARE(seen.text, QString("Cannot load a bitmap"));
    QCOMPARE(seen.caption, QString("Norla_K4 Upgrade Tool"));
    QCOMPARE(seen.icon, QMessageBox::Information);
    QCOMPARE(seen.parent, &w.frame);
    QVERIFY(seen.modal);
    QVERIFY(uiTicks > 0);
    QCOMPARE(picture->size(), QSize(49, 16));  // the old picture stays

    QVERIFY(WaitUntil([&] { return done.load(); }));
    worker.join();
    QVERIFY(!yes);
    QCOMPARE(question.text, QString("Question?"));
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);

    // On the UI thread itself a primitive acts at once.
    reporter.ShowStatePicture(IDB_PASS);
    QCOMPARE(picture->size(), QSize(50, 16));
    reporter.FinishSession("done", FinishPassed);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(ControlText(view, IDC_RATIO), QString("100/100"));
  }

  // The label question: a line box modal to the window, the line focused and Enter its OK;
  // the worker gets the line trimmed, and nothing for Cancel or once the view has gone.
  void theLabelQuestionTakesATypedLineOnTheForm() {
    Window w;
    CVeltroUpdateDoc doc;
    UiBridge bridge(w.frame.View(), &w.frame.View());
    Reporter reporter(doc, bridge);
    struct Case {
      const char* typed;
      bool ok;  // OK by Enter, or Cancel
      std::optional<std::string> expected;
    };
    for (const Case& c : {Case{" 356938035643809 ", true, "356938035643809"}, Case{"", true, ""},
                          Case{"356938035643809", false, std::nullopt}}) {
      std::atomic<bool> done{false};
      std::optional<std::string> line = "unset";
      std::thread worker([&] {
        line = reporter.AskTyped("Type or scan the IMEI printed on its label:");
        done = true;
      });
      QInputDialog* box = nullptr;
      QVERIFY(WaitUntil([&] { return (box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())); }));
      QCOMPARE(box->labelText(), QString("Type or scan the IMEI printed on its label:"));
      QCOMPARE(box->windowTitle(), QString("Norla_K4 Upgrade Tool"));
      QCOMPARE(box->parentWidget(), &w.frame);
      QCOMPARE(box->windowModality(), Qt::WindowModal);
      auto* edit = box->findChild<QLineEdit*>();
      QVERIFY(edit != nullptr);
      QVERIFY(edit->hasFocus());
      QTest::keyClicks(edit, c.typed);
      if (c.ok) {
        QTest::keyClick(edit, Qt::Key_Return);
      } else {
        box->reject();
      }
      QVERIFY(WaitUntil([&] { return done.load(); }));
      worker.join();
      QCOMPARE(line, c.expected);
    }
    bridge.Detach();
    std::optional<std::string> late = "unset";
    std::thread worker([&] { late = reporter.AskTyped("Type or scan the IMEI printed on its label:"); });
    worker.join();
    QVERIFY(!late.has_value());
  }

  // The bridge alone, over a face that records and an asker that leaves its boxes open.
  void bridgeDrawsInTheOrderMadeAndFreesItsWorkersWhenDetached() {
    struct Face : TabletFace {
      QStringList drawn;
      void DrawStatus(const QString& text) override { drawn << text; }
      void DrawBar(int) override {}
      void DrawRatio(const QString&) override {}
      void DrawPicture(int) override {}
      void DrawPort(const QString&, const QString&) override {}
      void DrawVersion(const QString&) override {}
      void DrawStart(bool) override {}
      void DrawEnded(const Outcome& outcome) override { drawn << "ended " + QString::fromStdString(outcome.imei); }
    } face;
    struct Asker : BoxAsker {
      std::vector<std::function<void(bool)>> open;
      void Ask(const BoxRequest&, std::function<void(bool)> answered) override { open.push_back(std::move(answered)); }
      bool AskNow(const BoxRequest&) override { return true; }
    } asker;
    UiBridge bridge(asker, &face);

    // A worker's lines wait in the queue; a line of the UI thread's own comes after them.
    std::thread worker([&] {
      bridge.SetStatusLine("1");
      bridge.SetStatusLine("2");
    });
    worker.join();
    QVERIFY(face.drawn.isEmpty());
    bridge.SetStatusLine("3");
    QCOMPARE(face.drawn, (QStringList{"1", "2", "3"}));

    // A session's ending, with its outcome, is drawn by the time the worker goes on (the
    // UI thread has nothing else to draw meanwhile, so the worker may look).
    std::atomic<bool> ended{false};
    bool drawnAtEnd = false;
    worker = std::thread([&] {
      bridge.SetStatusLine("4");
      Outcome outcome;
      outcome.imei = "356938035643809";
      bridge.Ended(outcome);
      drawnAtEnd = face.drawn.endsWith("ended 356938035643809");
      ended = true;
    });
    QVERIFY(WaitUntil([&] { return ended.load(); }));
    worker.join();
    QVERIFY(drawnAtEnd);
    QCOMPARE(face.drawn, (QStringList{"1", "2", "3", "4", "ended 356938035643809"}));

    // A worker waiting for its box is answered No when the view goes; nothing reaches
    // the view after that, and a late answer harms nothing.
    std::atomic<int> answer{-1};
    worker = std::thread([&] { answer = bridge.AskQuestion("Question?", "Caption") ? 1 : 0; });
    QVERIFY(WaitUntil([&] { return asker.open.size() == 1; }));
    bridge.Detach();
    QVERIFY(WaitUntil([&] { return answer.load() >= 0; }));
    worker.join();
    QCOMPARE(answer.load(), 0);
    asker.open.front()(true);
    bridge.SetStatusLine("5");
    QVERIFY(!bridge.AskQuestion("Question?", "Caption"));
    QCOMPARE(face.drawn.last(), QString("ended 356938035643809"));
  }

  void closingAsksOnlyWhileBusyAndKeepsFilesOnNo() {
    const std::string folder = GetWorkFolder();
    QVERIFY(!folder.empty());
    const std::string released = JoinPath(folder, "system.img");
    const std::string backup = JoinPath(folder, "NvBackUp.nvm");
    auto make = [](const std::string& path) { std::ofstream(path) << "bytes"; };
    auto exists = [](const std::string& path) { return PathExists(path); };

    // The frame decides the close and calls the closing hook; the application's hook
    // deletes the released files (its test checks that).
    {  // Not busy: no question, the hook runs once.
      make(released);
      make(backup);
      Window w;
      bool asked = false;
      QTimer* answer = AnswerNextBox(QMessageBox::Yes, [&](const SeenBox&) { asked = true; });
      QVERIFY(w.frame.close());
      QTest::qWait(50);
      QVERIFY(!asked);
      QCOMPARE(w.closings, 1);
      QVERIFY(exists(backup));
      delete answer;
    }
    {  // Busy: No keeps the window and every file; Yes closes.
      make(released);
      Window w;
      w.busy = true;
      SeenBox seen;
      AnswerNextBox(QMessageBox::No, [&](const SeenBox& box) { seen = box; });
      QVERIFY(!w.frame.close());
      QCOMPARE(seen.text, QString("Still running.Are you sure to exit?"));
      QCOMPARE(seen.caption, QString("Norla_K4 Upgrade Tool"));
      QCOMPARE(seen.icon, QMessageBox::Question);
      QVERIFY(w.frame.isVisible());
      QVERIFY(exists(released));
      QCOMPARE(w.closings, 0);

      AnswerNextBox(QMessageBox::Yes);
      QVERIFY(w.frame.close());
      QCOMPARE(w.closings, 1);
      QVERIFY(exists(backup));
    }
  }
};

K4_GUI_TEST_MAIN(FormTest)
#include "test_app_form.moc"
