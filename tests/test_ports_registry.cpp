// The per-user registry of virtual ports: numbers, liveness, withdrawal, refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "ports/port_discovery.h"
#include "ports/port_registry.h"
#include "support/ports_fakes.h"

namespace k4 {
namespace {

using ports_test::ScratchDir;
using ports_test::WriteDeadEntry;

// Listing is not a pure read: it also deletes entries whose owner is gone, so calling this can
// change the directory. The numbers come in the order ListVirtualPorts returns them, which the
// tests below expect to be ascending.
std::vector<uint32_t> Numbers(const std::string& dir) {
  std::vector<uint32_t> numbers;
  for (const VirtualPort& port : ListVirtualPorts(dir)) numbers.push_back(port.number);
  return numbers;
}

PortAnnouncement MustAnnounce(const std::string& dir, uint32_t preferred,
                              const std::string& path = "/dev/pts/9",
                              const std::string& description = "K4 Diag") {
  std::string error;
  std::optional<PortAnnouncement> entry =
      PortAnnouncement::Announce(dir, preferred, path, description, &error);
  EXPECT_TRUE(entry.has_value()) << error;
  // There is no announcement to return after a failure, so the whole test program ends here, once
  // the line above has reported the reason. Use this helper where the announcement is expected to
  // succeed.
  if (!entry) std::abort();
  return std::move(*entry);
}

// A child process that announces, reports its number on a pipe, and then either exits at
// once (its entry left behind, unlocked) or waits for the parent before exiting.
struct Child {
  pid_t pid = -1;
  int numberFd = -1;  // the child's number arrives here
  int goFd = -1;      // a byte written here lets a waiting child go
  // Finish consults this to decide whether the child needs a byte. A child that does not wait may
  // already be gone, with nobody left to read the pipe.
  bool waits = false;

  static Child Start(const std::string& dir, uint32_t preferred, bool wait) {
    int numberPipe[2];
    int goPipe[2];
    // Both pipes must exist before the fork, so that parent and child inherit the same two. Each
    // side then closes the ends it does not use.
    if (::pipe(numberPipe) != 0 || ::pipe(goPipe) != 0) std::abort();
    Child child;
    child.waits = wait;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::close(numberPipe[0]);
      ::close(goPipe[1]);
      std::optional<PortAnnouncement> entry =
          PortAnnouncement::Announce(dir, preferred, "/dev/pts/77", "child Diag");
      // 0 reports a failed announcement to the parent, since virtual numbers start at 100. The
      // exit codes 2 and 3 below mark pipe errors, which Finish turns into a test failure.
      const uint32_t number = entry ? entry->Number() : 0;
      if (::write(numberPipe[1], &number, sizeof number) != sizeof number) ::_exit(2);
      if (wait) {
        // Siblings share this pipe's write end, so wait for a byte rather than for EOF.
        char c = 0;
        if (::read(goPipe[0], &c, 1) < 0) ::_exit(3);
      }
      ::_exit(0);  // no destructors: a dead owner leaves its entry behind
    }
    ::close(numberPipe[1]);
    ::close(goPipe[0]);
    child.numberFd = numberPipe[0];
    child.goFd = goPipe[1];
    return child;
  }

  // Blocks until the child has written, so once this returns the child has made its announcement
  // and its entry can be relied on. Reading consumes the number, so call it once per child. A
  // failed read gives 0.
  uint32_t Number() const {
    uint32_t number = 0;
    if (::read(numberFd, &number, sizeof number) != sizeof number) return 0;
    return number;
  }

  // Call this once for each started child: it closes both descriptors and reaps the process.
  // Because waitpid returns after the child has ended, the lock on its entry is released by then,
  // and a listing that follows sees the entry as dead.
  void Finish() {
    const char go = 'g';
    if (waits && ::write(goFd, &go, 1) != 1) ADD_FAILURE() << "cannot release the child";
    ::close(goFd);
    ::close(numberFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST(PortRegistry, NumbersStartAtPreferredOrHundredAndSkipLiveEntries) {
  ScratchDir scratch;
  const std::string dir = scratch.File("ports");  // missing: created on first announce
  EXPECT_TRUE(ListVirtualPorts(dir).empty());

  PortAnnouncement a = MustAnnounce(dir, 100, "/dev/pts/3", "K4 Diag");
  PortAnnouncement b = MustAnnounce(dir, 100, "/dev/pts/4", "K4 Modem");
  // The preferred 5 is raised to 100; since 100 and 101 are held, the search goes on to 102.
  PortAnnouncement c = MustAnnounce(dir, 5);  // below the virtual range: raised
  PortAnnouncement d = MustAnnounce(dir, 150);
  EXPECT_EQ(a.Number(), 100u);
  EXPECT_EQ(b.Number(), 101u);
  EXPECT_EQ(c.Number(), 102u);
  // A free preferred number is taken as it is, even though 103 to 149 are unused.
  EXPECT_EQ(d.Number(), 150u);

  const std::vector<VirtualPort> ports = ListVirtualPorts(dir);
  // The entries come back ordered by number, which lets the checks below use fixed positions.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].path, "/dev/pts/3");
  EXPECT_EQ(ports[0].description, "K4 Diag");
  EXPECT_EQ(ports[1].description, "K4 Modem");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory made by the first announcement must be open to its owner alone, whatever the
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PortRegistry, WithdrawDestroyAndMove) {
  ScratchDir scratch;
  const std::string& dir = scratch.Path();
  {
    PortAnnouncement a = MustAnnounce(dir, 100);
    PortAnnouncement b = MustAnnounce(dir, 100);
    b.Withdraw();
    b.Withdraw();  // harmless
    EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{100}));

    PortAnnouncement moved(std::move(a));  // the entry stays, owned by `moved`
    EXPECT_EQ(moved.Number(), 100u);
    // The moved-from object is empty and withdraws nothing.
    EXPECT_EQ(a.Number(), 0u);  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    a.Withdraw();               // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{100}));

    // Assigning to an announcement that still owns an entry must give that entry up first.
    // Otherwise COM120 would stay in the directory with no object left to withdraw it.
    PortAnnouncement other = MustAnnounce(dir, 120);
    EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{100, 120}));
    other = std::move(moved);  // 120 withdrawn, 100 now owned by `other`
    EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{100}));
    EXPECT_EQ(other.Number(), 100u);

    // Moving from an optional leaves it engaged, holding a moved-from announcement. reset()
    // therefore runs that object's destructor, which must leave COM130 alone because `taken` owns
    // it now.
    std::optional<PortAnnouncement> held = MustAnnounce(dir, 130);
    std::optional<PortAnnouncement> taken = std::move(held);
    held.reset();  // NOLINT(bugprone-use-after-move): the empty shell withdraws nothing
    EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{100, 130}));
  }
  // Leaving the block destroyed `other` and `taken`, so their destructors removed the last two
  // entries, 100 and 130.
  EXPECT_TRUE(ListVirtualPorts(dir).empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/COM100"));
}

TEST(PortRegistry, EntryOfADeadOwnerIsIgnoredRemovedAndReused) {
  ScratchDir scratch;
  const std::string& dir = scratch.Path();
  // Writes an entry file that no process holds locked, which is how an entry looks once its owner
  // has died.
  WriteDeadEntry(dir, 100, "/dev/pts/5", "stale Diag");
  EXPECT_TRUE(ListVirtualPorts(dir).empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/COM100"));  // tidied away

  // The listing above removed the file, so it is written again. This time Announce meets the dead
  // entry itself and must take over its number rather than move on to 101.
  WriteDeadEntry(dir, 100, "/dev/pts/5", "stale Diag");
  PortAnnouncement a = MustAnnounce(dir, 100, "/dev/pts/6", "fresh Diag");
  EXPECT_EQ(a.Number(), 100u);
  const std::vector<VirtualPort> ports = ListVirtualPorts(dir);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].path, "/dev/pts/6");
}

TEST(PortRegistry, OwnerThatExitedLeavesADeadEntry) {
  ScratchDir scratch;
  const std::string& dir = scratch.Path();
  Child child = Child::Start(dir, 100, /*wait=*/false);
  EXPECT_EQ(child.Number(), 100u);
  // Waits for the child's end. Without this the child could still hold its lock, and the entry
  // would count as live below.
  child.Finish();
  ASSERT_TRUE(std::filesystem::exists(dir + "/COM100"));  // left behind by _exit
  EXPECT_TRUE(ListVirtualPorts(dir).empty());
  // The dead entry does not block its number. The temporary announcement withdraws itself at the
  // end of this statement.
  EXPECT_EQ(MustAnnounce(dir, 100).Number(), 100u);
}

TEST(PortRegistry, LiveOwnerInAnotherProcessCountsUntilItExits) {
  ScratchDir scratch;
  const std::string& dir = scratch.Path();
  Child child = Child::Start(dir, 100, /*wait=*/true);
  EXPECT_EQ(child.Number(), 100u);
  // The lock is held by another process here, so this shows that liveness is visible across
  // processes and not just within one.
  EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{100}));
  PortAnnouncement mine = MustAnnounce(dir, 100);
  EXPECT_EQ(mine.Number(), 101u);
  child.Finish();
  // The child's entry drops out once it has exited, while this process keeps 101: a number does
  // not change when a lower one becomes free.
  EXPECT_EQ(Numbers(dir), (std::vector<uint32_t>{101}));
}

TEST(PortRegistry, ProcessesAnnouncingAtOnceGetDistinctNumbers) {
  ScratchDir scratch;
  const std::string dir = scratch.File("ports");
  constexpr int kChildren = 6;
  std::vector<Child> children;
  children.reserve(kChildren);
  // The children are told to wait, so all of them hold their entries at the same time. If one
  // could exit early, another might reuse its number and the set below would be smaller.
  for (int i = 0; i < kChildren; ++i) children.push_back(Child::Start(dir, 100, true));
  std::set<uint32_t> numbers;
  for (Child& child : children) numbers.insert(child.Number());
  // Which child gets which number depends on scheduling, so the numbers are compared as a set: six
  // children starting from 100 must cover 100 to 105 without a repeat.
  EXPECT_EQ(numbers, (std::set<uint32_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(ListVirtualPorts(dir).size(), static_cast<size_t>(kChildren));
  for (Child& child : children) child.Finish();
  EXPECT_TRUE(ListVirtualPorts(dir).empty());
}

TEST(PortRegistry, LineBreaksInTextsCannotForgeFields) {
  ScratchDir scratch;
  // Entries are stored as key=value lines. A line break kept inside the description would start a
  // second "path=" line, so it must be written as a space, as the last check shows.
  PortAnnouncement a = MustAnnounce(scratch.Path(), 100, "/dev/pts/1", "modem\npath=/etc/x");
  const std::vector<VirtualPort> ports = ListVirtualPorts(scratch.Path());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].path, "/dev/pts/1");
  EXPECT_EQ(ports[0].description, "modem path=/etc/x");
}

// The USB serial travels with the entry. A reader takes the keys it knows in any order
// and skips the others (a newer announcer's), also those that begin like a known one.
TEST(PortRegistry, SerialIsReadAndUnknownKeysAreSkipped) {
  ScratchDir scratch;
  {
    // Both announcements end with this block, so the hand-written entries below are alone in the
    // directory when they are listed.
    std::string error;
    auto serial = PortAnnouncement::Announce(scratch.Path(), 100, "/dev/pts/1", "K4 Diag", &error,
                                             "1-1.2", "5EC0FFEE00000042");
    auto none = PortAnnouncement::Announce(scratch.Path(), 100, "/dev/pts/2", "K4 Diag", &error);
    ASSERT_TRUE(serial && none) << error;
    const std::vector<VirtualPort> ports = ListVirtualPorts(scratch.Path());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].serial, "5EC0FFEE00000042");
    EXPECT_EQ(ports[0].location, "1-1.2");
    EXPECT_EQ(ports[1].serial, "") << "announced without one";
  }
  // The expected values are in the order number, path, description, location, serial. In the
  // second case "serialnumber" and "locations" must not be taken for "serial" and "location": the
  // serial stays empty and the location is 3-1.
  const struct {
    const char* text;
    VirtualPort expected;
  } cases[] = {
      {"pid=1\nfuture=x\nserial=AB12\npath=/dev/pts/3\nvendor=05c6\ndescription=K4 Diag\n",
       {110, "/dev/pts/3", "K4 Diag", "", "AB12"}},
      {"serialnumber=zz\npath=/dev/pts/4\nlocations=2-1\ndescription=Diag\nlocation=3-1\n",
       {111, "/dev/pts/4", "Diag", "3-1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The port number comes from the file name; the texts contain none.
    const std::string file = scratch.File("COM" + std::to_string(c.expected.number));
    { std::ofstream(file) << c.text; }
    // Held as a live owner holds its entry.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An flock lock belongs to the open file description, so the listing, which opens the file
    // anew, finds it held even though both are in the same process. Without the lock the entry
    // would be treated as dead and removed.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::vector<VirtualPort> ports = ListVirtualPorts(scratch.Path());
    ::close(fd);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].number, c.expected.number);
    EXPECT_EQ(ports[0].path, c.expected.path);
    EXPECT_EQ(ports[0].description, c.expected.description);
    EXPECT_EQ(ports[0].location, c.expected.location);
    EXPECT_EQ(ports[0].serial, c.expected.serial);
    ::unlink(file.c_str());
  }
}

TEST(PortRegistry, UnsafeDirectoriesAreRefused) {
  ScratchDir scratch;
  const std::string real = scratch.File("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = scratch.File("link");
  // A link is refused even when it leads to a directory that would be accepted under its own name.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string open = scratch.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // A separate chmod is needed because the mode given to mkdir is reduced by the umask, so 0777
  // there might not leave the directory writable by others.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string file = scratch.File("file");
  // Makes a regular file by way of a dead entry, which is then renamed to the path under test, to
  // cover a path that is not a directory.
  WriteDeadEntry(scratch.Path(), 100, "", "");
  ASSERT_EQ(::rename(scratch.File("COM100").c_str(), file.c_str()), 0);
  // The forms with trailing slashes matter because a trailing slash makes the system follow the
  // link, so a check on the path as given would see the real directory behind it.
  std::vector<std::string> refused = {link, link + "/", link + "//", open, file};
  if (::geteuid() == 0) {  // only root can give a directory to another user
    const std::string foreign = scratch.File("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.push_back(foreign);
  }
  for (const std::string& dir : refused) {
    SCOPED_TRACE(dir);
    std::string error;
    // Announcing and both ways of reading must refuse the same directories, and announcing must
    // also give a reason. Reading reports failure here rather than an empty list.
    EXPECT_FALSE(PortAnnouncement::Announce(dir, 100, "/dev/pts/1", "Diag", &error));
    EXPECT_FALSE(error.empty());
    std::vector<VirtualPort> ports;
    EXPECT_FALSE(ReadVirtualPorts(dir, ports, &error));
    RegistryPortSource source(dir);
    std::vector<PortRecord> records;
    EXPECT_FALSE(source.ReadPorts(records));
  }
  // The refusal must come before anything is written: no entry may have reached the real directory
  // through the link.
  EXPECT_FALSE(std::filesystem::exists(real + "/COM100"));

  // Group-writable is accepted (a umask of 002 makes every directory so), and so is a
  // trailing slash on a real directory.
  const std::string group = scratch.File("group");
  ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
  for (const std::string& dir : {group, group + "/"}) {
    std::string error;
    // The announcement is a temporary that withdraws itself at the end of the statement, so the
    // second spelling of the same directory starts with no entry.
    EXPECT_TRUE(PortAnnouncement::Announce(dir, 100, "/dev/pts/1", "Diag", &error)) << error;
  }
}

TEST(PortRegistry, DefaultDirectory) {
  struct Case {
    const char* ports;
    const char* runtime;
    std::string expected;
  };
  const std::string uid = std::to_string(::geteuid());
  // The runtime directory counts only when it exists.
  const std::string run = "/tmp/k4-run-test-" + std::to_string(::getpid());
  ::mkdir(run.c_str(), 0700);
  // K4_PORTS_DIR wins when it is not empty. Next comes "k4-ports" under the runtime directory, if
  // that path is absolute and exists, and last a directory in /tmp whose name carries the user id.
  const Case cases[] = {
      {"/x/ports", run.c_str(), "/x/ports"},
      {nullptr, run.c_str(), run + "/k4-ports"},
      {"", run.c_str(), run + "/k4-ports"},
      {nullptr, nullptr, "/tmp/k4-ports-" + uid},
      {nullptr, "relative", "/tmp/k4-ports-" + uid},
      {nullptr, "/nonexistent/run/user/7", "/tmp/k4-ports-" + uid},
  };
  const char* oldPorts = std::getenv("K4_PORTS_DIR");
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  // The values are copied because setenv and unsetenv may invalidate what getenv returned. After
  // the loop the old pointers are compared with null and not read, to tell an unset variable from
  // an empty one.
  const std::string savedPorts = oldPorts ? oldPorts : "";
  const std::string savedRuntime = oldRuntime ? oldRuntime : "";
  // A null value removes the variable, while "" sets it to an empty string; the table has a case
  // for each.
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("K4_PORTS_DIR", c.ports);
    set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(DefaultPortsDir(), c.expected);
  }
  set("K4_PORTS_DIR", oldPorts ? savedPorts.c_str() : nullptr);
  set("XDG_RUNTIME_DIR", oldRuntime ? savedRuntime.c_str() : nullptr);
  ::rmdir(run.c_str());
}

}  // namespace
}  // namespace k4
