// A message box or question inside a widget (a station panel, the station window's bar),
// not a window of its own: it blocks nothing else. A worker thread that asks waits on
// its own answer; the UI thread never runs a nested event loop for it. Boxes asked while
// one is open wait in turn, in the order asked.
#pragma once

#include <QFrame>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/reporting.h"

class QLabel;
class QPushButton;

namespace k4::app {

class PanelBox : public QFrame {
  Q_OBJECT

 public:
  enum class Kind { Message, Question, QuestionDefaultNo };

  explicit PanelBox(QWidget* parent);
  ~PanelBox() override;

  // ---- UI thread ----
  // Shows the box (after those already waiting); `answered` gets true for OK or Yes.
  void Ask(Kind kind, const std::string& text, const std::string& caption, MessageIcon icon,
           std::function<void(bool)> answered);
  bool IsOpen() const { return m_current != nullptr; }
  QString Text() const;
  // Answers the open box as its buttons do (for keys and tests).
  void Answer(bool yes);

  // ---- any thread other than the UI thread ----
  // Shows the box and waits for its answer; false once the box is closed for good.
  bool AskAndWait(Kind kind, const std::string& text, const std::string& caption, MessageIcon icon);

  // Every open and waiting box is answered No (OK), now and later: the widget is going away.
  void CloseForGood();

 signals:
  void Opened();

 private:
  struct Request {
    Kind kind;
    std::string text;
    std::string caption;
    MessageIcon icon;
    std::function<void(bool)> answered;
  };
  void ShowNext();

  // A worker's wait for its answer; shared so that it outlives the widget.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool yes = false;
  };
  struct Shared {
    std::mutex mutex;
    bool closed = false;
    std::vector<std::weak_ptr<Waiter>> waiters;  // released by CloseForGood
  };
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
  std::deque<std::unique_ptr<Request>> m_waiting;
  std::unique_ptr<Request> m_current;
  QLabel* m_caption;
  QLabel* m_text;
  QPushButton* m_yes;
  QPushButton* m_no;
};

}  // namespace k4::app
