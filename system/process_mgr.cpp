#include "system/process_mgr.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "context/reporting.h"
#include "package/paths.h"

extern char** environ;

#if defined(__SANITIZE_THREAD__)
// GLib synchronises its worker thread with its own futex-based locks, which
// ThreadSanitizer cannot see in the uninstrumented library: what the desktop library
// does inside itself is not ours to report.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n";
}
#endif

namespace k4 {
namespace {

bool IsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string MakeAbsolute(const std::string& path) {
  if (IsAbsolute(path)) return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return JoinPath(cwd, path);
}

// Where `program` is: a path as given (against `folder` when relative), or for a bare name
// the first match in `folder` (when given), then along PATH. Empty when there is none.
std::string LocateProgram(const std::string& folder, const std::string& program) {
  struct stat st {};
  if (program.find('/') != std::string::npos) {
    return IsAbsolute(program) || folder.empty() ? program : JoinPath(folder, program);
  }
  if (!folder.empty()) {
    const std::string candidate = JoinPath(folder, program);
    if (lstat(candidate.c_str(), &st) == 0) return candidate;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // an empty entry would mean the current folder
    const std::string candidate = JoinPath(dir, program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// "%NAME%" replaced by the variable's value; an unset name and a lone "%" stay as written,
// as the Windows shell expands a shortcut's target.
std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('%', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out.append(value);
      pos = close + 1;
    } else {
      out.append(text.substr(open, close - open + 1));
      pos = close + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

struct GFree {
  void operator()(char* p) const { g_free(p); }
  void operator()(char** p) const { g_strfreev(p); }
  void operator()(GAppInfo* p) const { g_object_unref(p); }
};

// The command of the desktop's default application for `file`'s type, with the file in
// the place of its field code; empty when no application is set for the type.
std::vector<std::string> DefaultApplicationFor(const std::string& file) {
  std::vector<uint8_t> head(4096);
  ssize_t n = -1;
  if (const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    n = read(fd, head.data(), head.size());
    close(fd);
  }
  std::unique_ptr<char, GFree> type(
      g_content_type_guess(file.c_str(), n > 0 ? head.data() : nullptr, n > 0 ? n : 0, nullptr));
  if (!type) return {};
  std::unique_ptr<GAppInfo, GFree> app(g_app_info_get_default_for_type(type.get(), FALSE));
  if (!app || !G_IS_DESKTOP_APP_INFO(app.get())) return {};
  std::unique_ptr<char, GFree> exec(
      g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(app.get()), "Exec"));
  int argc = 0;
  char** raw = nullptr;
  if (!exec || !g_shell_parse_argv(exec.get(), &argc, &raw, nullptr)) return {};
  std::unique_ptr<char*, GFree> words(raw);

  std::vector<std::string> argv;
  bool fileGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = words.get()[i];
    std::string out;
    bool dropped = false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (word[k] != '%' || k + 1 == word.size()) {
        out += word[k];
        continue;
      }
      const char code = word[++k];
      if (code == '%') {
        out += '%';
      } else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
        out += file;
        fileGiven = true;
      } else {
        dropped = true;  // icon, name, location and the deprecated codes
      }
    }
    if (!(dropped && out.empty())) argv.push_back(std::move(out));
  }
  if (!argv.empty() && !fileGiven) argv.push_back(file);
  return argv;
}

// The arguments text split at blanks and tabs.
void AppendWords(std::vector<std::string>& argv, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = text.find_first_not_of(" \t", pos);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t", begin), text.size());
    argv.emplace_back(text.substr(begin, end - begin));
    pos = end;
  }
}

// Starts argv in `folder` and waits for it; the exit code, or the errno of a failed start
// in `error`.
uint32_t SpawnAndWait(const std::string& path, const std::vector<std::string>& argv,
                      const std::string& folder, int& error) {
  pid_t pid = -1;
  error = StartChild(path, argv, folder, -1, pid);
  if (error != 0) return 0;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      return 0;
    }
  }
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

}  // namespace

int StartChild(const std::string& path, const std::vector<std::string>& argv,
               const std::string& folder, int keepOpen, pid_t& pid) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Dup'ed onto itself, the descriptor loses its close-on-exec flag in the child only.
  if (keepOpen >= 0) posix_spawn_file_actions_adddup2(&actions, keepOpen, keepOpen);
  // The child starts as a program started from a shell would: no signal blocked or
  // ignored because this process blocks or ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int error = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

CProcessMgr::CProcessMgr(Reporter* reporter)
    : m_strDelimiters(" \t"), m_pCommandLine(nullptr), m_nPos(0), m_nLength(0),
      m_pReporter(reporter) {}

uint32_t CProcessMgr::Execute(std::string_view commandLine) {
  std::string folder;
  std::string program;
  std::string arguments;
  if (!ParseCommandLine(commandLine, folder, program, arguments)) return 0;
  return Run(folder, program, arguments);
}

int CProcessMgr::NextToken(std::string& token) {
  token.clear();
  const auto isDelimiter = [this](char c) { return m_strDelimiters.find(c) != std::string::npos; };
  while (m_nPos < m_nLength && isDelimiter(m_pCommandLine[m_nPos])) ++m_nPos;
  if (m_nPos >= m_nLength) return kTokenEnd;

  if (m_pCommandLine[m_nPos] == '"') {
    ++m_nPos;
    while (m_nPos < m_nLength && m_pCommandLine[m_nPos] != '"') token += m_pCommandLine[m_nPos++];
    ++m_nPos;  // past the closing quote
  } else {
    while (m_nPos < m_nLength) {
      const char c = m_pCommandLine[m_nPos];
      if (isDelimiter(c) || (c == ';' && !token.empty())) break;
      token += c;
      ++m_nPos;
      if (c == ';') break;
    }
  }
  if (EqualsIgnoreAsciiCase(token, "cd")) return kTokenCd;
  if (token == ";") return kTokenSeparator;
  return kTokenWord;
}

bool CProcessMgr::ParseCommandLine(std::string_view commandLine, std::string& folder,
                                   std::string& program, std::string& arguments) {
  folder.clear();
  program.clear();
  arguments.clear();
  m_pCommandLine = commandLine.data();
  m_nPos = 0;
  // A line beyond the index range is not a command line.
  if (commandLine.size() > static_cast<size_t>(INT32_MAX - 1)) return false;
  m_nLength = static_cast<int32_t>(commandLine.size());

  bool found = false;
  bool anyArgument = false;
  int previous = kTokenEnd;
  std::string token;
  bool result = false;
  for (;;) {
    int kind = NextToken(token);
    if (kind == kTokenWord && previous == kTokenCd) {
      if (found) break;
      folder = token;
      std::string separator;
      if (NextToken(separator) != kTokenSeparator) break;
      kind = kTokenSeparator;
    } else if (kind == kTokenWord) {
      if (!found) {
        program = token;
        found = true;
      } else {
        if (anyArgument) arguments += ' ';
        arguments += token;
        anyArgument = true;
      }
    } else if (kind == kTokenEnd) {
      result = found;
      break;
    }
    previous = kind;
  }
  m_pCommandLine = nullptr;
  return result;
}

uint32_t CProcessMgr::Run(const std::string& folder, const std::string& program,
                          const std::string& arguments) {
  std::string file = LocateProgram(folder, program);
  if (file.empty()) {
    ReportError(ENOENT, program);
    return 0;
  }
  std::string shownFile = program;  // the child's own name for itself
  if (std::string target; ResolveShortcut(file, target)) {
    file = target;
    shownFile = target;
  }

  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    ReportError(errno, program);
    return 0;
  }
  std::vector<std::string> argv;
  std::string executable;
  if (S_ISDIR(st.st_mode)) {
    ReportError(EISDIR, program);
    return 0;
  }
  if (S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
    executable = MakeAbsolute(file);
    argv.push_back(shownFile);
  } else {
    argv = DefaultApplicationFor(MakeAbsolute(file));
    const std::string found = argv.empty() ? std::string() : LocateProgram("", argv.front());
    if (found.empty()) {
      // Neither a program nor a file that some application opens.
      ReportError(EACCES, program);
      return 0;
    }
    executable = MakeAbsolute(found);
  }
  AppendWords(argv, arguments);

  int error = 0;
  const uint32_t code = SpawnAndWait(executable, argv, folder, error);
  if (error != 0) ReportError(error, program);
  return code;
}

bool CProcessMgr::ResolveShortcut(const std::string& path, std::string& target) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::vector<char> buffer(PATH_MAX);
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  // A target that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return false;
  std::string result(buffer.data(), static_cast<size_t>(n));
  if (result.find('%') != std::string::npos) result = ExpandEnvironment(result);
  if (!IsAbsolute(result)) result = JoinPath(FolderOf(path), result);
  target = result;
  return true;
}

bool CProcessMgr::GetSystemErrorText(int code, std::string& text) {
  // strerror invents "Unknown error N" for a code the system does not know.
  if (strerrorname_np(code) == nullptr) return false;
  char buffer[256];
  text = strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return !text.empty();
}

void CProcessMgr::ReportError(int code, const std::string& text) {
  std::string explanation;
  if (!GetSystemErrorText(code, explanation)) explanation = "Unknown error.";
  const std::string message = text + "\n" + explanation;
  if (m_pReporter != nullptr) {
    m_pReporter->ShowErrorBox(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

}  // namespace k4
