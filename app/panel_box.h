// A message box or question inside a widget (a station panel, the station window's bar),
// not a window of its own: it blocks nothing else, and the UI thread never runs a nested
// event loop for it. Boxes asked while one is open wait in turn, in the order asked. A
// worker reaches it through a UiBridge, which waits for the answer.
#pragma once

#include <QFrame>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/tablet_bridge.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace k4::app {

class PanelBox : public QFrame, public BoxAsker {
  Q_OBJECT

 public:
  explicit PanelBox(QWidget* parent);
  ~PanelBox() override;

  // ---- UI thread ----
  // Shows the box (after those already waiting).
  void Ask(const BoxRequest& box, std::function<void(bool)> answered) override;
  // A message shows without waiting; a question, which nothing could answer meanwhile,
  // is No.
  bool AskNow(const BoxRequest& box) override;
  // A box with a line to type (Enter is OK), in the same turn as the others: `answered`
  // gets the line for OK, nothing for Cancel.
  void AskTyped(const BoxRequest& box, std::function<void(std::optional<QString>)> answered);
  bool IsOpen() const { return m_current != nullptr; }
  QString Text() const;
  // Answers the open box as its buttons do (for keys and tests); OK takes the typed line.
  void Answer(bool yes);
  // Every open and waiting box goes unanswered, and later ones are No at once: the widget
  // is going away.
  void CloseForGood();

 signals:
  void Opened();

 private:
  struct Request {
    BoxRequest box;
    std::function<void(bool)> answered;
    std::function<void(std::optional<QString>)> typed;  // a Typed box's
  };
  void ShowNext();

  bool m_closed = false;
  std::deque<std::unique_ptr<Request>> m_waiting;
  std::unique_ptr<Request> m_current;
  QLabel* m_caption;
  QLabel* m_text;
  QLineEdit* m_line;
  QPushButton* m_yes;
  QPushButton* m_no;
};

}  // namespace k4::app
