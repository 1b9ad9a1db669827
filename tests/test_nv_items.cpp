// The NV backup record and file, the backup list, the IMEI digits, the status names and
// the keeping of an earlier backup: no device involved.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nv/nv_items.h"
#include "support/sim_process.h"

namespace k4 {
namespace {

using test::Bytes;

// A record is 136 bytes: id in bytes 0 and 1, data in 4 to 131, status in 132 and 133, with a
// two-byte reserved field after the id and another after the status.
TEST(NvRecord, LayoutIsLittleEndianWithZeroReservedFields) {
  NvItemRecord record;
  record.itemId = 0x1234;
  // Runs from 0x80 to 0xFF, so no two data bytes are equal and a shift by even one position fails
  // the comparison.
  for (size_t i = 0; i < record.data.size(); ++i) record.data[i] = static_cast<uint8_t>(0x80 + i);
  record.status = 0xBEEF;
  const auto bytes = EncodeNvRecord(record);
  EXPECT_EQ(bytes[0], 0x34);
  EXPECT_EQ(bytes[1], 0x12);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_TRUE(std::equal(record.data.begin(), record.data.end(), bytes.begin() + 4));
  EXPECT_EQ(bytes[132], 0xEF);
  EXPECT_EQ(bytes[133], 0xBE);
  EXPECT_EQ(bytes[134], 0);
  EXPECT_EQ(bytes[135], 0);
  EXPECT_EQ(DecodeNvRecord(bytes), record);
}

TEST(NvRecord, FileOfWholeRecordsIsReadInOrderAnyOtherLengthIsRefused) {
  Bytes file;
  for (uint16_t id : {22, 23, 88}) {
    NvItemRecord r;
    r.itemId = id;
    r.data[0] = static_cast<uint8_t>(id);
    // Only the middle record gets a status other than 0, so a mix-up of records shows in the
    // status check too.
    r.status = id == 23 ? 5 : 0;
    const auto b = EncodeNvRecord(r);
    file.insert(file.end(), b.begin(), b.end());
  }
  const auto records = ParseNvBackup(file);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3U);
  EXPECT_EQ((*records)[0].itemId, 22);
  EXPECT_EQ((*records)[1].status, 5);
  EXPECT_EQ((*records)[2].data[0], 88);

  // No bytes at all is a valid backup with no records; the result holds an empty list, which
  // differs from the empty result that means refused.
  const auto empty = ParseNvBackup({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 135 and 137 lie either side of one record, 271 is one short of two, and 70585 is one more than
  // the 519 x 136 = 70584 of a full backup.
  for (size_t size : {1U, 135U, 137U, 271U, 70585U}) {
    Bytes damaged(size, 0);
    EXPECT_FALSE(ParseNvBackup(damaged)) << size << " bytes";
  }
}

// Whatever a backup pass writes is read back whole: the full list in order (88 among
// it), a pass stopped part-way, any status, and reserved fields filled by other tools.
TEST(NvRecord, EveryFileABackupPassWritesIsAccepted) {
  Bytes full;
  for (uint16_t n = 0; n < 5511; ++n) {
    if (n != 88 && !IsBackupItem(n)) continue;
    NvItemRecord r;
    r.itemId = n;
    r.status = n % 3 == 0 ? 0xFFFF : 0;
    r.reserved1 = r.reserved2 = n;
    const auto b = EncodeNvRecord(r);
    full.insert(full.end(), b.begin(), b.end());
  }
  // 518 listed items plus 88 make 519 records of 136 bytes.
  ASSERT_EQ(full.size(), 70584U);
  for (size_t records : {519U, 33U, 1U}) {
    // Cutting at a multiple of 136 gives the file of a pass that stopped after that many records.
    const auto parsed = ParseNvBackup(std::span(full).first(records * 136));
    ASSERT_TRUE(parsed) << records << " records";
    EXPECT_EQ(parsed->size(), records);
    // The reserved fields were filled with the item number, so this shows that parsing keeps them
    // instead of clearing them.
    EXPECT_EQ(parsed->back().reserved2, parsed->back().itemId);
  }
}

TEST(NvBackupList, HoldsTheListedNumbersOnly) {
  size_t count = 0;
  // The counter is 32 bits wide because a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // never end.
  for (uint32_t n = 0; n <= 0xFFFF; ++n) count += IsBackupItem(static_cast<uint16_t>(n)) ? 1 : 0;
  EXPECT_EQ(count, 518U);
  // Range ends and their neighbours, single numbers, and 88 (saved by the pass, not listed).
  const std::pair<uint16_t, bool> cases[] = {
      {0, false},    {21, false},   {22, true},    {23, true},    {24, false},   {88, false},
      {89, false},   {90, true},    {96, false},   {518, false},  {519, true},   {525, true},
      {526, false},  {550, true},   {2520, false}, {2521, true},  {2648, true},  {2649, false},
      {2744, false}, {2745, true},  {4993, false}, {4994, true},  {4995, false}, {5510, false},
      {65535, false}};
  for (const auto& [item, listed] : cases) EXPECT_EQ(IsBackupItem(item), listed) << item;
}

// Byte 1 gives one digit from its high nibble; bytes 2 to 8 give two each, low nibble first, so
// 0x45 reads as "54". That makes 1 + 14 = 15 digits.
TEST(NvImei, DigitsComeFromTheNibblesOfBytesOneToEight) {
  std::array<uint8_t, 128> data{};
  data[0] = 0x08;  // not a digit
  data[1] = 0x3A;  // high nibble 3; the low nibble is not a digit
  const uint8_t pairs[] = {0x45, 0x21, 0x63, 0x87, 0x09, 0x21, 0x43};
  std::copy(std::begin(pairs), std::end(pairs), data.begin() + 2);
  data[9] = 0x99;  // past the fifteen digits
  EXPECT_EQ(ImeiDigits(data), "354123678901234");

  std::array<uint8_t, 128> zero{};
  // The nibbles that hold no digit are set to F here, so reading one of them would spoil the row
  // of zeros.
  zero[0] = 0xFF;
  zero[1] = 0x0F;
  zero[9] = 0xFF;
  EXPECT_EQ(ImeiDigits(zero), std::string(15, '0'));
}

// The last digit is a Luhn check digit: for 356938035643809 the sum is 61 + 9 = 70, a multiple of
// 10. Changing the last digit or swapping the neighbours 3 and 8 breaks that, while fifteen zeros
// pass with a sum of 0.
TEST(NvImei, ALabelsImeiIsFifteenDigitsWithTheirCheckDigit) {
  const struct {
    const char* text;
    bool label;
  } cases[] = {
      {"356938035643809", true},   {"490154203237518", true},  {"000000000000000", true},
      {"356938035643808", false},  {"356983035643809", false}, {"35693803564380", false},
      {"3569380356438090", false}, {"35693803564380a", false}, {" 56938035643809", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLabelImei(c.text), c.label) << c.text;
}

TEST(NvStatus, NamesOfTheStatusWords) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "NV_DONE_S"},        {1, "NV_BUSY_S"},       {2, "NV_BADCMD_S"},   {3, "NV_FULL_S"},
      {4, "NV_FAIL_S"},        {5, "NV_NOTACTIVE_S"},  {6, "NV_BADPARM_S"},  {7, "NV_READONLY_S"},
      {8, "NV_BADTG_S"},       {9, "NV_NOMEM_S"},      {10, "NV_NOTALLOC_S"}, {11, "Unknown status!"},
      {0xFFFE, "Unknown status!"}, {0xFFFF, "NV_RWOPFAILED_S"}};
  for (const auto& [status, name] : cases) EXPECT_STREQ(NvStatusName(status), name) << status;
}

// A file that cannot be opened comes back as an empty string, not as an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on file before the next
// call looks at it. Earlier content is replaced.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The expected names carry a time stamp written out in UTC, so each test runs with TZ set to that
// and the caller's zone is put back afterwards.
class KeepEarlier : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    // Copied into a string because the pointer from getenv may not outlive the setenv that
    // follows.
    if (tz != nullptr) m_oldTz = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which is restored by unsetting it, not by
    // setting it to an empty value.
    if (m_oldTz) ::setenv("TZ", m_oldTz->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> m_oldTz;
  test::SimTempDir m_dir;
};

TEST_F(KeepEarlier, RenamesBesideItselfAndNeverReplacesAName) {
  const std::string path = m_dir / "NvBackUp.nvm";
  const std::time_t when = 1797310373;  // 2026-12-15 04:52:53 UTC
  EXPECT_EQ(KeepEarlierBackup(path, when), "") << "nothing to keep";

  // With -1 occupied, the three rounds must yield the plain name, then -2, then -3.
  Put(m_dir / "NvBackUp-20261215-045253-1.nvm", "taken");
  const std::string expected[] = {"NvBackUp-20261215-045253.nvm", "NvBackUp-20261215-045253-2.nvm",
                                  "NvBackUp-20261215-045253-3.nvm"};
  for (int i = 0; i < 3; ++i) {
    Put(path, "backup " + std::to_string(i));
    EXPECT_EQ(KeepEarlierBackup(path, when), m_dir / expected[i]);
    EXPECT_FALSE(std::filesystem::exists(path)) << "renamed, not copied";
  }
  // Read only after all three renames, so a later one that replaced an earlier backup would show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Slurp(m_dir / expected[i]), "backup " + std::to_string(i));
  EXPECT_EQ(Slurp(m_dir / "NvBackUp-20261215-045253-1.nvm"), "taken");

  // A user's own name: the stamp goes before the extension of the file name, or at the end.
  std::filesystem::create_directory(m_dir / "my.dir");
  // The dot in "my.dir" belongs to the folder and the leading dot of ".hidden" starts no
  // extension, so both get the stamp at the end; "t.2.bak" is split at its last dot.
  for (const auto& [name, kept] : {std::pair{"my.dir/tablet", "my.dir/tablet-20261215-045253"},
                                   std::pair{"my.dir/t.2.bak", "my.dir/t.2-20261215-045253.bak"},
                                   std::pair{"my.dir/.hidden", "my.dir/.hidden-20261215-045253"}}) {
    Put(m_dir / name, "x");
    EXPECT_EQ(KeepEarlierBackup(m_dir / name, when), m_dir / kept);
  }
}

}  // namespace
}  // namespace k4
