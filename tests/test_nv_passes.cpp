// The IMEI check, the NV backup and the NV restore against the simulated tablet over a
// pty, and against a silent scripted device where nothing may be sent at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "base/clock.h"
#include "base/format.h"
#include "context/reporting.h"
#include "nv/nv_items.h"
#include "nv/nv_texts.h"
#include "support/pty_peer.h"
#include "support/recording_view.h"
#include "support/sim_process.h"
#include "support/writer_fixture.h"

namespace k4 {
namespace {

using test::Bytes;

constexpr double kScale = 0.02;  // the tool's waits and the simulator's alike

using test::ReadBytes;
using test::WriteBytes;

std::vector<NvItemRecord> Records(const std::string& path) {
  const auto bytes = ReadBytes(path);
  if (!bytes) return {};
  auto records = ParseNvBackup(*bytes);
  EXPECT_TRUE(records) << path << " is " << bytes->size() << " bytes";
  return records.value_or(std::vector<NvItemRecord>{});
}

Bytes FileOf(const std::vector<NvItemRecord>& records) {
  Bytes file;
  for (const auto& r : records) {
    const auto b = EncodeNvRecord(r);
    file.insert(file.end(), b.begin(), b.end());
  }
  return file;
}

NvItemRecord Saved(uint16_t id, uint8_t seed, uint16_t status = 0) {
  NvItemRecord r;
  r.itemId = id;
  for (size_t i = 0; i < r.data.size(); ++i) r.data[i] = static_cast<uint8_t>(seed + 7 * i);
  r.status = status;
  return r;
}

// The items of a full backup, in the order of the file: the list's numbers and 88.
std::vector<uint16_t> FullBackupList() {
  std::vector<uint16_t> items;
  for (uint16_t n = 0; n < 5511; ++n) {
    if (n == 88 || IsBackupItem(n)) items.push_back(n);
  }
  return items;
}

class NvPasses : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("K4_PORTS_DIR", (m_dir / "ports").c_str(), 1); }
  void TearDown() override { ::unsetenv("K4_PORTS_DIR"); }

  void StartSim(std::vector<std::string> args = {}) {
    m_sim = std::make_unique<test::SimProcess>(K4_SIM_BINARY, m_dir / "state", m_dir / "ports", std::move(args),
                                               kScale);
    const auto at = m_sim->WaitAttached(10000);
    ASSERT_TRUE(at);
    ASSERT_TRUE(Packet().Open(static_cast<int>(at->number)));
  }
  void Arm(const std::string& fault) { ASSERT_EQ(m_sim->Control("fault " + fault), "ok") << fault; }
  void ClearFaults() { ASSERT_EQ(m_sim->Control("clear-faults"), "ok"); }

  CPacket& Packet() { return *m_doc.m_pPacket; }
  // The tablet's item as the tool reads it now.
  std::array<uint8_t, 128> DeviceItem(uint16_t id) {
    std::array<uint8_t, 128> data{};
    uint16_t status = 0;
    EXPECT_TRUE(Packet().DiagNvRead(id, data, status)) << id << ": " << Packet().m_strLastError;
    return data;
  }
  std::string BackupPath() const { return m_dir / "NvBackUp.nvm"; }
  // The NV reads the tablet traced since the last call.
  std::vector<std::string> NvReads() {
    std::vector<std::string> reads;
    const auto lines = m_sim->Lines();
    for (size_t i = m_linesSeen; i < lines.size(); ++i) {
      if (lines[i].rfind("note nv read ", 0) == 0) reads.push_back(lines[i].substr(5));
    }
    m_linesSeen = lines.size();
    return reads;
  }
  size_t m_linesSeen = 0;

  clock::ScopedTimeScale m_scale{kScale};
  test::SimTempDir m_dir;
  std::unique_ptr<test::SimProcess> m_sim;
  CVeltroUpdateDoc m_doc;
  test::RecordingView m_view;
  Reporter m_reporter{m_doc, m_view};
};

TEST_F(NvPasses, ImeiCheck) {
  StartSim();
  EXPECT_TRUE(CheckImei(m_reporter));
  Arm("zeroimei:once");
  EXPECT_FALSE(CheckImei(m_reporter)) << "fifteen zero digits";
  Arm("nv:550:fail:once");
  EXPECT_FALSE(CheckImei(m_reporter)) << "item 550 not readable";
  EXPECT_TRUE(CheckImei(m_reporter));
}

// One pass through the items below the IMEI: a status-5 item read once, a failed read
// read again, an ordinary item failing twice stored with its status, and the IMEI failing
// twice, which stops the pass with what it has.
TEST_F(NvPasses, BackupStopsAtTheImeiKeepingTheItemsBefore) {
  StartSim({"--fault", "nv:23:inactive:once", "--fault", "nv:131:fail:once", "--fault", "nv:133:fail:n=2",
            "--fault", "nv:550:fail:n=2"});
  EXPECT_FALSE(BackupNvItems(m_reporter, BackupPath()));

  const auto records = Records(BackupPath());
  ASSERT_EQ(records.size(), 33U);
  std::vector<uint16_t> ids;
  for (const auto& r : records) ids.push_back(r.itemId);
  EXPECT_EQ(std::vector<uint16_t>(ids.begin(), ids.begin() + 6), (std::vector<uint16_t>{22, 23, 88, 90, 131, 133}));
  EXPECT_EQ(ids.back(), 545);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const auto& r : records) {
    EXPECT_EQ(r.reserved1 | r.reserved2, 0);
    if (r.itemId == 23) {
      EXPECT_EQ(r.status, 5) << "stored after a single read";
      EXPECT_EQ(r.data, (std::array<uint8_t, 128>{}));
    } else if (r.itemId == 133) {
      EXPECT_EQ(r.status, 4) << "the device's status of the second read";
      EXPECT_EQ(r.data, (std::array<uint8_t, 128>{}));
    } else {
      EXPECT_EQ(r.status, 0) << r.itemId;
      EXPECT_EQ(r.data[0], static_cast<uint8_t>(r.itemId)) << "the device's data, item " << r.itemId;
    }
  }

  const auto lines = m_view.StatusLines();
  auto after = [&](const std::string& line) {
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() || it + 1 == lines.end() ? std::string("(none)") : *(it + 1);
  };
  EXPECT_EQ(after("Backup NV Item ID = 23 ..."), "Backup NV Item ID = 88 ...");
  EXPECT_EQ(after("Backup NV Item ID = 131 ..."), "Backup this item again...");
  EXPECT_EQ(after("Backup this item again..."), "Backup NV Item ID = 133 ...");
  EXPECT_EQ(after("Backup NV Item ID = 133 ..."), "Backup this item again...");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Backup this item again..."), 3) << "131, 133 and 550";
  EXPECT_EQ(ids[5], 133);
  EXPECT_EQ(ids[6], 141) << "the pass goes on after it";
  EXPECT_EQ(lines.back(), "Backup this item again...");
  EXPECT_EQ(lines[lines.size() - 2], "Backup NV Item ID = 550 ...");
  EXPECT_TRUE(m_view.MessageBoxes().empty());
}

// A silent tablet stops the pass at item 22 with an empty file; each new pass first
// moves the earlier file aside and says where it went.
TEST_F(NvPasses, SilentDeviceStopsAtTheFirstItemAndEarlierBackupsAreKept) {
  StartSim({"--fault", "drop:diag:0x26"});
  const std::regex keptName(R"(NvBackUp-\d{8}-\d{6}(-\d+)?\.nvm)");
  std::vector<std::string> kept;
  for (const std::string earlier : {"first", "second"}) {
    SCOPED_TRACE(earlier);
    WriteBytes(BackupPath(), Bytes(earlier.begin(), earlier.end()));
    m_view.ClearCalls();
    std::vector<std::pair<std::string, std::string>> moves;
    EXPECT_FALSE(BackupNvItems(m_reporter, BackupPath(), [&moves](const std::string& from, const std::string& to) {
      moves.emplace_back(from, to);
    }));
    EXPECT_EQ(m_view.StatusLines(), (std::vector<std::string>{"Backup NV Item ID = 22 ...", "Backup this item again..."}));
    EXPECT_EQ(ReadBytes(BackupPath()), Bytes{}) << "an empty backup file";

    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.Path())) {
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, keptName) && ReadBytes(e.path()) == Bytes(earlier.begin(), earlier.end())) {
        found.push_back(e.path().string());
      }
    }
    ASSERT_EQ(found.size(), 1U) << "the earlier backup, renamed beside it";
    kept.push_back(found[0]);
    EXPECT_EQ(moves, (std::vector<std::pair<std::string, std::string>>{{BackupPath(), found[0]}}))
        << "the move is told, so that the session log can follow it";
    EXPECT_EQ(m_view.MessageBoxes(), (std::vector<std::string>{Format(texts::kEarlierBackupKept, found[0].c_str())}));
    // The box comes before the first request of the pass.
    EXPECT_EQ(m_view.Calls().front().op, "ShowMessageBox");
  }
  EXPECT_NE(kept[0], kept[1]);
  EXPECT_EQ(ReadBytes(kept[0]), Bytes({'f', 'i', 'r', 's', 't'}));
}

TEST_F(NvPasses, BackupWriteErrorFailsThePass) {
  StartSim();
  // The file may not grow past three records and a bit: the fourth write comes up short.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 3 * 136 + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = BackupNvItems(m_reporter, BackupPath());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(ok);
  const auto lines = m_view.StatusLines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines.back(), texts::kBackupCreateFailed);
  EXPECT_EQ(lines[lines.size() - 2], "Backup NV Item ID = 90 ...") << "no item read after the failed write";
}

// The pass succeeds only for a file that its sync made durable and that reads back as
// written.
TEST_F(NvPasses, BackupFailsWhenItsSyncFailsOrTheFileReadsBackOtherwise) {
  StartSim();
  const struct {
    const char* name;
    SyncCall sync;
  } cases[] = {
      {"sync fails", [](int) { errno = EIO; return -1; }},
      {"file changed under the pass",
       [](int fd) {
         const char byte = 0x7F;
         if (::pwrite(fd, &byte, 1, 4) != 1) {}  // the folder's descriptor refuses it
         return ::fsync(fd);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(BackupPath());
    std::vector<uint8_t> written{1, 2, 3};
    EXPECT_FALSE(BackupNvItems(m_reporter, BackupPath(), {}, &written, c.sync)) << c.name;
    EXPECT_EQ(m_view.StatusLines().back(), texts::kBackupCreateFailed) << c.name;
    EXPECT_EQ(written, (std::vector<uint8_t>{1, 2, 3})) << c.name;
  }
  std::vector<uint8_t> written;
  std::filesystem::remove(BackupPath());
  ASSERT_TRUE(BackupNvItems(m_reporter, BackupPath(), {}, &written, [](int fd) { return ::fsync(fd); }));
  EXPECT_EQ(ReadBackupFile(BackupPath()), written);
}

// The kept backup is the one that lived through the upgrade; it must come back exactly.
struct StopCase {
  const char* fault;
  const char* lastStatus;
};

TEST_F(NvPasses, RestoreStopsAtTheFirstItemThatDoesNotComeBackAndKeepsTheFile) {
  StartSim();
  const Bytes file = FileOf({Saved(23, 0x11), Saved(133, 0x22)});
  const auto item133 = DeviceItem(133);
  const StopCase cases[] = {
      {"nv:23:corrupt", "Restore NV Item = 23 : read check "},  // read back differs in one byte
      {"drop:diag:0x26", "NV_RWOPFAILED_S"},                    // read-back not answered
      {"nv:23:fail", "Restore this NV again..."},               // both writes fail
      {"diagerr:0x41:code=0x42", "SendSPC Error!"},
      {"drop:diag:0x29", "Enter offline mode fail when restore NV!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    WriteBytes(BackupPath(), file);
    Arm(c.fault);
    m_view.ClearCalls();
    EXPECT_FALSE(RestoreNvItems(m_reporter, BackupPath()).completed);
    EXPECT_EQ(m_view.StatusLine(), c.lastStatus);
    EXPECT_EQ(ReadBytes(BackupPath()), file) << "the backup stays as it was";
    ClearFaults();
    EXPECT_EQ(DeviceItem(133), item133) << "nothing written after the stop";
  }
}

TEST_F(NvPasses, RestoreWritesSavedRecordsAndSkipsTheRest) {
  StartSim();
  const auto item90 = DeviceItem(90);
  // The read-only item as the tablet holds it: refused, and found as saved.
  NvItemRecord readOnly = Saved(571, 0x34);
  readOnly.data = DeviceItem(571);
  WriteBytes(BackupPath(), FileOf({Saved(23, 0x31), Saved(90, 0x32, 5), Saved(131, 0x33, 0xFFFF),
                                  Saved(133, 0x35), readOnly}));
  // Item 453's write and the first record's write go unanswered.
  Arm("drop:diag:0x27:n=6");
  ASSERT_EQ(m_sim->Control("trace on"), "ok");
  const NvRestoreResult result = RestoreNvItems(m_reporter, BackupPath());
  EXPECT_TRUE(result.Restored());
  EXPECT_TRUE(result.notRestored.empty());
  ASSERT_EQ(m_sim->Control("trace off"), "ok");
  ASSERT_TRUE(m_sim->WaitFor("note trace off"));
  // Each read-back asks with the record's byte 0 and 127 zeros; a refused item is read
  // once as the backup reads it.
  EXPECT_EQ(NvReads(), (std::vector<std::string>{"nv read 23 data 31 00*127", "nv read 133 data 35 00*127",
                                                 "nv read 571 data 00*128"}));
  EXPECT_EQ(m_view.StatusLines(), (std::vector<std::string>{"Send SPC", "Restore NV Item = 23 ", "NV_RWOPFAILED_S",
                                                     "Restore this NV again...", "Restore NV Item = 133 ",
                                                     "Restore NV Item = 133 : read check ",
                                                     "Restore NV Item = 571 ", "NV_READONLY_S"}));
  EXPECT_FALSE(std::filesystem::exists(BackupPath()));
  EXPECT_EQ(m_view.BarPosition(), 97) << "93 + 6 x 544 / 680 for the last record";
  EXPECT_EQ(DeviceItem(23), Saved(23, 0x31).data);
  EXPECT_EQ(DeviceItem(133), Saved(133, 0x35).data);
  EXPECT_EQ(DeviceItem(90), item90) << "a record that was not saved is not written";

  // An empty backup: offline, item 453 with byte 0 = 1, the SPC, and the file goes.
  WriteBytes(BackupPath(), {});
  m_view.ClearCalls();
  EXPECT_TRUE(RestoreNvItems(m_reporter, BackupPath()).Restored());
  EXPECT_EQ(m_view.StatusLines(), (std::vector<std::string>{"Send SPC"}));
  EXPECT_FALSE(std::filesystem::exists(BackupPath()));
  std::array<uint8_t, 128> flag{1};
  EXPECT_EQ(DeviceItem(453), flag);

  // A file the operator named stays.
  WriteBytes(BackupPath(), {});
  EXPECT_TRUE(RestoreNvItems(m_reporter, BackupPath(), AfterRestore::KeepFile).Restored());
  EXPECT_TRUE(std::filesystem::exists(BackupPath()));
}

// A write answered "not active" or "read-only" is read back once, with the data the
// backup pass sends (zeros): the item counts as restored only when it holds the saved
// bytes; one that does not is named and keeps the backup, and the IMEI item among them
// fails the restore. The pass goes on after a refused item either way.
TEST_F(NvPasses, ARefusedWriteIsReadBackOnceAndNothingIsGivenUpSilently) {
  StartSim();
  NvItemRecord otherImei = Saved(550, 0);
  otherImei.data = {8, 0x4A, 0x09, 0x51, 0x24, 0x30, 0x32, 0x57, 0x81};  // 490154203237518
  const struct {
    const char* what;
    std::vector<NvItemRecord> records;
    const char* fault;
    std::vector<uint16_t> notRestored;
    bool restored;
  } cases[] = {
      {"answered 5, the bytes there", {Saved(133, 0x41), Saved(1058, 0x44)}, "nv:133:inactive:keep:once", {}, true},
      {"answered 7, other bytes", {Saved(133, 0x42), Saved(571, 0x43), Saved(1058, 0x45)}, nullptr, {571}, true},
      {"IMEI item refused", {Saved(22, 0x46), otherImei, Saved(1058, 0x47)}, "nv:550:inactive:write:once", {550}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = FileOf(c.records);
    WriteBytes(BackupPath(), file);
    if (c.fault != nullptr) Arm(c.fault);
    ASSERT_EQ(m_sim->Control("trace on"), "ok");
    const NvRestoreResult result = RestoreNvItems(m_reporter, BackupPath());
    ASSERT_EQ(m_sim->Control("trace off"), "ok");
    ASSERT_TRUE(m_sim->WaitFor("note trace off"));
    ClearFaults();
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.notRestored, c.notRestored);
    EXPECT_EQ(result.Restored(), c.restored);
    if (c.notRestored.empty()) {
      EXPECT_FALSE(std::filesystem::exists(BackupPath()));
    } else {
      EXPECT_EQ(ReadBytes(BackupPath()), file) << "kept as it was";
    }
    // The refused item gets exactly one read of its own, the written ones their read-back.
    std::vector<std::string> expected;
    for (const NvItemRecord& r : c.records) {
      const bool refused = r.itemId == 571 || r.itemId == 550 || (r.itemId == 133 && c.fault != nullptr);
      expected.push_back(Format("nv read %d data ", r.itemId) +
                         (refused ? std::string("00*128") : Format("%02X 00*127", r.data[0])));
    }
    EXPECT_EQ(NvReads(), expected);
    EXPECT_EQ(DeviceItem(1058), c.records.back().data) << "the pass went on after the refused item";
  }
  EXPECT_EQ(NotRestoredNote(std::vector<uint16_t>{571, 1323}), "2 NV item(s) could not be restored: 571, 1323");
}

// Where nothing may reach the device: a silent scripted device records every request.
TEST(NvNothingSent, RefusalsComeBeforeAnyRequest) {
  clock::ScopedTimeScale scale(kScale);
  test::SimTempDir dir;
  const std::string path = dir / "NvBackUp.nvm";
  // Files that no backup pass writes: each item of the list (or 88) at most once, ascending.
  auto ids = [](std::vector<uint16_t> items) {
    std::vector<NvItemRecord> records;
    for (uint16_t id : items) records.push_back(Saved(id, static_cast<uint8_t>(id)));
    return FileOf(records);
  };
  std::vector<uint16_t> all = FullBackupList();
  all.push_back(all.back());
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // nothing: no file
    bool backup;
    std::string status;
    size_t requests;  // all of them offline requests
  } cases[] = {
      {"backup into a missing folder", std::nullopt, true, texts::kBackupCreateFailed, 0},
      {"restore a missing file", std::nullopt, false, texts::kRestoreCannotOpen, 0},
      {"restore 137 bytes", Bytes(137, 0), false, texts::kRestoreDamaged, 0},
      {"restore 70,585 bytes", Bytes(70585, 0), false, texts::kRestoreDamaged, 0},
      {"restore item 550 twice", ids({22, 550, 550}), false, texts::kRestoreDamaged, 0},
      {"restore item 0", ids({0, 22}), false, texts::kRestoreDamaged, 0},
      {"restore items out of order", ids({22, 90, 88}), false, texts::kRestoreDamaged, 0},
      {"restore an item outside the list", ids({22, 24}), false, texts::kRestoreDamaged, 0},
      {"restore 520 records", ids(all), false, texts::kRestoreDamaged, 0},
      {"restore to a device that never goes offline", ids({22}), false, texts::kRestoreOfflineFailed, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPeer peer;
    peer.Serve([](const Bytes&) { return std::nullopt; });
    CVeltroUpdateDoc doc;
    ASSERT_TRUE(doc.m_pPacket->OpenPath(peer.SlavePath()));
    test::RecordingView view;
    Reporter reporter(doc, view);
    std::filesystem::remove(path);
    if (c.file) WriteBytes(path, *c.file);
    const bool ok = c.backup ? BackupNvItems(reporter, dir / "gone/NvBackUp.nvm")
                              : RestoreNvItems(reporter, path).completed;
    EXPECT_FALSE(ok);
    EXPECT_EQ(view.StatusLine(), c.status);
    if (c.requests > 0) peer.WaitForRequests(c.requests, 5000);
    const auto requests = peer.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) EXPECT_EQ(test::ToHex(r), test::ToHex(test::Framed({0x29, 0x01, 0x00})));
    if (c.file) {
      EXPECT_EQ(ReadBytes(path), *c.file) << "the file stays";
    }
  }
}

// The whole list once, out and back in, as an upgrade does it, at real time (a pass
// without failures waits only 1.2 s of its own); prints how long each pass took.
TEST_F(NvPasses, FullBackupAndRestoreRoundTrip) {
  StartSim();
  clock::ScopedTimeScale realTime(1.0);
  ASSERT_TRUE(CheckImei(m_reporter));
  uint64_t start = clock::TickMs();
  ASSERT_TRUE(BackupNvItems(m_reporter, BackupPath()));
  const uint64_t backupMs = clock::TickMs() - start;

  const auto bytes = ReadBytes(BackupPath());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 70584U);
  auto records = Records(BackupPath());
  ASSERT_EQ(records.size(), 519U);
  std::vector<uint16_t> ids;
  for (const auto& r : records) ids.push_back(r.itemId);
  EXPECT_EQ(std::vector<uint16_t>(ids.begin(), ids.begin() + 5), (std::vector<uint16_t>{22, 23, 88, 90, 131}));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  size_t inactive = 0;
  for (const auto& r : records) inactive += r.status == 5 ? 1 : 0;
  EXPECT_EQ(inactive, 9U) << "the simulated tablet's inactive items";
  EXPECT_EQ(m_view.BarPosition(), 5);

  // The saved data goes back: change one record to see it arrive.
  records[1] = Saved(23, 0x5A);
  WriteBytes(BackupPath(), FileOf(records));
  m_view.ClearCalls();
  start = clock::TickMs();
  ASSERT_TRUE(RestoreNvItems(m_reporter, BackupPath()).Restored());
  const uint64_t restoreMs = clock::TickMs() - start;
  EXPECT_FALSE(std::filesystem::exists(BackupPath()));
  EXPECT_EQ(m_view.StatusLine(), "Restore NV Item = 4994 : read check ");
  std::map<std::string, int> seen;
  size_t written = 0;
  size_t checked = 0;
  for (const auto& line : m_view.StatusLines()) {
    ++seen[line];
    if (!line.starts_with("Restore NV Item = ")) continue;
    (line.ends_with(": read check ") ? checked : written) += 1;
  }
  for (const auto& [line, count] : seen) {
    if (line.starts_with("Restore NV Item")) {
      EXPECT_EQ(count, 1) << line;
    }
  }
  EXPECT_EQ(written, 519U - 9U) << "every saved item once";
  EXPECT_EQ(checked, written - 3U) << "read back, but for the three read-only ones";
  EXPECT_EQ(seen["NV_READONLY_S"], 3);
  EXPECT_EQ(DeviceItem(23), Saved(23, 0x5A).data);

  std::printf("full backup: %llu ms for %zu reads; full restore: %llu ms for %zu writes and %zu read-backs\n",
              static_cast<unsigned long long>(backupMs), records.size(), static_cast<unsigned long long>(restoreMs),
              written, checked);
  RecordProperty("backup_ms", std::to_string(backupMs));
  RecordProperty("restore_ms", std::to_string(restoreMs));
}

}  // namespace
}  // namespace k4
