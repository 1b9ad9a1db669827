// UiBridge: the one way from a tablet's engine to its view in the window. The engine's
// workers call the view primitives; the bridge turns each into a call queued to the UI
// thread, in the order made, and only there are widgets touched. A drawing is not
// waited for: the bridge keeps the bar's position itself, and tells a picture the
// program lacks without asking the UI. A worker waits only for its own box's answer and
// for its session's ending to be drawn, while the UI thread goes on (it never waits for
// a worker, and opens no nested loop for a worker's box).
//
// The one-tablet form and each station panel draw through a bridge of their own; the
// station window's notices (the driver question) use one that only asks.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/reporting.h"
#include "engine/outcome.h"

namespace k4::app {

enum class BoxKind { Message, Question, QuestionDefaultNo, Typed };

// A message or question as a box shows it.
struct BoxRequest {
  BoxKind kind;
  std::string text;
  std::string caption;
  MessageIcon icon;
};

// Opens boxes, on the UI thread only.
class BoxAsker {
 public:
  virtual ~BoxAsker() = default;
  // Shows the box and returns; `answered` gets true for OK or Yes, false for No or when
  // the box goes away unanswered.
  virtual void Ask(const BoxRequest& box, std::function<void(bool)> answered) = 0;
  // A box asked by the UI thread itself, which cannot wait for a later answer.
  virtual bool AskNow(const BoxRequest& box) = 0;
};

// What a view draws of a tablet, on the UI thread only.
class TabletFace {
 public:
  virtual ~TabletFace() = default;
  virtual void DrawStatus(const QString& text) = 0;
  virtual void DrawBar(int position) = 0;
  virtual void DrawRatio(const QString& text) = 0;
  // A picture that the program has (see HasStatePicture).
  virtual void DrawPicture(int pictureId) = 0;
  virtual void DrawPort(const QString& text, const QString& tooltip) = 0;
  virtual void DrawVersion(const QString& text) = 0;
  virtual void DrawStart(bool enabled) = 0;
  // A session's ending with its outcome, and the manual-reset call while its tones play;
  // a view that keeps no ending and names no slot draws nothing of them.
  virtual void DrawEnded(const Outcome&) {}
  virtual void DrawCall() {}
  // The IMEI read from the tablet of the run under way (a station's panel names it).
  virtual void DrawImei(const QString&) {}
  // A box with a line the operator types (a barcode scanner types it and Enter), shown
  // and returning at once: `answered` gets the line for OK, nothing for Cancel or when the
  // box goes away. A view without a text field answers nothing.
  virtual void AskTyped(const BoxRequest& box, std::function<void(std::optional<QString>)> answered) {
    (void)box;
    answered(std::nullopt);
  }
};

class UiBridge final : public QObject, public ViewPrimitives {
 public:
  // `asker` opens the boxes and `face` draws (none: a bridge that only asks); both live
  // on the thread that makes the bridge, the UI thread, as long as the bridge does.
  UiBridge(BoxAsker& asker, TabletFace* face, QObject* parent = nullptr);
  ~UiBridge() override;

  // From now on nothing reaches the view and every box answers No, now and later (the
  // view is going away). Any thread.
  void Detach();

  // ---- workers ----
  // The session has ended with `outcome`: returns once its ending is drawn, so that
  // whoever hears of the ending next finds it on the view.
  void Ended(const Outcome& outcome);
  // The manual-reset call sounds: queued, not waited for.
  void Call();
  // The run has read its tablet's IMEI: queued, not waited for.
  void Imei(const std::string& imei);

  // ---- ViewPrimitives ----
  void SetStatusLine(const std::string& text) override;
  int GetBarPosition() override;
  void SetBarPosition(int position) override;
  void SetRatioLabel(const std::string& text) override;
  bool ShowPicture(int pictureId) override;
  void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) override;
  bool AskQuestion(const std::string& text, const std::string& caption) override;
  bool AskQuestionDefaultNo(const std::string& text, const std::string& caption) override;
  // Asked on the face; the line trimmed (a scanner may add blanks).
  std::optional<std::string> AskTypedAnswer(const std::string& text, const std::string& caption) override;
  void SetPortBox(const std::string& text, const std::string& tooltip) override;
  void SetVersionBox(const std::string& text) override;
  void EnableStart(bool enable) override;
  void EnableStartIf(const std::function<bool()>& allowed) override;

 private:
  // Runs `draw` with the face on the UI thread, after what was queued before.
  void Draw(std::function<void(TabletFace&)> draw);
  // A box's answer: Yes or OK, with the line typed in a Typed box.
  struct Answer {
    bool yes = false;
    std::string line;
  };
  // Queues `open` to the UI thread and waits for the answer it is handed to give.
  Answer WaitFor(std::function<void(std::function<void(Answer)>)> open);
  bool Box(BoxRequest box);
  bool OnUiThread() const;
  // On the UI thread: draws what is queued, before a call made there.
  void CatchUp();

  // A worker's wait for its answer; shared, so that a late answer finds it.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Answer answer;
    void Give(Answer given);
  };

  BoxAsker& m_asker;
  TabletFace* const m_face;
  std::atomic<int> m_bar{0};  // the position last drawn (the reporter reads it back)
  // Held while a call is queued, so that Detach and the queue never cross.
  std::mutex m_mutex;
  std::atomic<bool> m_detached{false};
  std::vector<std::weak_ptr<Waiter>> m_waiters;  // released by Detach
};

}  // namespace k4::app
