/*
 * Carries calls from worker threads to a face and a box asker on the UI thread. Draw posts a
 * closure and returns; WaitFor posts one and blocks the worker on a Waiter until the UI side gives
 * an answer. Both post under m_mutex, the lock under which Detach sets m_detached and takes the
 * waiters, so a worker either sees the flag or is released. Calls made on the UI thread run
 * directly, after the posted ones.
 */
#include "app/tablet_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "app/pictures.h"
#include "app/texts.h"

namespace k4::app {

// The first answer wins: Detach's empty one and the box's own may both arrive, and the second must
// not change what the worker reads.
void UiBridge::Waiter::Give(Answer given) {
  std::lock_guard lock(mutex);
  if (done) return;
  done = true;
  answer = std::move(given);
  cv.notify_all();
}

UiBridge::UiBridge(BoxAsker& asker, TabletFace* face, QObject* parent)
    : QObject(parent), m_asker(asker), m_face(face) {}

UiBridge::~UiBridge() { Detach(); }

bool UiBridge::OnUiThread() const { return QThread::currentThread() == thread(); }

void UiBridge::CatchUp() {
  // What workers queued before comes first: a call made on the UI thread is the latest.
  QCoreApplication::sendPostedEvents(this);
}

void UiBridge::Detach() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_mutex);
    m_detached = true;
    waiters.swap(m_waiters);
  }
  // The empty answer has yes false, so blocked workers read No; an expired waiter has nobody left
  // to wake.
  for (const auto& weak : waiters) {
    if (auto waiter = weak.lock()) waiter->Give({});
  }
}

void UiBridge::Draw(std::function<void(TabletFace&)> draw) {
  if (m_face == nullptr) return;
  if (OnUiThread()) {
    CatchUp();
    if (!m_detached) draw(*m_face);
    return;
  }
  std::lock_guard lock(m_mutex);
  if (m_detached) return;
  // Under the lock: Detach, and so the bridge's end, cannot come meanwhile; queued
  // calls still waiting when the bridge goes are dropped with it.
  QMetaObject::invokeMethod(
      this,
      [this, draw = std::move(draw)] {
        // Checked again on delivery, as Detach may have come after the call was posted.
        if (!m_detached) draw(*m_face);
      },
      Qt::QueuedConnection);
}

UiBridge::Answer UiBridge::WaitFor(std::function<void(std::function<void(Answer)>)> open) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m_mutex);
    if (m_detached) return {};
    // Drops the entries of finished waits, which would otherwise pile up until Detach.
    std::erase_if(m_waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    m_waiters.push_back(waiter);
    QMetaObject::invokeMethod(
        this,
        [this, open = std::move(open), waiter] {
          // No answer is given here: Detach has taken this waiter from the list and gives it the
          // empty one.
          if (m_detached) return;
          open([waiter](Answer answer) { waiter->Give(std::move(answer)); });
        },
        Qt::QueuedConnection);
  }
  std::unique_lock lock(waiter->mutex);
  // Waits with m_mutex released, so that Detach and other workers can go on; the predicate covers
  // an answer given before the wait starts.
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->answer;
}

bool UiBridge::Box(BoxRequest box) {
  if (m_detached) return false;
  if (OnUiThread()) {
    CatchUp();
    // Waiting here would block the very thread that has to deliver the answer, so the asker
    // answers within the call.
    return m_asker.AskNow(box);
  }
  return WaitFor([this, box = std::move(box)](std::function<void(Answer)> answered) {
           m_asker.Ask(box, [answered = std::move(answered)](bool yes) { answered({yes, {}}); });
         })
      .yes;
}

void UiBridge::Ended(const Outcome& outcome) {
  Draw([outcome](TabletFace& face) { face.DrawEnded(outcome); });
  // Posted to the same object after the drawing, so its answer tells that the drawing has run. On
  // the UI thread Draw has already finished.
  if (!OnUiThread()) WaitFor([](const std::function<void(Answer)>& drawn) { drawn({true, {}}); });
}

void UiBridge::Call() {
  Draw([](TabletFace& face) { face.DrawCall(); });
}

void UiBridge::Imei(const std::string& imei) {
  Draw([text = Qs(imei)](TabletFace& face) { face.DrawImei(text); });
}

// ---- ViewPrimitives ----

void UiBridge::SetStatusLine(const std::string& text) {
  Draw([text = Qs(text)](TabletFace& face) { face.DrawStatus(text); });
}

int UiBridge::GetBarPosition() { return m_bar; }

void UiBridge::SetBarPosition(int position) {
  // Stored before the drawing is queued: a worker that sets 40 and reads back at once gets 40,
  // drawn or not.
  m_bar = position;
  Draw([position](TabletFace& face) { face.DrawBar(position); });
}

void UiBridge::SetRatioLabel(const std::string& text) {
  Draw([text = Qs(text)](TabletFace& face) { face.DrawRatio(text); });
}

bool UiBridge::ShowPicture(int pictureId) {
  if (!HasStatePicture(pictureId)) return false;
  Draw([pictureId](TabletFace& face) { face.DrawPicture(pictureId); });
  return true;
}

void UiBridge::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  Box({BoxKind::Message, text, caption, icon});
}

bool UiBridge::AskQuestion(const std::string& text, const std::string& caption) {
  return Box({BoxKind::Question, text, caption, MessageIcon::Question});
}

bool UiBridge::AskQuestionDefaultNo(const std::string& text, const std::string& caption) {
  return Box({BoxKind::QuestionDefaultNo, text, caption, MessageIcon::Question});
}

std::optional<std::string> UiBridge::AskTypedAnswer(const std::string& text, const std::string& caption) {
  // The UI thread could not wait for a line typed later: nothing (the engine asks from workers).
  if (m_face == nullptr || m_detached || OnUiThread()) return std::nullopt;
  const Answer answer =
      WaitFor([this, box = BoxRequest{BoxKind::Typed, text, caption, MessageIcon::Question}](
                  std::function<void(Answer)> answered) {
        m_face->AskTyped(box, [answered = std::move(answered)](const std::optional<QString>& line) {
          answered(line ? Answer{true, line->trimmed().toStdString()} : Answer{});
        });
      });
  if (!answer.yes) return std::nullopt;
  // OK on blanks alone returns an empty string, which differs from the nullopt of Cancel.
  return answer.line;
}

void UiBridge::SetPortBox(const std::string& text, const std::string& tooltip) {
  Draw([text = Qs(text), tooltip = Qs(tooltip)](TabletFace& face) { face.DrawPort(text, tooltip); });
}

void UiBridge::SetVersionBox(const std::string& text) {
  Draw([text = Qs(text)](TabletFace& face) { face.DrawVersion(text); });
}

void UiBridge::EnableStart(bool enable) {
  Draw([enable](TabletFace& face) { face.DrawStart(enable); });
}

void UiBridge::EnableStartIf(const std::function<bool()>& allowed) {
  // Asked when START would change, on the UI thread (a press there may have come first).
  Draw([allowed](TabletFace& face) {
    // A false leaves START as it is; it does not switch it off.
    if (allowed()) face.DrawStart(true);
  });
}

}  // namespace k4::app
