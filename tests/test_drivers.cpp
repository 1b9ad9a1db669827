// The driver package: the embedded installer run for real into a temporary root, the
// check of the marker, the installation from the tool, and the watcher's question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/clock.h"
#include "context/string_table.h"
#include "engine/engine.h"
#include "package/paths.h"
#include "support/recording_view.h"
#include "support/scoped_home.h"
#include "support/sim_bench.h"
#include "system/drivers.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kInstaller = std::string(K4_BUILD_DIR) + "/package/small/DriverInstaller.exe";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private home, and a temporary folder that stands for "/" to the driver package.
class DriverPackage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setenv("K4_DRIVER_ROOT", Root().c_str(), 1), 0); }
  void TearDown() override { unsetenv("K4_DRIVER_ROOT"); }
  std::string Root() const { return m_home / "root"; }
  std::string EtcRules() const { return Root() + "/etc/udev/rules.d/" + std::string(kDriverRulesFile); }
  std::string PackageRules() const {
    return Root() + "/usr/lib/udev/rules.d/" + std::string(kDriverRulesFile);
  }
  // Runs the installer with `args`; its exit status and everything it printed.
  std::pair<int, std::string> RunInstaller(const std::string& args) {
    return Run("'" + kInstaller + "' " + args);
  }
  // Runs one of the package's maintainer scripts as dpkg would, on the temporary root.
  std::pair<int, std::string> RunMaintainerScript(const std::string& script, const std::string& action) {
    return Run("DPKG_ROOT='" + Root() + "' sh '" + std::string(K4_BUILD_DIR) + "/packaging/" + script +
               "' " + action);
  }
  std::pair<int, std::string> Run(const std::string& shellCommand) {
    const std::string command = shellCommand + " 2>&1 </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  test::ScopedHome m_home;
};

TEST_F(DriverPackage, InstallerInstallsAndRemovesTheRules) {
  EXPECT_FALSE(IsDriverPackageInstalled());

  auto [status, output] = RunInstaller("/verysilent");
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(IsDriverPackageInstalled());
  struct stat st {};
  ASSERT_EQ(stat(EtcRules().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string rules = ReadFile(EtcRules());
  // The port's name for the search, the operator's access, ModemManager kept away.
  // Every description the rules give a port is one the port search takes for the tablet's.
  const std::string assign = "ENV{K4_PORT_DESCRIPTION}=\"";
  int descriptions = 0;
  for (size_t at = rules.find(assign); at != std::string::npos; at = rules.find(assign, at + 1)) {
    const size_t from = at + assign.size();
    const std::string description = rules.substr(from, rules.find('"', from) - from);
    EXPECT_TRUE(ContainsNoCase(description, "Diag")) << description;
    ++descriptions;
  }
  EXPECT_GT(descriptions, 0);
  EXPECT_THAT(rules, HasSubstr("TAG+=\"uaccess\""));
  // The tty keeps its group (dialout) and mode: no assignment of either.
  EXPECT_THAT(rules, Not(HasSubstr("GROUP=")));
  EXPECT_THAT(rules, Not(HasSubstr("MODE=")));
  EXPECT_THAT(rules, HasSubstr("ENV{ID_MM_DEVICE_IGNORE}=\"1\""));
  EXPECT_THAT(rules, HasSubstr("LABEL=\"k4_upgrade_end\""));
  // A second installation replaces the file and leaves no temporary behind.
  ASSERT_EQ(RunInstaller("/VERYSILENT").first, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(EtcRules()).parent_path()), {}), 1);

  std::tie(status, output) = RunInstaller("/verysilent /uninstall");
  ASSERT_EQ(status, 0) << output;
  EXPECT_FALSE(fs::exists(EtcRules()));
  EXPECT_FALSE(IsDriverPackageInstalled());
  std::tie(status, output) = RunInstaller("/verysilent /uninstall");  // nothing left to remove
  EXPECT_EQ(status, 0) << output;
}

// With the package's rules present the installer adds no copy that would shadow them.
TEST_F(DriverPackage, InstallerLeavesThePackagesRulesInForce) {
  fs::create_directories(fs::path(PackageRules()).parent_path());
  std::ofstream(PackageRules()) << "# the package's rules\n";
  auto [status, output] = RunInstaller("/verysilent");
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("nothing to install"));
  EXPECT_FALSE(fs::exists(EtcRules()));
  EXPECT_FALSE(fs::exists(fs::path(EtcRules()).parent_path()));
}

// The package's life on a machine where the tool's installer ran before: postinst removes
// the installer's copy (never an administrator's own file), and a purge leaves no rules.
TEST_F(DriverPackage, MaintainerScriptsReplaceTheInstallersCopyAndPurgeLeavesNoRules) {
  const auto installPackageRules = [&] {
    fs::create_directories(fs::path(PackageRules()).parent_path());
    std::ofstream(PackageRules()) << "# the package's rules\n";
  };
  for (const bool administratorsOwn : {false, true}) {
    SCOPED_TRACE(administratorsOwn ? "the administrator's own file" : "the installer's copy");
    fs::remove_all(Root());
    ASSERT_EQ(RunInstaller("/verysilent").first, 0);
    if (administratorsOwn) {
      // The administrator's copy of the rules, without the installer's first line.
      std::string rules = ReadFile(EtcRules());
      rules.erase(0, rules.find('\n') + 1);
      std::ofstream(EtcRules(), std::ios::trunc) << rules;
    }
    installPackageRules();
    auto [status, output] = RunMaintainerScript("postinst", "configure");
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(fs::exists(EtcRules()), administratorsOwn);
    EXPECT_TRUE(fs::exists(PackageRules()));
  }

  // Removed (dpkg deletes the package's files), the tool's installer runs again, then a purge.
  fs::remove_all(Root());
  installPackageRules();
  ASSERT_EQ(RunMaintainerScript("postinst", "configure").first, 0);
  fs::remove(PackageRules());
  ASSERT_EQ(RunMaintainerScript("postrm", "remove").first, 0);
  ASSERT_EQ(RunInstaller("/verysilent").first, 0);
  ASSERT_TRUE(IsDriverPackageInstalled());
  auto [status, output] = RunMaintainerScript("postrm", "purge");
  ASSERT_EQ(status, 0) << output;
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    EXPECT_NE(entry.path().filename(), kDriverRulesFile) << entry.path();
  }
  EXPECT_FALSE(IsDriverPackageInstalled());
}

TEST_F(DriverPackage, InstallerFailuresSayWhyAndInstallNothing) {
  auto [status, output] = RunInstaller("/verysilent /reboot");
  EXPECT_EQ(status, 2);
  EXPECT_THAT(output, HasSubstr("unknown option \"/reboot\""));

  // A root where the rules folder cannot be made.
  fs::create_directories(Root());
  std::ofstream(Root() + "/etc") << "not a folder";
  std::tie(status, output) = RunInstaller("/verysilent");
  EXPECT_NE(status, 0);
  EXPECT_THAT(output, HasSubstr("cannot create"));
  EXPECT_FALSE(IsDriverPackageInstalled());
}

TEST_F(DriverPackage, ThePackagesRulesCountAsInstalled) {
  fs::create_directories(PackageRules());  // a folder of that name is not the file
  EXPECT_FALSE(IsDriverPackageInstalled());
  fs::remove(PackageRules());
  std::ofstream(PackageRules()) << "# rules\n";
  EXPECT_TRUE(IsDriverPackageInstalled());
}

// InstallDrivers from the tool: released into a working folder with blanks, run with
// /verysilent, the outcome on the status line.
TEST_F(DriverPackage, InstallDriversReportsWhatHappened) {
  const clock::ScopedTimeScale fast(0.01);
  const std::string installed(kTextDriversInstalled);
  struct Case {
    const char* name;
    void (*prepare)(const std::string& state, const std::string& root);
    std::vector<std::string> statusLines;
    bool marker;
  } cases[] = {
      {"installs", [](const std::string&, const std::string&) {},
       {std::string(kTextInstallingDrivers), installed}, true},
      {"installer fails",
       [](const std::string&, const std::string& root) {
         fs::create_directories(root);
         std::ofstream(root + "/etc") << "not a folder";
       },
       {std::string(kTextInstallingDrivers), std::string(kTextDriversNotInstalled)}, false},
      {"no working folder",
       [](const std::string& state, const std::string&) {
         fs::create_directories(state);
         fs::create_directory_symlink("/tmp", state + "/VeltroUpgrade");
       },
       {std::string(kTextDriverReleaseFailed)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root());
    const std::string state = m_home / (std::string("state dir ") + c.name);
    ASSERT_EQ(setenv("XDG_STATE_HOME", state.c_str(), 1), 0);
    c.prepare(state, Root());

    CVeltroUpdateDoc doc;
    test::RecordingView view;
    Reporter reporter(doc, view);
    InstallDrivers(reporter);
    EXPECT_EQ(view.StatusLines(), c.statusLines);
    EXPECT_EQ(IsDriverPackageInstalled(), c.marker);
    EXPECT_TRUE(view.MessageBoxes().empty());
  }
}

// The watcher asks once, before its first search, and only when the package is missing;
// No installs nothing.
TEST_F(DriverPackage, TheWatchersQuestion) {
  const clock::ScopedTimeScale fast(0.01);
  const std::string searching(LoadString(IDS_SEARCHING_PORT));
  struct Case {
    bool installedBefore;
    bool answer;
    int questions;
    bool installedAfter;
  } cases[] = {{true, true, 0, true}, {false, false, 1, false}, {false, true, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.installedBefore << c.answer);
    fs::remove_all(Root());
    fs::remove_all(GetWorkFolder());
    if (c.installedBefore) {
      ASSERT_EQ(RunInstaller("/verysilent").first, 0);
    }

    test::RecordingView view;
    view.SetAnswer(c.answer);
    EngineOptions options;
    options.session = [](Reporter&) { return SessionEnding::Passed; };
    Engine engine(view, options);
    engine.StartWatcher();
    ASSERT_TRUE(test::WaitUntil([&] { return view.StatusLine() == searching; }));
    engine.Shutdown();
    ASSERT_TRUE(engine.WaitForWorkers(60000));

    int questions = 0;
    for (const auto& call : view.Calls()) {
      if (call.op == "AskQuestion") ++questions;
    }
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(IsDriverPackageInstalled(), c.installedAfter);
    // Nothing is released unless the operator said Yes.
    EXPECT_EQ(fs::exists(WorkFilePath(GetWorkFolder(), "DriverInstaller.exe")),
              c.questions == 1 && c.answer);
  }
}

}  // namespace
}  // namespace k4
