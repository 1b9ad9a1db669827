// The session log on real files: the digest, the lines as they reach the disk, and which
// backup a recovery is offered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "engine/session_log.h"
#include "support/nv_fixture.h"
#include "support/scoped_home.h"

namespace k4::test {
namespace {

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(AsBytes(c.message)), c.digest) << c.message.size();
}

class SessionLogTest : public ::testing::Test {
 protected:
  std::string Folder() const { return m_home / "state/VeltroUpgrade"; }
  std::string WriteBackup(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(Folder());
    const std::string path = Folder() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // A session that backed up `bytes` to `path` and reached the switch.
  void LogSwitch(const std::string& id, std::time_t start, const std::string& imei,
                 const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(m_log.AppendSwitch(
        SwitchRecord{id, start, "COM101", "PREPAID 1.0", imei, path,
                     Sha256Hex(AsBytes(bytes)), "", "", {}, {}}));
  }

  ScopedHome m_home;
  SessionLog m_log{SessionLogPath()};
};

TEST_F(SessionLogTest, LinesAreDurableJsonObjectsOnlyTheUserCanRead) {
  EXPECT_EQ(SessionLogPath(), m_home / "state/VeltroUpgrade-sessions.jsonl");
  const std::string bytes = BackupFileBytes("356938035643809");
  const std::string path = WriteBackup("NvBackUp.nvm", bytes);
  LogSwitch("s1", 1700000000, "356938035643809", path, bytes);
  ASSERT_TRUE(m_log.AppendEnding("s1", "stopped-writing", "Downloading \"system.img\"...", 61500));

  struct stat st {};
  ASSERT_EQ(::stat(SessionLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(SessionLogPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":"switch","session":"s1","time":1700000000,"port":"COM101",)"
                      R"("version":"PREPAID 1.0","imei":"356938035643809","backup":")" +
                          path + R"(","sha256":")" + Sha256Hex(AsBytes(bytes)) + R"("})");
  EXPECT_EQ(lines[1], R"({"event":"end","session":"s1","ending":"stopped-writing",)"
                      R"("status":"Downloading \"system.img\"...","elapsed_s":61})");

  // A log that others could read is closed to them at the next line.
  ::chmod(SessionLogPath().c_str(), 0644);
  ASSERT_TRUE(m_log.AppendRename(path, path + ".x"));
  ASSERT_EQ(::stat(SessionLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The tablet's ESN and USB serial go on its switch line when there are any; a line
// without them (logged before they were read) reads as before, with neither, and the
// offer carries what its line holds.
TEST_F(SessionLogTest, TheSwitchLineCarriesTheTabletsEsnAndSerialWhenKnown) {
  const std::string bytes = BackupFileBytes("356938035643809");
  const std::string path = WriteBackup("NvBackUp.nvm", bytes);
  const struct {
    std::optional<uint32_t> esn;
    std::string serial;
    const char* tail;  // the line's end after the digest
  } cases[] = {
      {0x8A1C0F3E, "0123456789ABCDEF", R"(","esn":2317094718,"serial":"0123456789ABCDEF"})"},
      {0xFFFFFFFF, "", R"(","esn":4294967295})"},
      {std::nullopt, "", R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::filesystem::remove(SessionLogPath());
    SwitchRecord record{"s1", 1700000000, "COM101", "PREPAID 1.0", "356938035643809", path,
                        Sha256Hex(AsBytes(bytes)), "", "", {}, {}};
    record.esn = c.esn;
    record.serial = c.serial;
    ASSERT_TRUE(m_log.AppendSwitch(record));
    std::ifstream in(SessionLogPath());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.ends_with(Sha256Hex(AsBytes(bytes)) + c.tail)) << line;

    const auto sessions = m_log.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].record.esn, c.esn);
    EXPECT_EQ(sessions[0].record.serial, c.serial);
    const auto offer = FindBackupOffer(m_log);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->esn, c.esn);
    EXPECT_EQ(offer->serial, c.serial);
  }
  // A value that is no 32-bit ESN is no ESN.
  std::filesystem::remove(SessionLogPath());
  std::ofstream(SessionLogPath()) << R"({"event":"switch","session":"s2","imei":"1","esn":-1})"
                                  << "\n" << R"({"event":"switch","session":"s3","esn":4294967296})" << "\n";
  for (const LoggedSession& s : m_log.Sessions()) EXPECT_FALSE(s.record.esn) << s.record.session;
}

TEST_F(SessionLogTest, OffersTheNewestLeftBehindBackupWithTheFilesOwnImei) {
  const std::string older = BackupFileBytes("111111111111116", 0x11);
  const std::string newer = BackupFileBytes("222222222222227", 0x22);
  const std::string olderPath = WriteBackup("NvBackUp-20231114-221320.nvm", older);
  const std::string newerPath = WriteBackup("NvBackUp.nvm", newer);
  LogSwitch("s1", 1700000000, "111111111111116", olderPath, older);
  m_log.AppendEnding("s1", "failed", "Failed to download armprg.bin!", 9000);
  LogSwitch("s2", 1700003600, "222222222222227", newerPath, newer);
  // s2 never ended: the window was closed, or the power went.

  auto offer = FindBackupOffer(m_log);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->session, "s2");
  EXPECT_EQ(offer->path, newerPath);
  EXPECT_EQ(offer->imei, "222222222222227");
  EXPECT_EQ(offer->start, 1700003600);

  // Its recovery passed: the older one is next.
  m_log.AppendRecovery("r1", "s2", newerPath);
  m_log.AppendEnding("r1", "passed", "Succeed!", 1000);
  offer = FindBackupOffer(m_log);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->session, "s1");
}

// Each case: one session that ended after its switch, then what happened to its file.
TEST_F(SessionLogTest, WhatIsNeverOffered) {
  const std::string imei = "356938035643809";
  const std::string bytes = BackupFileBytes(imei);
  const struct {
    const char* name;
    std::function<void(SessionLog&, const std::string& path)> after;
    bool offered;
  } cases[] = {
      {"left as it was", [](SessionLog&, const std::string&) {}, true},
      {"passed", [](SessionLog& log, const std::string&) { log.AppendEnding("s", "passed", "", 0); },
       false},
      {"deleted", [](SessionLog&, const std::string& path) { std::filesystem::remove(path); },
       false},
      {"bytes changed",
       [](SessionLog&, const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f.put('\x01');
       },
       false},
      {"torn line after it",
       [](SessionLog&, const std::string&) {
         std::ofstream(SessionLogPath(), std::ios::app) << R"({"event":"end","session":"s","end)";
       },
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(SessionLogPath());
    const std::string path = WriteBackup("NvBackUp.nvm", bytes);
    LogSwitch("s", 1700000000, imei, path, bytes);
    c.after(m_log, path);
    EXPECT_EQ(FindBackupOffer(m_log).has_value(), c.offered) << c.name;
  }

  // A file whose digest is right but whose IMEI is not the logged one.
  std::filesystem::remove(SessionLogPath());
  const std::string other = BackupFileBytes("490154203237518");
  const std::string path = WriteBackup("NvBackUp.nvm", other);
  LogSwitch("s", 1700000000, imei, path, other);
  EXPECT_FALSE(FindBackupOffer(m_log));
}

TEST_F(SessionLogTest, FollowsAKeptBackupsRename) {
  const std::string bytes = BackupFileBytes("356938035643809");
  const std::string path = WriteBackup("NvBackUp.nvm", bytes);
  LogSwitch("s1", 1700000000, "356938035643809", path, bytes);
  const std::string kept = Folder() + "/NvBackUp-20231114-221320.nvm";
  std::filesystem::rename(path, kept);
  ASSERT_TRUE(m_log.AppendRename(path, kept));
  // A later session's backup under the old name is not the first one's.
  const std::string later = BackupFileBytes("490154203237518");
  WriteBackup("NvBackUp.nvm", later);

  const auto offer = FindBackupOffer(m_log);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->path, kept);
  EXPECT_EQ(offer->imei, "356938035643809");
}

// Which session START finishes instead of starting anew: s1 of IMEI A wrote its images;
// each case adds what happened since. Asked for A's tablet, for B's, and for a tablet
// whose IMEI is unreadable or zero.
TEST_F(SessionLogTest, AnUnfinishedSessionIsOneThatWroteItsImagesAndNeverPassed) {
  const std::string a = "356938035643809";
  const std::string b = "490154203237518";
  const std::string aBytes = BackupFileBytes(a);
  const std::string bBytes = BackupFileBytes(b);
  using After = std::function<void(SessionLog&, const std::string& path)>;
  const struct {
    const char* name;
    bool written;  // s1 logged its images as written
    After after;
    bool forA, forB, forUnreadable;
  } cases[] = {
      {"killed in its restore", true, [](auto&, auto&) {}, true, false, true},
      {"stopped before its images were all written", false, [](auto&, auto&) {}, false,
       false, false},
      {"failed at the reset", true,
       [](SessionLog& log, auto&) { log.AppendEnding("s1", "failed", "", 0); }, true,
       false, true},
      {"passed", true,
       [](SessionLog& log, auto&) { log.AppendEnding("s1", "passed", "", 0); }, false,
       false, false},
      {"recovered", true,
       [](SessionLog& log, const std::string& path) {
         log.AppendRecovery("r1", "s1", path);
         log.AppendEnding("r1", "passed", "", 0);
       },
       false, false, false},
      {"a later session of A passed", true,
       [&](SessionLog& log, auto&) {
         const std::string later = WriteBackup("NvBackUp-later.nvm", aBytes);
         LogSwitch("s2", 1700003600, a, later, aBytes);
         log.AppendEnding("s2", "passed", "", 0);
       },
       false, false, false},
      {"a later session of B passed", true,
       [&](SessionLog& log, auto&) {
         const std::string later = WriteBackup("NvBackUp-b.nvm", bBytes);
         LogSwitch("s2", 1700003600, b, later, bBytes);
         log.AppendEnding("s2", "passed", "", 0);
       },
       true, false, true},
      {"its backup changed", true,
       [](auto&, const std::string& path) { std::ofstream(path, std::ios::app) << 'x'; },
       false, false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(SessionLogPath());
    const std::string path = WriteBackup("NvBackUp.nvm", aBytes);
    LogSwitch("s1", 1700000000, a, path, aBytes);
    if (c.written) {
      ASSERT_TRUE(m_log.AppendImagesWritten("s1")) << c.name;
    }
    c.after(m_log, path);
    const auto forA = FindUnfinishedSession(m_log, a);
    EXPECT_EQ(forA.has_value(), c.forA) << c.name;
    if (forA) {
      EXPECT_EQ(forA->session, "s1") << c.name;
      EXPECT_EQ(forA->path, path) << c.name;
    }
    EXPECT_EQ(FindUnfinishedSession(m_log, b).has_value(), c.forB) << c.name;
    EXPECT_EQ(FindUnfinishedSession(m_log, std::nullopt).has_value(), c.forUnreadable) << c.name;
  }
}

// A station's tablets: the switch line names slot and location; an offer is chosen by
// location (lines logged without one count for every location) and confirmed by IMEI.
TEST_F(SessionLogTest, OffersAreChosenByLocation) {
  const std::string a = BackupFileBytes("356938035643809");
  const std::string b = BackupFileBytes("490154203237518");
  const std::string pathA = WriteBackup("a.nvm", a);
  const std::string pathB = WriteBackup("b.nvm", b);
  const std::string idA = NewSessionId(1700000000, "left");
  EXPECT_NE(idA, NewSessionId(1700000000, "right")) << "ids are unique per tablet";
  ASSERT_TRUE(m_log.AppendSwitch(SwitchRecord{idA, 1700000000, "COM101", "PREPAID 1.0",
                                              "356938035643809", pathA,
                                              Sha256Hex(AsBytes(a)), "left", "1-1.2", {}, {}}));
  ASSERT_TRUE(m_log.AppendSwitch(SwitchRecord{NewSessionId(1700000001, "right"), 1700000001,
                                              "COM102", "PREPAID 1.0", "490154203237518",
                                              pathB, Sha256Hex(AsBytes(b)), "right", "1-1.3", {}, {}}));
  const auto sessions = m_log.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].record.slot, "left");
  EXPECT_EQ(sessions[0].record.location, "1-1.2");

  const struct {
    std::string location;
    const char* imei;  // nullptr: no offer
  } cases[] = {
      {"1-1.2", "356938035643809"},
      {"1-1.3", "490154203237518"},
      {"", "490154203237518"},  // no location: the newest, as with one tablet
      {"2-4", nullptr},
  };
  for (const auto& c : cases) {
    const auto offer = FindBackupOffer(m_log, nullptr, c.location);
    ASSERT_EQ(offer.has_value(), c.imei != nullptr) << c.location;
    if (offer) {
      EXPECT_EQ(offer->imei, c.imei) << c.location;
    }
  }
  // A line logged before locations existed is offered at any location.
  const std::string old = BackupFileBytes("352099001761481");
  LogSwitch("old", 1700000002, "352099001761481", WriteBackup("old.nvm", old), old);
  EXPECT_EQ(FindBackupOffer(m_log, nullptr, "2-4")->imei, "352099001761481");
}

// Two slots whose sessions both wrote their images and did not finish: a tablet whose IMEI
// is unreadable is offered only its own socket's session (or one logged without a
// location); a readable IMEI finds its own session wherever it was logged; without a
// location (one tablet) the newest of any socket, as before.
TEST_F(SessionLogTest, UnfinishedSessionsAreChosenByLocation) {
  const std::string a = "356938035643809";
  const std::string b = "490154203237518";
  const std::string aBytes = BackupFileBytes(a);
  const std::string bBytes = BackupFileBytes(b);
  ASSERT_TRUE(m_log.AppendSwitch(SwitchRecord{"left", 1700000000, "COM101", "PREPAID 1.0", a,
                                              WriteBackup("a.nvm", aBytes),
                                              Sha256Hex(AsBytes(aBytes)), "left", "1-1.2", {}, {}}));
  ASSERT_TRUE(m_log.AppendSwitch(SwitchRecord{"right", 1700000001, "COM102", "PREPAID 1.0", b,
                                              WriteBackup("b.nvm", bBytes),
                                              Sha256Hex(AsBytes(bBytes)), "right", "1-1.3", {}, {}}));
  ASSERT_TRUE(m_log.AppendImagesWritten("left"));
  ASSERT_TRUE(m_log.AppendImagesWritten("right"));
  const struct {
    std::string location;
    std::optional<std::string> imei;  // the tablet's, nothing: unreadable
    const char* session;              // nullptr: no offer
  } cases[] = {
      {"1-1.2", std::nullopt, "left"},
      {"1-1.3", std::nullopt, "right"},
      {"", std::nullopt, "right"},  // one tablet: the newest, as before
      {"2-4", std::nullopt, nullptr},
      {"1-1.3", a, "left"},  // tablet A moved to the other socket
      {"1-1.2", a, "left"},
      {"", a, "left"},
      {"1-1.2", "352099001761481", nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = c.location + " " + c.imei.value_or("unreadable");
    const auto offer = FindUnfinishedSession(m_log, c.imei, c.location);
    ASSERT_EQ(offer.has_value(), c.session != nullptr) << name;
    if (offer) {
      EXPECT_EQ(offer->session, c.session) << name;
    }
  }
  // A line logged before locations existed is offered at any location.
  const std::string old = "352099001761481";
  const std::string oldBytes = BackupFileBytes(old);
  LogSwitch("old", 1700000002, old, WriteBackup("old.nvm", oldBytes), oldBytes);
  ASSERT_TRUE(m_log.AppendImagesWritten("old"));
  EXPECT_EQ(FindUnfinishedSession(m_log, std::nullopt, "2-4")->session, "old");
  EXPECT_EQ(FindUnfinishedSession(m_log, std::nullopt, "1-1.2")->session, "old");
}

// Two tablets' sessions append at once: every line on disk is one whole object.
TEST_F(SessionLogTest, LinesOfTwoTabletsNeverInterleave) {
  constexpr int kLines = 50;
  const std::string status(3000, 'x');  // long lines, so that a write may be split
  std::vector<std::thread> tablets;
  for (const char* slot : {"left", "right"}) {
    tablets.emplace_back([slot, &status] {
      SessionLog log(SessionLogPath());
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(log.AppendEnding(slot, "failed", status, 0));
    });
  }
  for (auto& t : tablets) t.join();
  std::ifstream in(SessionLogPath());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << lines;
  }
  EXPECT_EQ(lines, 2 * kLines);
}

}  // namespace
}  // namespace k4::test
