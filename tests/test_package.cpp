// The image package over the small embedded package: the working folder and its safety
// rules, the case rule, release, delete and the file checks.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/instance_lock.h"
#include "context/document.h"
#include "context/reporting.h"
#include "package/image_format.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "package/programmer_format.h"
#include "package/resources.h"
#include "resources/synthetic_package.h"
#include "support/recording_view.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The same small package as files on disk, set at build time. Tests compare embedded and released
// bytes against it, so a release is checked against a second source and not only against the
// resources it came from.
const std::string kSmallPackageDir = K4_BUILD_DIR "/package/small";

// A file that cannot be opened reads as an empty vector, not as an error, so tests that care about
// presence check sizes or existence as well.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncates whatever was there but leaves an existing file's mode alone. The parent folder must
// already exist, and a size of 0 gives an empty file.
void WriteFile(const std::string& path, size_t size, char fill = 'x') {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, fill);
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask keeps the
// permission bits plus set-user, set-group and sticky, which lets a comparison with 0700 catch
// stray special bits too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. The iterator throws when the folder is
// missing, so callers make sure that it exists first.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A missing resource fails the test but still yields an empty span, so the caller carries on
// without touching an empty optional.
std::span<const uint8_t> Resource(int id) {
  const auto data = FindResource(kResourceType, id);
  EXPECT_TRUE(data.has_value()) << id;
  return data.value_or(std::span<const uint8_t>());
}

// Sets an environment variable for the life of a test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer from getenv. The optional keeps "was not set" apart from "was set to an empty
    // string".
    if (const char* old = getenv(name)) m_old = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the value that was in force at construction. Nested instances for one variable
  // therefore unwind correctly, since locals are destroyed in reverse order.
  ~ScopedEnv() {
    if (m_old) {
      setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

class PackageTest : public ::testing::Test {
 protected:
  // Gives each test a private state home under /tmp, so the user's real working folder is never
  // used. Only the root is created here; state and folder are just paths, which lets tests see
  // them being created or put something else in their place.
  void SetUp() override {
    char pattern[] = "/tmp/k4-package-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    state = root + "/state";
    folder = state + "/VeltroUpgrade";
    m_state.emplace("XDG_STATE_HOME", state.c_str());
  }
  void TearDown() override {
    // Restores the environment before the folder it points to disappears. The file calls after it
    // take an error_code, so a failed clean-up does not throw out of the fixture.
    m_state.reset();
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }

  std::string root;
  std::string state;
  std::string folder;
  CVeltroUpdateDoc doc;
  test::RecordingView view;
  // Built from doc and view, so it must stay declared after them: members are initialised in
  // declaration order.
  Reporter reporter{doc, view};

 private:
  // Optional because the value is known only once SetUp has made the temporary folder, and because
  // TearDown ends it early.
  std::optional<ScopedEnv> m_state;
};

// ---- the small package itself ----

TEST(SmallPackage, HasTheSeventeenFilesWithTheirSizes) {
  for (const synthetic::File& f : synthetic::kFiles) {
    const auto data = Resource(f.id);
    const auto onDisk = ReadFile(kSmallPackageDir + "/" + std::string(f.name));
    // Has to be fatal: the std::equal below takes no end for its second range and would read past
    // a shorter file.
    ASSERT_EQ(data.size(), onDisk.size()) << f.name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin())) << f.name;
    // The driver installer is compared with its file on disk like the rest, but its size is not
    // held to the table's smallSize.
    if (f.kind != synthetic::Kind::DriverInstaller) {
      EXPECT_EQ(data.size(), f.smallSize) << f.name;
    }
  }
  // Lookup needs both type and id to match: 178 and 188 are absent under the package type, while
  // 176 is found under "sourcembn" but not under "ICON".
  EXPECT_FALSE(FindResource(kResourceType, 178).has_value());
  EXPECT_FALSE(FindResource(kResourceType, 188).has_value());
  EXPECT_FALSE(FindResource("ICON", 176).has_value());
  EXPECT_TRUE(FindResource("sourcembn", 176).has_value());
}

TEST(SmallPackage, ExercisesRawBlocksAndStaysSmall) {
  constexpr size_t kBlock = 135168;
  const size_t system = Resource(191).size();
  // Together these two checks force at least three blocks with a partial last one: the size is
  // above 270336 and not a multiple of 135168.
  EXPECT_GT(system, 2 * kBlock);
  EXPECT_NE(system % kBlock, 0U);
  EXPECT_EQ(Resource(181).size(), kBlock);      // boot.img: exactly one block
  EXPECT_EQ(Resource(189).size(), kBlock + 1);  // recovery.img: a 1-byte last block
  EXPECT_EQ(Resource(182).size() % 2, 1U);      // cefs.mbn: odd
  size_t total = 0;
  for (const synthetic::File& f : synthetic::kFiles) total += Resource(f.id).size();
  EXPECT_LT(total, 2U * 1024 * 1024);
}

TEST(SmallPackage, HeadersDescribeTheirImages) {
  for (const synthetic::File& f : synthetic::kFiles) {
    // Only the two header kinds carry a decodable header. For those, describes is the id of the
    // resource whose actual size the header has to agree with.
    if (f.kind != synthetic::Kind::Header && f.kind != synthetic::Kind::HeaderAndData) continue;
    const auto header = image::DecodeHeader(Resource(f.id));
    ASSERT_TRUE(header.has_value()) << f.name;
    EXPECT_EQ(header->imageId, f.imageId) << f.name;
    EXPECT_TRUE(image::IsConsistent(*header, Resource(f.describes).size())) << f.name;
  }
}

TEST(SmallPackage, TablesAndProgrammerDecode) {
  const auto parts = image::DecodePartitionTable(Resource(185));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->front().name, "0:MIBIB");
  const auto user = image::DecodeUserTable(Resource(186));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->at(1).name, "0:system");
  EXPECT_TRUE(programmer::IsValid(Resource(194)));
  const auto driver = Resource(193);
  // The small package's installer is a script: "#!" lets the system start it through an
  // interpreter.
  EXPECT_EQ(std::string(driver.begin(), driver.begin() + 2), "#!");
}

// Runs the generator again into a fresh folder and compares the result with the build's own output
// byte for byte. The driver installer is left out of the comparison.
TEST(SmallPackage, GeneratorIsDeterministic) {
  char pattern[] = "/tmp/k4-pkggen-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string out = pattern;
  const std::string command = K4_BUILD_DIR "/resources/k4-pkggen small " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const synthetic::File& f : synthetic::kFiles) {
    if (f.kind == synthetic::Kind::DriverInstaller) continue;
    EXPECT_EQ(ReadFile(out + "/" + std::string(f.name)),
              ReadFile(kSmallPackageDir + "/" + std::string(f.name)))
        << f.name;
  }
  fs::remove_all(out);
}

// ---- the working folder ----

TEST_F(PackageTest, WorkFolderIsCreatedWithParentsAndMode0700) {
  // Neither the state folder nor the working folder exists yet, so one call has to create both.
  EXPECT_EQ(GetWorkFolder(&reporter), folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ModeOf(folder), 0700U);
  EXPECT_THAT(view.MessageBoxes(), ElementsAre());
}

TEST_F(PackageTest, ExistingWorkFolderIsReusedAndNarrowed) {
  fs::create_directories(folder);
  // Starts wider than allowed. Reuse must take 0755 down to 0700 while keeping the contents, here
  // a backup file.
  chmod(folder.c_str(), 0755);
  WriteFile(folder + "/NvBackUp.nvm", 136);
  EXPECT_EQ(GetWorkFolder(&reporter), folder);
  EXPECT_EQ(ModeOf(folder), 0700U);
  EXPECT_TRUE(fs::exists(folder + "/NvBackUp.nvm"));
  EXPECT_THAT(view.MessageBoxes(), ElementsAre());
}

TEST_F(PackageTest, TrailingSeparatorsOfStateHomeAreDropped) {
  // With two separators at the end, the result must still equal the path built with a single one,
  // as callers join and compare these paths as text.
  ScopedEnv env("XDG_STATE_HOME", (state + "//").c_str());
  EXPECT_EQ(GetWorkFolder(), folder);
}

TEST_F(PackageTest, WithoutStateHomeTheHomeFolderIsUsed) {
  const std::string home = root + "/home";
  ScopedEnv homeEnv("HOME", home.c_str());
  // A null value unsets the variable. The later ScopedEnv for the same name saves this unset
  // state, so the destructors step back through it to the fixture's value.
  ScopedEnv unset("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(GetWorkFolder(), home + "/.local/state/VeltroUpgrade");
  ScopedEnv relative("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
  EXPECT_EQ(GetWorkFolder(), home + "/.local/state/VeltroUpgrade");
  EXPECT_TRUE(fs::is_directory(home + "/.local/state/VeltroUpgrade"));
}

TEST_F(PackageTest, SymbolicLinkFolderIsRefused) {
  fs::create_directories(state);
  fs::create_directories(root + "/elsewhere");
  // The link leads to a real, usable directory, so only a check on the link itself can refuse it.
  // The empty target at the end shows that nothing was written through it.
  fs::create_directory_symlink(root + "/elsewhere", folder);
  EXPECT_EQ(GetWorkFolder(&reporter), "");
  EXPECT_FALSE(ReleaseImageFiles(&reporter));
  EXPECT_FALSE(ReleaseFile(kDriverInstaller.id, kDriverInstaller.name));
  EXPECT_THAT(Entries(root + "/elsewhere"), ElementsAre());
  // A refusal is silent even with a reporter, unlike a folder that cannot be created, which brings
  // up a message box.
  EXPECT_THAT(view.MessageBoxes(), ElementsAre());
}

TEST_F(PackageTest, DanglingLinkAndNonDirectoryAreRefused) {
  fs::create_directories(state);
  // The link's target does not exist, so a test that follows links would see nothing here at all.
  // The second half puts a regular file at the same path.
  fs::create_symlink(root + "/nowhere", folder);
  EXPECT_EQ(GetWorkFolder(), "");
  fs::remove(folder);
  WriteFile(folder, 10);
  EXPECT_EQ(GetWorkFolder(), "");
  EXPECT_FALSE(ReleaseFile(185, "partition.mbn"));
}

TEST_F(PackageTest, FolderOfAnotherUserIsRefused) {
  // Only root can give a folder away. Root could also write into it regardless of its mode, so the
  // folder staying empty shows that ownership is what stops the release.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  fs::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0);
  EXPECT_EQ(GetWorkFolder(), "");
  EXPECT_FALSE(ReleaseImageFiles());
  EXPECT_THAT(Entries(folder), ElementsAre());
}

TEST_F(PackageTest, FolderThatCannotBeCreatedIsReportedOnce) {
  // A regular file as a path component makes creation below it fail even for root, which a
  // permission change would not. The message names the first folder that could not be made, not
  // the working folder under it.
  WriteFile(root + "/file", 1);
  ScopedEnv env("XDG_STATE_HOME", (root + "/file/state").c_str());
  EXPECT_EQ(GetWorkFolder(&reporter), "");
  EXPECT_THAT(view.MessageBoxes(), ElementsAre("Cannot create directory:" + root + "/file/state"));
  EXPECT_EQ(view.Calls().at(0).extra, "Norla_K4 Upgrade Tool");
}

TEST_F(PackageTest, NothingIsWrittenToTheCurrentFolderWithoutAWorkFolder) {
  const std::string cwd = root + "/cwd";
  fs::create_directories(cwd);
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // final checks.
  const fs::path old = fs::current_path();
  fs::current_path(cwd);
  fs::create_directories(state);
  WriteFile(folder, 1);  // refused
  EXPECT_FALSE(ReleaseImageFiles());
  EXPECT_FALSE(ReleaseFile(kDriverInstaller.id, kDriverInstaller.name));
  fs::current_path(old);
  EXPECT_THAT(Entries(cwd), ElementsAre());
  // An empty folder gives an empty path and not the bare name, which would resolve against the
  // current folder.
  EXPECT_EQ(WorkFilePath("", "system.img"), "");
}

TEST_F(PackageTest, PathExists) {
  fs::create_directories(folder);
  WriteFile(folder + "/a.bin", 3);
  EXPECT_TRUE(PathExists("/"));
  EXPECT_TRUE(PathExists(folder));
  EXPECT_TRUE(PathExists(folder + "/"));
  EXPECT_TRUE(PathExists(folder + "/a.bin"));
  // Passed on unchanged, this path would fail on a regular file, because a trailing separator
  // demands a directory.
  EXPECT_TRUE(PathExists(folder + "/a.bin/"));  // one trailing separator is ignored
  EXPECT_FALSE(PathExists(folder + "/b.bin"));
  EXPECT_FALSE(PathExists(""));
  // Creating a folder that already exists counts as success.
  EXPECT_TRUE(CreateFolder(folder));
  EXPECT_TRUE(CreateFolder(folder + "/sub"));
  EXPECT_TRUE(fs::is_directory(folder + "/sub"));
}

// ---- release, by either method ----

}  // namespace

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// k4, the namespace of ReleaseMethod. That lookup does not see into an unnamed namespace. The text
// also becomes part of the test names.
void PrintTo(ReleaseMethod method, std::ostream* out) {
  *out << (method == ReleaseMethod::Auto ? "Auto" : "Write");
}

namespace {

// Runs each TEST_P once per release method. The method is a global setting and not fixture state,
// so TearDown returns it to Auto for whichever test runs next.
class ReleaseTest : public PackageTest, public ::testing::WithParamInterface<ReleaseMethod> {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    SetReleaseMethod(GetParam());
  }
  void TearDown() override {
    SetReleaseMethod(ReleaseMethod::Auto);
    PackageTest::TearDown();
  }
};

// The names end in the printed method, as in
// Methods/ReleaseTest.SecondReleaseReplacesTheFirst/Auto. GoogleTest requires these suffixes to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, ReleaseTest,
                         ::testing::Values(ReleaseMethod::Auto, ReleaseMethod::Write),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_P(ReleaseTest, ReleaseWritesTheSixteenFiles) {
  ASSERT_TRUE(ReleaseImageFiles(&reporter));
  std::vector<std::string> expected;
  for (const ImageFileEntry& file : kImageSet) {
    const std::string path = folder + "/" + std::string(file.name);
    const auto data = Resource(file.id);
    EXPECT_EQ(ReadFile(path), std::vector<uint8_t>(data.begin(), data.end())) << file.name;
    EXPECT_EQ(ReadFile(path), ReadFile(kSmallPackageDir + "/" + std::string(file.name)));
    EXPECT_EQ(ModeOf(path), 0600U) << file.name;
    expected.emplace_back(file.name);
  }
  // The image set is in its own order, while Entries returns sorted names.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(folder), expected);  // no driver installer, no temporary file
  EXPECT_THAT(view.Calls(), ElementsAre());
}

TEST_P(ReleaseTest, DriverInstallerIsReleasedExecutable) {
  ASSERT_TRUE(ReleaseFile(kDriverInstaller.id, kDriverInstaller.name));
  const std::string path = folder + "/DriverInstaller.exe";
  // The image files get 0600; the installer alone needs the execute bit.
  EXPECT_EQ(ModeOf(path), 0700U);
  // It runs: its help, which changes nothing anywhere.
  const int status = std::system(("'" + path + "' /help >/dev/null 2>&1 </dev/null").c_str());
  // std::system returns a wait status, not an exit code, so WEXITSTATUS means something only after
  // a normal exit. A file that the shell could not run would show up as a non-zero code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(ReleaseTest, SecondReleaseReplacesTheFirst) {
  ASSERT_TRUE(ReleaseImageFiles());
  const std::string system = folder + "/system.img";
  WriteFile(system, 5, 'z');
  // Set explicitly, because the umask would normally narrow a new file. The release must restore
  // the mode as well as the contents.
  chmod(system.c_str(), 0666);
  WriteFile(folder + "/cefs.mbn", 0);
  ASSERT_TRUE(ReleaseImageFiles());
  EXPECT_EQ(ReadFile(system), ReadFile(kSmallPackageDir + "/system.img"));
  EXPECT_EQ(ModeOf(system), 0600U);
  EXPECT_EQ(ReadFile(folder + "/cefs.mbn").size(), Resource(182).size());
}

TEST_P(ReleaseTest, DirectoryInTheWayStopsTheRelease) {
  // A directory cannot be replaced by a file, so the release fails at this name. The files ahead
  // of it in the order, recovery.img and splash.img, stay released, and armprgXQR.bin after it is
  // never reached.
  fs::create_directories(folder + "/system.img");
  EXPECT_FALSE(ReleaseImageFiles());
  EXPECT_TRUE(fs::exists(folder + "/recovery.img"));
  EXPECT_TRUE(fs::exists(folder + "/splash.img"));
  EXPECT_TRUE(fs::is_directory(folder + "/system.img"));
  EXPECT_FALSE(fs::exists(folder + "/armprgXQR.bin"));
  for (const std::string& name : Entries(folder)) {
    EXPECT_FALSE(name.starts_with(kReleaseTempPrefix)) << name;
  }
}

TEST_F(PackageTest, UnknownResourceOrBadNameIsNotReleased) {
  EXPECT_FALSE(ReleaseFile(178, "missing.bin"));
  // Id 185 exists, so from here on only the name can be the cause of refusal: empty, climbing out
  // of the folder, naming a subfolder, or "..".
  EXPECT_FALSE(ReleaseFile(185, ""));
  EXPECT_FALSE(ReleaseFile(185, "../escaped.mbn"));
  EXPECT_FALSE(ReleaseFile(185, "sub/partition.mbn"));
  EXPECT_FALSE(ReleaseFile(185, ".."));
  // Makes sure that the folder exists, since Entries throws on a missing one.
  fs::create_directories(folder);
  EXPECT_THAT(Entries(folder), ElementsAre());
  EXPECT_FALSE(fs::exists(state + "/escaped.mbn"));
}

TEST_P(ReleaseTest, FailedWriteLeavesNoTruncatedFile) {
  ASSERT_TRUE(ReleaseImageFiles());
  const auto before = ReadFile(folder + "/system.img");
  // A file-size limit makes the write stop part-way, as a full disk does.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limit = old;
  // system.img is larger than 270336 bytes, so a limit of 100000 is sure to cut its write short.
  // Only the soft limit is lowered, which lets the process raise it again afterwards.
  limit.rlim_cur = 100000;
  // Crossing the limit raises SIGXFSZ, which would end the test process. When it is ignored, the
  // write fails with an error that the release code can handle.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // One release over an existing file and one under a new name. The results are kept and checked
  // only after the limit is lifted, so that it does not affect the test's own output.
  const bool released = ReleaseFile(191, "system.img");
  const bool releasedNew = ReleaseFile(176, "amss_copy.mbn");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(released);
  EXPECT_FALSE(releasedNew);
  EXPECT_EQ(ReadFile(folder + "/system.img"), before);  // the old whole file, untouched
  EXPECT_FALSE(fs::exists(folder + "/amss_copy.mbn"));
  for (const std::string& name : Entries(folder)) {
    EXPECT_FALSE(name.starts_with(kReleaseTempPrefix)) << name;
  }
}

// ---- the case rule ----

TEST_F(PackageTest, CaseRuleFindsReleasedUserPartitionTable) {
  ASSERT_TRUE(ReleaseImageFiles());
  EXPECT_TRUE(fs::exists(folder + "/partition_XQR.mbn"));
  // The lookup returns the spelling found on disk: asked for partition_xqr.mbn, it gives
  // partition_XQR.mbn. A name with no match, such as new.bin below, comes back as given.
  EXPECT_EQ(WorkFilePath(folder, "partition_xqr.mbn"), folder + "/partition_XQR.mbn");
  EXPECT_EQ(ReadFile(WorkFilePath(folder, "partition_xqr.mbn")).size(), 280U);
  EXPECT_EQ(WorkFilePath(folder, "SYSTEM.IMG"), folder + "/system.img");
  EXPECT_EQ(WorkFilePath(folder, "new.bin"), folder + "/new.bin");
}

TEST_P(ReleaseTest, ReleaseRemovesOtherCaseVariants) {
  fs::create_directories(folder);
  // These stale twins differ from the released names only in case. If they stayed, a lookup that
  // ignores case could pick a 7-byte leftover over the real 280-byte table.
  WriteFile(folder + "/PARTITION_XQR.MBN", 7, 's');
  WriteFile(folder + "/partition_xqr.mbn", 7, 's');
  WriteFile(folder + "/Boot.IMG", 3, 's');
  ASSERT_TRUE(ReleaseImageFiles());
  EXPECT_THAT(CaseVariants(folder, "partition_xqr.mbn"), ElementsAre("partition_XQR.mbn"));
  EXPECT_THAT(CaseVariants(folder, "boot.img"), ElementsAre("boot.img"));
  EXPECT_EQ(ReadFile(WorkFilePath(folder, "partition_xqr.mbn")).size(), 280U);
}

// ---- delete ----

TEST_F(PackageTest, DeleteLeavesTheFolderTheBackupAndOtherFiles) {
  ASSERT_TRUE(ReleaseImageFiles());
  ASSERT_TRUE(ReleaseFile(kDriverInstaller.id, kDriverInstaller.name));
  WriteFile(folder + "/NvBackUp.nvm", 136);
  WriteFile(folder + "/notes.txt", 4);
  WriteFile(folder + "/SYSTEM.IMG", 4);  // a twin under other letters
  WriteFile(folder + "/" + std::string(kReleaseTempPrefix) + "Ab12Cd", 9);  // a crashed release
  // Must come before the lock, so that the lock is built with the runtime folder pointing into the
  // temporary root. It also outlives the lock, being destroyed after it.
  ScopedEnv runtime("XDG_RUNTIME_DIR", root.c_str());
  InstanceLock lock("package test");
  {
    // A copy without the lock may be a second one beside a running session.
    InstanceLock second("package test");
    ASSERT_EQ(second.GetState(), InstanceLock::State::Held);
    DeleteReleasedFiles(second);
    // Nothing was deleted: 16 image files, the driver installer and the 4 files written above make
    // 21.
    EXPECT_EQ(Entries(folder).size(), 21U);
  }
  ASSERT_TRUE(lock.Holds());
  DeleteReleasedFiles(lock);
  // The twin and the leftover temporary file go along with the released files. The backup and the
  // unrelated note match no released name and stay.
  EXPECT_THAT(Entries(folder), ElementsAre("NvBackUp.nvm", "notes.txt"));
  DeleteReleasedFiles(lock);  // nothing left to delete: no failure
  EXPECT_THAT(Entries(folder), ElementsAre("NvBackUp.nvm", "notes.txt"));
}

// ---- checks ----

TEST_F(PackageTest, CheckPassesWithAllFilesAndNoMessage) {
  ASSERT_TRUE(ReleaseImageFiles());
  EXPECT_TRUE(CheckImageFiles(reporter));
  EXPECT_THAT(view.Calls(), ElementsAre());
}

TEST_F(PackageTest, CheckNamesAMissingFileOnce) {
  ASSERT_TRUE(ReleaseImageFiles());
  // The check stops at its first failure, so only this file is named although two are missing.
  fs::remove(folder + "/qcsbl.mbn");
  fs::remove(folder + "/cefs.mbn");  // later in the list: not looked at
  EXPECT_FALSE(CheckImageFiles(reporter));
  EXPECT_THAT(view.MessageBoxes(),
              ElementsAre(folder + "/qcsbl.mbn does not exist. Please check it."));
  EXPECT_EQ(view.Calls().at(0).extra, "Norla_K4 Upgrade Tool");
}

TEST_F(PackageTest, CheckRejectsTooSmallCefs) {
  ASSERT_TRUE(ReleaseImageFiles());
  const std::string cefs = folder + "/cefs.mbn";
  // The smallest accepted size is 2 bytes: 0 and 1 are rejected, and 2 passes below. Clearing the
  // view each time leaves just the current round's message to compare.
  for (size_t size : {0U, 1U}) {
    view.ClearCalls();
    WriteFile(cefs, size);
    EXPECT_FALSE(CheckImageFiles(reporter)) << size;
    EXPECT_THAT(view.MessageBoxes(),
                ElementsAre(cefs + " is tool small. Please check if it is right."));
  }
  view.ClearCalls();
  WriteFile(cefs, 2);
  EXPECT_TRUE(CheckImageFiles(reporter));
  EXPECT_THAT(view.MessageBoxes(), ElementsAre());
}

TEST_F(PackageTest, CheckCannotOpenADirectory) {
  ASSERT_TRUE(ReleaseImageFiles());
  fs::remove(folder + "/boot.img");
  // The name exists, so the missing-file check passes and the failure comes from opening it, with
  // a message of its own.
  fs::create_directory(folder + "/boot.img");
  EXPECT_FALSE(CheckImageFilesIn(reporter, folder));
  EXPECT_THAT(view.MessageBoxes(), ElementsAre("Cannot open " + folder + "/boot.img."));
}

TEST_F(PackageTest, CheckOfMissingOrEmptyFolder) {
  EXPECT_FALSE(CheckImageFilesIn(reporter, root + "/missing"));
  EXPECT_FALSE(CheckImageFilesIn(reporter, ""));
  // Both calls add to the same view, in order. The empty folder name leaves nothing in front of
  // the second message's text.
  EXPECT_THAT(view.MessageBoxes(), ElementsAre(root + "/missing is not exist", " is not exist"));
}

TEST_F(PackageTest, CheckOfRefusedFolderSaysItIsNotThere) {
  fs::create_directories(state);
  // A regular file in the folder's place makes the working folder refused, which yields an empty
  // path. The message is therefore the one for an empty folder name and does not show the real
  // path.
  WriteFile(folder, 1);
  EXPECT_FALSE(CheckImageFiles(reporter));
  EXPECT_THAT(view.MessageBoxes(), ElementsAre(" is not exist"));
}

TEST_F(PackageTest, CheckIgnoresTrailingSeparatorsAndTheDriverInstaller) {
  ASSERT_TRUE(ReleaseImageFiles());
  EXPECT_FALSE(fs::exists(folder + "/DriverInstaller.exe"));
  // Extra separators are dropped before names are joined, so the message further down shows the
  // path with a single one.
  EXPECT_TRUE(CheckImageFilesIn(reporter, folder + "///"));
  fs::remove(folder + "/qcsbl.mbn");
  EXPECT_FALSE(CheckImageFilesIn(reporter, folder + "//"));
  EXPECT_THAT(view.MessageBoxes(),
              ElementsAre(folder + "/qcsbl.mbn does not exist. Please check it."));
}

TEST_F(PackageTest, CheckChangesNothingOnDisk) {
  ASSERT_TRUE(ReleaseImageFiles());
  // Compares names only, which is enough to show that the check neither adds nor removes files.
  const auto before = Entries(folder);
  EXPECT_TRUE(CheckImageFiles(reporter));
  EXPECT_EQ(Entries(folder), before);
}

}  // namespace
}  // namespace k4
