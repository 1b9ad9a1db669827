#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/document.h"
#include "context/reporting.h"
#include "support/recording_view.h"
#include "support/sim_process.h"
#include "system/process_mgr.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

// A shell script that records, in $K4_TEST_OUT, its folder, its name for itself and
// each argument.
void WriteScript(const std::string& path, int exitCode) {
  std::ofstream(path) << "#!/bin/sh\n{ pwd; echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done; }"
                      << " > \"$K4_TEST_OUT\"\nexit " << exitCode << "\n";
  chmod(path.c_str(), 0700);
}

// The desktop's application settings of this test program, in place before anything
// reads them (the desktop library reads them once per process): plain text opens with
// the opener, which exits with 7; no other type has an application.
struct DesktopSettings {
  DesktopSettings() {
    fs::create_directories(dir / "data/applications");
    fs::create_directories(dir / "config");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    WriteScript(Opener(), 7);
    std::ofstream(dir / "data/applications/k4-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << Opener()
        << " --file=%f %i\nMimeType=text/plain;\n";
    std::ofstream(dir / "config/mimeapps.list")
        << "[Default Applications]\ntext/plain=k4-test-opener.desktop\n";
  }
  std::string Opener() const { return dir / "opener"; }
  test::SimTempDir dir;
};
const DesktopSettings g_desktop;

TEST(ProcessMgr, CommandLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* folder;
    const char* program;
    const char* arguments;
  } cases[] = {
      {"\"C:\\My Folder\\Setup.exe\" /verysilent", true, "", "C:\\My Folder\\Setup.exe", "/verysilent"},
      {"cd C:\\Work ; tool.exe a b", true, "C:\\Work", "tool.exe", "a b"},
      {"CD C:\\Work ; tool.exe a \t  b", true, "C:\\Work", "tool.exe", "a b"},
      {"cd \"C:\\My Work\" ; tool.exe", true, "C:\\My Work", "tool.exe", ""},
      {"cd C:\\Work;tool.exe", true, "C:\\Work", "tool.exe", ""},
      {"\"cd\" x ; y", true, "x", "y", ""},  // a quoted word is classified by its text
      {"tool.exe;x", true, "", "tool.exe", "x"},
      {"tool.exe ; ; x ;", true, "", "tool.exe", "x"},
      {"\"a;b c\" \"d e\"", true, "", "a;b c", "d e"},
      {"\"unterminated x", true, "", "unterminated x", ""},
      {"tool.exe cd", true, "", "tool.exe", ""},
      {"cd C:\\Work tool.exe", false, "", "", ""},
      {"tool.exe cd x", false, "", "", ""},
      {"cd", false, "", "", ""},
      {"cd x ;", false, "", "", ""},
      {"", false, "", "", ""},
      {" \t  \t", false, "", "", ""},
      {";", false, "", "", ""},
  };
  CProcessMgr mgr;
  for (const Case& c : cases) {
    std::string folder = "stale";
    std::string program = "stale";
    std::string arguments = "stale";
    EXPECT_EQ(mgr.ParseCommandLine(c.line, folder, program, arguments), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(folder, c.folder) << c.line;
    EXPECT_EQ(program, c.program) << c.line;
    EXPECT_EQ(arguments, c.arguments) << c.line;
  }
}

TEST(ProcessMgr, SystemErrorText) {
  CProcessMgr mgr;
  std::string text;
  EXPECT_TRUE(mgr.GetSystemErrorText(ENOENT, text));
  EXPECT_EQ(text, "No such file or directory");
  EXPECT_FALSE(mgr.GetSystemErrorText(99999, text));
}

// Real children in a private folder; failures reach a recording view.
class ProcessMgrRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setenv("K4_TEST_OUT", Out().c_str(), 1), 0); }
  std::string Out() const { return m_dir / "out.txt"; }
  std::string Recorded() const {
    std::ifstream in(Out());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::SimTempDir m_dir;
  CVeltroUpdateDoc m_doc;
  test::RecordingView m_view;
  Reporter m_reporter{m_doc, m_view};
  CProcessMgr m_mgr{&m_reporter};
};

TEST_F(ProcessMgrRun, ExitCodeArgumentsAndWorkingFolder) {
  const std::string work = m_dir / "work dir";
  const std::string bin = m_dir / "bin dir";
  fs::create_directories(work);
  fs::create_directories(bin);
  const std::string script = bin + "/tool";
  WriteScript(script, 3);

  EXPECT_EQ(m_mgr.Execute("cd \"" + work + "\" ; \"" + script + "\" a  \"b c\";d"), 3u);
  EXPECT_EQ(Recorded(), work + "\n" + script + "\n[a]\n[b]\n[c]\n[d]\n");

  // A bare name is found in the working folder.
  WriteScript(work + "/local", 0);
  EXPECT_EQ(m_mgr.Execute("cd \"" + work + "\" ; local x"), 0u);
  EXPECT_EQ(Recorded(), work + "\n" + work + "/local\n[x]\n");

  // A line the grammar rejects runs nothing and shows nothing.
  fs::remove(Out());
  EXPECT_EQ(m_mgr.Execute("cd \"" + work + "\" \"" + script + "\""), 0u);
  EXPECT_FALSE(fs::exists(Out()));
  EXPECT_TRUE(m_view.MessageBoxes().empty());
}

TEST_F(ProcessMgrRun, SymbolicLinkRunsItsTarget) {
  const std::string target = m_dir / "target";
  WriteScript(target, 5);
  const std::string link = m_dir / "link";
  ASSERT_EQ(symlink("target", link.c_str()), 0);  // relative to the link's folder
  EXPECT_EQ(m_mgr.Execute("\"" + link + "\" x"), 5u);
  EXPECT_EQ(Recorded(), fs::current_path().string() + "\n" + target + "\n[x]\n");

  // A target that names environment variables is expanded first.
  ASSERT_EQ(setenv("K4_TEST_TARGET_DIR", m_dir.Path().c_str(), 1), 0);
  const std::string expanding = m_dir / "expanding";
  ASSERT_EQ(symlink("%K4_TEST_TARGET_DIR%/target", expanding.c_str()), 0);
  std::string resolved;
  ASSERT_TRUE(m_mgr.ResolveShortcut(expanding, resolved));
  EXPECT_EQ(resolved, target);
  EXPECT_EQ(m_mgr.Execute("\"" + expanding + "\""), 5u);
  EXPECT_FALSE(m_mgr.ResolveShortcut(target, resolved));  // not a link
}

TEST_F(ProcessMgrRun, FailuresShowTheProgramAndTheSystemsText) {
  const std::string missing = m_dir / "no such program";
  const std::string plain = m_dir / "data.k4unknown";
  std::ofstream(plain) << '\x01' << '\x02';
  EXPECT_EQ(m_mgr.Execute("\"" + missing + "\" /verysilent"), 0u);
  EXPECT_EQ(m_mgr.Execute("nonexistent-k4-program"), 0u);
  EXPECT_EQ(m_mgr.Execute("\"" + plain + "\""), 0u);  // not executable, no application
  EXPECT_EQ(m_mgr.Execute("cd \"" + missing + "\" ; /bin/true"), 0u);
  EXPECT_EQ(m_view.MessageBoxes(),
            (std::vector<std::string>{missing + "\nNo such file or directory",
                                      "nonexistent-k4-program\nNo such file or directory",
                                      plain + "\nPermission denied",
                                      "/bin/true\nNo such file or directory"}));
  for (const test::ViewCall& call : m_view.Calls()) {
    EXPECT_EQ(call.value, static_cast<int>(MessageIcon::Error));
    EXPECT_EQ(call.extra, "Norla_K4 Upgrade Tool");
  }
}

// A file without the execute bit opens with the desktop's default application for its
// type, which receives the file in place of its field code (the icon's code is dropped).
TEST_F(ProcessMgrRun, OtherFilesOpenWithTheDefaultApplication) {
  const std::string notes = m_dir / "notes.txt";
  std::ofstream(notes) << "plain text\n";
  EXPECT_EQ(m_mgr.Execute("\"" + notes + "\" extra"), 7u);
  EXPECT_EQ(Recorded(), fs::current_path().string() + "\n" + g_desktop.Opener() + "\n[--file=" + notes + "]\n[extra]\n");
  EXPECT_TRUE(m_view.MessageBoxes().empty());
}

}  // namespace
}  // namespace k4
