// The uninstall request against the simulated tablet: the port is closed before the
// program runs, only a safe "./UnInstallAll.exe" is run, and nothing happens during a
// session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/string_table.h"
#include "engine/engine.h"
#include "engine/uninstall.h"
#include "support/recording_view.h"
#include "support/sim_bench.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::WaitUntil;

class UninstallRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_at = m_bench.Start();
    ASSERT_NE(m_at.number, 0u);
    m_folder = m_dir.Path();
    m_oldFolder = fs::current_path();
    fs::current_path(m_folder);
    setenv("K4_TEST_OUT", Out().c_str(), 1);
    setenv("K4_TEST_TTY", m_at.path.c_str(), 1);
    EngineOptions options;
    options.session = [](Reporter&) { return SessionEnding::Passed; };
    m_engine = std::make_unique<Engine>(m_view, options);
    m_engine->StartWatcher();
    ASSERT_TRUE(WaitReady());
  }
  void TearDown() override {
    m_engine->Shutdown();
    EXPECT_TRUE(m_engine->WaitForWorkers(60000));
    fs::current_path(m_oldFolder);
  }
  bool WaitReady() {
    return WaitUntil([this] {
      return m_view.StartEnabled() && m_view.StatusLine() == LoadString(IDS_READY) &&
             m_engine->Doc().m_pPacket->IsOpen();
    });
  }
  // Writes "./UnInstallAll.exe": a script that appends `word` and whether the tablet's
  // port was free to the output.
  void WriteProgram(const std::string& word, mode_t mode) {
    const std::string path = m_folder / "UnInstallAll.exe";
    std::ofstream(path) << "#!/bin/sh\nif flock -n \"$K4_TEST_TTY\" true 2>/dev/null; then f=free; "
                           "else f=held; fi\necho \"" << word << " $f\" >> \"$K4_TEST_OUT\"\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // Sends the request and waits until the watcher runs again.
  void Request() {
    OnUninstallRequest(*m_engine);
    ASSERT_TRUE(WaitUntil([this] { return m_engine->Report().PauseLevel() == 0; }));
  }
  // Sends the request while the test holds a pause level of its own, so that the watcher
  // cannot take the port back before the program has looked at it; returns what the
  // program recorded, then lets the watcher run again.
  std::string RequestAndRecord() {
    m_engine->Report().PauseWatcher();
    OnUninstallRequest(*m_engine);
    const bool ran = WaitUntil([this] { return !Recorded().empty(); });
    EXPECT_TRUE(WaitUntil([this] { return m_engine->Report().PauseLevel() == 1; }));
    m_engine->Report().ResumeWatcher();
    return ran ? Recorded() : "";
  }
  std::string Out() const { return m_folder / "out.txt"; }
  std::string Recorded() const {
    std::ifstream in(Out());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::SimBench m_bench{0.01};
  test::SimTempDir m_dir;  // the current folder during the test
  test::SimAttached m_at;
  fs::path m_folder;
  fs::path m_oldFolder;
  test::RecordingView m_view;
  std::unique_ptr<Engine> m_engine;
};

TEST_F(UninstallRequest, OnlyASafeProgramRunsAndOnlyAfterThePortIsClosed) {
  // Unsafe forms first: none of them may run.
  const std::string program = m_folder / "UnInstallAll.exe";
  const std::string elsewhere = m_folder / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool needsRoot;
  } unsafe[] = {
      {"missing", [] {}, false},
      {"writable by the group", [&] { WriteProgram("group", 0770); }, false},
      {"writable by others", [&] { WriteProgram("others", 0702); }, false},
      {"not executable", [&] { WriteProgram("plain", 0600); }, false},
      {"a link to a safe program",
       [&] {
         WriteProgram("link", 0700);
         fs::rename(program, elsewhere);
         fs::create_symlink(elsewhere, program);
       },
       false},
      {"a folder", [&] { fs::create_directory(program); }, false},
      {"owned by another user",
       [&] {
         WriteProgram("stranger", 0700);
         ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : unsafe) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    fs::remove_all(program);
    c.make();
    Request();
    // The watcher finds the tablet again after the port was given up.
    ASSERT_TRUE(WaitReady());
  }

  fs::remove_all(program);
  WriteProgram("safe", 0700);
  EXPECT_EQ(RequestAndRecord(), "safe free\n");  // the tablet's port was closed when it ran
  EXPECT_TRUE(WaitReady());
}

TEST_F(UninstallRequest, IgnoredWhileASessionRuns) {
  WriteProgram("during session", 0700);
  m_engine->Doc().m_bBusy = 1;
  m_view.ClearCalls();
  OnUninstallRequest(*m_engine);
  EXPECT_EQ(m_engine->Report().PauseLevel(), 0);
  EXPECT_TRUE(m_engine->Doc().m_pPacket->IsOpen());
  EXPECT_TRUE(m_view.StartEnabled());
  m_engine->Doc().m_bBusy = 0;

  // The same request afterwards runs it.
  EXPECT_EQ(RequestAndRecord(), "during session free\n");
  EXPECT_TRUE(WaitReady());
}

TEST_F(UninstallRequest, ASessionStartedMeanwhileKeepsThePort) {
  // The watcher is held on its way to a Ready; the request waits for it, and a session
  // begins meanwhile (busy, its own pause level). The request then leaves the port to it.
  WriteProgram("under a session", 0700);
  test::StartEnableHold hold(m_view);
  ASSERT_EQ(m_bench.Control("unplug"), "ok");
  ASSERT_TRUE(WaitUntil([this] { return m_view.StatusLine() == LoadString(IDS_SEARCHING_PORT); }));
  ASSERT_EQ(m_bench.Control("plug"), "ok");
  ASSERT_TRUE(hold.WaitHeld());
  OnUninstallRequest(*m_engine);
  m_engine->Doc().m_bBusy = 1;
  m_engine->Report().PauseWatcher();
  hold.Release();
  // The request gives its level back once it has decided.
  ASSERT_TRUE(WaitUntil([this] { return m_engine->Report().PauseLevel() == 1; }));
  EXPECT_TRUE(m_engine->Doc().m_pPacket->IsOpen());
  EXPECT_EQ(Recorded(), "");
  EXPECT_FALSE(m_view.StartEnabled());
  m_engine->Doc().m_bBusy = 0;
  m_engine->Report().ResumeWatcher();
}

}  // namespace
}  // namespace k4
