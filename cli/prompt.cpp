#include "cli/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/ascii.h"

namespace k4::cli {

namespace {

constexpr char kClearLine[] = "\r\033[K";

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

void Prompt::Disable() {
  m_gone = true;
  m_open = false;
}

void Prompt::Open(const std::string& text, bool typed) {
  m_text = text;
  m_typedQuestion = typed;
  m_typed.clear();
  m_open = true;
  m_hidden = false;
  std::fflush(stdout);
  std::fputs(Shown().c_str(), stderr);
  std::fflush(stderr);
}

std::optional<bool> Prompt::OnInput() {
  if (!m_open) return std::nullopt;
  // One read per call: the caller saw input, and a second read could block the loop.
  char buffer[256];
  ssize_t n = 0;
  do {
    n = ::read(m_fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return std::nullopt;
  if (n > 0) {
    const std::string_view got(buffer, static_cast<size_t>(n));
    const size_t end = got.find('\n');
    m_typed += got.substr(0, end);
    if (end == std::string_view::npos) return std::nullopt;
  }
  // A line, or the end of input (or a read error: a terminal that is gone).
  m_line = Trim(m_typed);
  m_open = false;
  m_typed.clear();
  if (n <= 0) std::fputc('\n', stderr);
  std::fflush(stderr);
  // A typed line, even an empty one (a stray Enter), is an answer; the end of input is not.
  if (m_typedQuestion) return n > 0;
  const std::string word = AsciiUpper(m_line);
  return word == "Y" || word == "YES";
}

void Prompt::Close() {
  if (!m_open) return;
  m_open = false;
  if (!m_hidden) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void Prompt::Hide() {
  if (!m_open || m_hidden) return;
  std::fputs(kClearLine, stderr);
  std::fflush(stderr);
  m_hidden = true;
}

void Prompt::Show() {
  if (!m_open || !m_hidden) return;
  std::fflush(stdout);
  std::fputs(Shown().c_str(), stderr);
  std::fflush(stderr);
  m_hidden = false;
}

}  // namespace k4::cli
