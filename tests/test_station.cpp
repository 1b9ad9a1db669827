// What a station's tablets share: the write gate (who waits for a place, who never does,
// the close), one port scan per pass, one release of the images.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include <sys/stat.h>

#include "base/file_names.h"
#include "engine/session_log.h"
#include "engine/station.h"
#include "engine/write_gate.h"
#include "package/paths.h"
#include "ports/port_scanner.h"
#include "support/recording_tones.h"
#include "support/recording_view.h"
#include "support/scoped_home.h"

namespace k4::test {
namespace {

constexpr uint32_t kObserveMs = 30000;  // an upper bound for a state, never a pace

TEST(WriteGate, ATabletInNormalModeWaitsARecoveredOneNever) {
  WriteGate gate(1);
  WriteGate::Hold first;
  ASSERT_TRUE(first.Take(&gate));

  std::atomic<bool> toldToWait{false};
  auto second = std::async(std::launch::async, [&] {
    WriteGate::Hold hold;
    const bool taken = hold.Take(&gate, [&] { toldToWait = true; });
    return taken;
  });
  ASSERT_TRUE(gate.AwaitWaiters(1, kObserveMs));
  EXPECT_TRUE(toldToWait);

  // A tablet being recovered goes through at once, beyond the limit.
  {
    WriteGate::Hold recovery;
    recovery.TakeNow(&gate);
    EXPECT_EQ(gate.Holders(), 2);
    first.Release();
    // One place is still held: the waiting tablet goes on waiting.
    EXPECT_EQ(gate.Holders(), 1);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The gate's own answer, not the waiter's pace: a third tablet that asks now is told
    // to wait beside it (counted as the second waiter) and the holder stays alone.
    auto third = std::async(std::launch::async, [&] {
      WriteGate::Hold hold;
      return hold.Take(&gate);
    });
    EXPECT_TRUE(gate.AwaitWaiters(2, kObserveMs)) << "a tablet was let in with no place free";
    EXPECT_EQ(gate.Holders(), 1);
    recovery.Release();
    EXPECT_TRUE(third.get());
  }
  EXPECT_TRUE(second.get());
  EXPECT_EQ(gate.Holders(), 0) << "the hold gives its place back";
}

TEST(WriteGate, UnlimitedNeverWaitsAndCloseReleasesWaiters) {
  WriteGate unlimited;
  WriteGate::Hold a, b;
  bool waited = false;
  ASSERT_TRUE(a.Take(&unlimited, [&] { waited = true; }));
  ASSERT_TRUE(b.Take(&unlimited, [&] { waited = true; }));
  EXPECT_FALSE(waited);
  WriteGate::Hold none;
  EXPECT_TRUE(none.Take(nullptr)) << "no gate: one tablet, nothing to wait for";

  WriteGate gate(1);
  WriteGate::Hold held;
  ASSERT_TRUE(held.Take(&gate));
  auto waiter = std::async(std::launch::async, [&] {
    WriteGate::Hold hold;
    return hold.Take(&gate);
  });
  ASSERT_TRUE(gate.AwaitWaiters(1, kObserveMs));
  gate.Close();
  EXPECT_FALSE(waiter.get()) << "closing gives no place";
}

TEST(Station, WatchersShareOneScanAndTheImagesAreReleasedOnce) {
  ScopedHome home;
  Station station(StationOptions{});
  std::vector<PortRecord> first, second;
  ASSERT_TRUE(station.Scanner().Snapshot(first));
  ASSERT_TRUE(station.Scanner().Snapshot(second));
  // A long pause of this thread would let the snapshot age: then the count is 2, never more.
  EXPECT_LE(station.Scanner().Enumerations(), 2);
  EXPECT_GE(station.Scanner().Enumerations(), 1);

  SessionOptions a, b;
  station.Bind(a, "left");
  station.Bind(b, "right");
  EXPECT_EQ(a.writeGate, &station.Gate());
  EXPECT_EQ(b.slot, "right");
  ASSERT_TRUE(a.releaseImages(nullptr));
  const std::string system = WorkFilePath(GetWorkFolder(), "system.img");
  struct stat before {};
  ASSERT_EQ(::stat(system.c_str(), &before), 0);
  ASSERT_TRUE(b.releaseImages(nullptr));
  struct stat after {};
  ASSERT_EQ(::stat(system.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the second tablet's session released them again";
}

// A snapshot younger than the scanner's age serves every later watcher; an age of 0
// enumerates for each. No pause of this thread can turn the first case into two.
TEST(PortScanner, EnumeratesOnlyWhenTheSnapshotHasAged) {
  ScopedHome home;
  const struct {
    uint32_t maxAgeMs;
    int enumerations;
  } cases[] = {{24u * 3600 * 1000, 1}, {0, 2}};
  for (const auto& c : cases) {
    PortScanner scanner(c.maxAgeMs);
    std::vector<PortRecord> first, second;
    ASSERT_TRUE(scanner.Snapshot(first)) << c.maxAgeMs;
    ASSERT_TRUE(scanner.Snapshot(second)) << c.maxAgeMs;
    EXPECT_EQ(scanner.Enumerations(), c.enumerations) << c.maxAgeMs;
  }
}

TEST(Station, SlotFolderNamesStayInsideTheWorkingFolder) {
  const struct {
    const char* slot;
    const char* folder;
  } cases[] = {{"1-1.2", "1-1.2"}, {"bench A", "bench_A"}, {"../x", ".._x"}, {"..", "__"},
               {"a/b", "a_b"}};
  for (const auto& c : cases) EXPECT_EQ(SlotFolderName(c.slot), c.folder) << c.slot;
}

// A slot does not take again the tablet that has just passed there (it comes back after its
// restart); a tablet that failed, or another one, is taken.
TEST(Station, ASlotRemembersTheTabletThatPassedThere) {
  Station station(StationOptions{});
  SessionOptions left, right;
  station.Bind(left, "left");
  station.Bind(right, "right");
  const std::string a = "356938035643809", b = "490154203237518";

  EXPECT_EQ(left.takeTablet(a), std::nullopt);
  EXPECT_TRUE(station.Ended("left", SessionEnding::Passed));
  EXPECT_EQ(left.takeTablet(a), IDB_PASS) << "back after its restart";
  EXPECT_FALSE(station.Ended("left", SessionEnding::Stopped)) << "no ending of its own";
  EXPECT_EQ(right.takeTablet(a), std::nullopt) << "another slot remembers nothing of it";
  EXPECT_TRUE(station.Ended("right", SessionEnding::Failed));

  EXPECT_EQ(left.takeTablet(b), std::nullopt);
  EXPECT_TRUE(station.Ended("left", SessionEnding::Failed));
  EXPECT_EQ(left.takeTablet(b), std::nullopt) << "a tablet that failed is taken again";
  EXPECT_TRUE(station.Ended("left", SessionEnding::Stopped));
  EXPECT_EQ(left.takeTablet(a), IDB_PASS) << "still the last tablet that passed";
  EXPECT_FALSE(station.Ended("left", SessionEnding::Stopped));

  // A recovery names its tablet before it starts.
  station.Recovering("right", b);
  EXPECT_TRUE(station.Ended("right", SessionEnding::Passed));
  EXPECT_EQ(right.takeTablet(b), IDB_PASS);
}

// Two sockets are two slots whatever their names say: the backup folder, the session ids
// and the memory of the last tablet follow the USB location (settings refuse names that
// read alike; the station does not lean on that).
TEST(Station, TwoLocationsShareNothingWhateverTheirNames) {
  Station station(StationOptions{0, {}, {{"left", "1-1.2"}, {"left", "1-1.3"}}});
  SessionOptions a, b;
  station.Bind(a, "1-1.2");
  station.Bind(b, "1-1.3");
  EXPECT_EQ(a.slot, "left");
  EXPECT_EQ(b.slot, "left") << "the name is only shown";
  EXPECT_NE(SlotFolderName(a.slotLocation), SlotFolderName(b.slotLocation));
  EXPECT_EQ(SlotFolderName(a.slotLocation), "1-1.2");
  EXPECT_NE(NewSessionId(1700000000, a.slotLocation), NewSessionId(1700000000, b.slotLocation));

  const std::string imei = "356938035643809";
  EXPECT_EQ(a.takeTablet(imei), std::nullopt);
  EXPECT_TRUE(station.Ended("1-1.2", SessionEnding::Passed));
  EXPECT_EQ(b.takeTablet(imei), std::nullopt) << "the other socket's memory is its own";
  EXPECT_TRUE(station.Ended("1-1.3", SessionEnding::Failed));
  EXPECT_EQ(a.takeTablet(imei), IDB_PASS) << "the first socket still remembers it";
  EXPECT_FALSE(station.Ended("1-1.2", SessionEnding::Stopped));
}

// A slot's state lives in the station: Ready while its engine offers START and no press
// of it is being handled; a press takes it (one at a time) and a refusal leaves it as the
// engine says. The watcher stays parked here, so that only the test's calls move it.
TEST(Station, ASlotIsReadyOnlyWhileStartIsOfferedAndNoPressIsHandled) {
  // Tells when the watcher has made its first call (START off, before its first pass).
  struct FirstCallView : RecordingView {
    std::promise<void> watching;
    std::once_flag once;
    void EnableStart(bool enable) override {
      RecordingView::EnableStart(enable);
      std::call_once(once, [this] { watching.set_value(); });
    }
  };
  ScopedHome home;
  Station station(StationOptions{0, {[] { return true; }, nullptr}, {{"left", "1-1.2"}}});
  FirstCallView view;
  auto watching = view.watching.get_future();
  RecordingTones tones;
  std::optional<WatcherGate::Hold> parked;
  SlotSetup setup;
  setup.view = &view;
  setup.tones = &tones;
  setup.beforeWatching = [&](Engine& engine) { parked.emplace(engine.Report().HoldWatcher()); };
  Engine* engine = station.AddSlot("1-1.2", setup);
  ASSERT_NE(engine, nullptr);
  watching.wait();
  ASSERT_TRUE(engine->Report().Gate().WaitForStop());
  EXPECT_EQ(station.AddSlot("1-1.2", setup), nullptr) << "one slot per location";

  SlotState state = station.StateAt("1-1.2");
  EXPECT_EQ(state.run, RunState::Idle);
  EXPECT_EQ(state.place, TabletPlace::None);
  EXPECT_FALSE(station.Press("1-1.2", nullptr)) << "START is not offered";

  // As the window does after a refusal: START stays on.
  engine->Report().View().EnableStart(true);
  EXPECT_EQ(station.StateAt("1-1.2").run, RunState::Ready);
  EXPECT_TRUE(view.StartEnabled()) << "the program's view draws it as before";
  // The press's worker waits until the test has tried a second press.
  std::promise<void> triedAgain;
  std::promise<std::pair<StartResult, SlotState>> heard;
  view.SetMessageBoxHook(
      [&, wait = triedAgain.get_future().share()](const std::string&) { wait.wait(); });
  ASSERT_TRUE(station.Press("1-1.2", [&](StartResult r) {
    heard.set_value({r, station.StateAt("1-1.2")});
  }));
  EXPECT_NE(station.StateAt("1-1.2").run, RunState::Ready) << "a press is being handled";
  EXPECT_FALSE(station.Press("1-1.2", nullptr)) << "one press at a time";
  triedAgain.set_value();
  // No software version known: refused as not prepaid; START stays on, and the state
  // says so before the program hears of the press.
  const auto [pressed, then] = heard.get_future().get();
  EXPECT_EQ(pressed, StartResult::NotPrepaid);
  EXPECT_EQ(then.run, RunState::Ready);
  EXPECT_EQ(engine->Report().PauseLevel(), 1) << "the press gave its level back; the test's stays";
  EXPECT_EQ(view.MessageBoxes().size(), 1u);
  station.Shutdown();
}

}  // namespace
}  // namespace k4::test
