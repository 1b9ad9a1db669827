// A yes/no question on the terminal of k4-upgrade-cli (default No), or one answered with
// a typed line. It is read without
// blocking: the main loop hands it the terminal's input when there is some, so that a
// question may stay open while the session goes on and its status lines are printed
// above it.
#pragma once

#include <optional>
#include <string>

namespace k4::cli {

class Prompt {
 public:
  // `fd`: the terminal the answer is read from, or -1 for none.
  explicit Prompt(int fd) : m_fd(fd) {}

  int Fd() const { return m_fd; }
  bool Usable() const { return m_fd >= 0 && !m_gone; }
  // The terminal is gone (SIGHUP): no question can be answered any more.
  void Disable();

  // Prints "`text` [y/N] " on stderr; with `typed`, "`text` " for a typed line.
  void Open(const std::string& text, bool typed = false);
  bool IsOpen() const { return m_open; }
  // Reads what is there; Yes or No once a line (or the end of input) is complete. A
  // typed question's Yes is a whole line, which Line() then holds.
  std::optional<bool> OnInput();
  // The last line answered, without blanks around it.
  const std::string& Line() const { return m_line; }
  // Ends the question's line, unanswered (a second Ctrl+C, the session's end).
  void Close();

  // Around other output while the question is open: take its line away, then put it back.
  void Hide();
  void Show();

 private:
  int m_fd;
  bool m_gone = false;
  bool m_open = false;
  bool m_hidden = false;
  std::string Shown() const { return m_text + (m_typedQuestion ? " " : " [y/N] ") + m_typed; }
  std::string m_text;
  std::string m_typed;
  bool m_typedQuestion = false;
  std::string m_line;
};

}  // namespace k4::cli
