// Runs another program from a command-line text and waits until it ends.
//
// The line is "[cd FOLDER ;] PROGRAM [ARGUMENTS...]" over tokens that are a run in double
// quotes (blanks and ";" kept inside), a run up to the next blank, tab or ";", or a lone
// ";". The arguments are joined with single blanks and handed to the child split at
// blanks, as the child of a single command-line text would split them.
//
// The program is found as a desktop shell would: a symbolic link stands for its target
// (a target holding "%NAME%" is expanded from the environment); a file with the execute
// bit is its own program; any other file is opened with the desktop's default
// application for its type. A name without "/" is looked for in the working folder, when
// one is given, then along PATH. The child runs with posix_spawn in the working folder
// and the caller's environment and is waited for without a time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace k4 {

class Reporter;

// Starts `path` with `argv` in `folder` (the caller's own when empty) and the caller's
// environment, with no signal blocked or ignored; `keepOpen` (when not -1) stays open in
// the child. 0 and the child's id in `pid`, or the errno of the failed start.
int StartChild(const std::string& path, const std::vector<std::string>& argv,
               const std::string& folder, int keepOpen, pid_t& pid);

class CProcessMgr {
 public:
  // Token kinds of NextToken.
  static constexpr int kTokenCd = 0;
  static constexpr int kTokenWord = 1;
  static constexpr int kTokenSeparator = 2;
  static constexpr int kTokenEnd = 3;

  // Failures are shown through `reporter` (none: on standard error).
  explicit CProcessMgr(Reporter* reporter = nullptr);
  virtual ~CProcessMgr() = default;
  CProcessMgr(const CProcessMgr&) = delete;
  CProcessMgr& operator=(const CProcessMgr&) = delete;

  // The child's exit code (128 + the signal for a child killed by one), or 0 when the
  // line has no program or the program could not be found or started.
  uint32_t Execute(std::string_view commandLine);

  // Splits the line; true when a program was found and the grammar was kept.
  bool ParseCommandLine(std::string_view commandLine, std::string& folder, std::string& program,
                        std::string& arguments);

  // The next token of the line being parsed, and its kind.
  int NextToken(std::string& token);

  // Runs `program` with `arguments` in `folder` (the caller's own when empty).
  uint32_t Run(const std::string& folder, const std::string& program, const std::string& arguments);

  // True when `path` is a symbolic link whose target could be read; `target` is then the
  // target (made absolute against the link's folder), environment-expanded when it holds
  // a "%".
  bool ResolveShortcut(const std::string& path, std::string& target);

  // The system's text for an errno value; false when the system has none.
  bool GetSystemErrorText(int code, std::string& text);

  // Shows "text\nexplanation" in an error box and waits for the operator.
  virtual void ReportError(int code, const std::string& text);

 protected:
  std::string m_strDelimiters;
  const char* m_pCommandLine;  // valid only during ParseCommandLine
  int32_t m_nPos;
  int32_t m_nLength;

 private:
  Reporter* m_pReporter;
};

}  // namespace k4
