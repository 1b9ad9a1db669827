// The simulated tablet seen through its real pty with byte vectors of our own: every
// mode, the mode switches, its state across restarts, the port registry and the
// control channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/programmer_format.h"
#include "support/sim_process.h"

namespace k4::test {
namespace {

// The longest wait for something that must happen. Checks that a tablet does not attach pass a
// shorter time, 500 or 1500 ms.
constexpr int kWaitMs = 10000;

// DIAG frames have just the closing 0x7E, so byte 0 of a raw answer is already the command code.
Bytes Diag(const Bytes& payload) { return Framed(payload, false); }
// Download mode and the programmer use frames with a 0x7E at both ends, so here the code is byte
// 1.
Bytes Lead(const Bytes& payload) { return Framed(payload, true); }
// The first argument is taken by value, so nested calls append to a copy and leave the caller's
// bytes alone.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An NV request or answer: code, item, 128 data bytes, status.
Bytes NvRequest(uint8_t code, uint16_t item, const Bytes& data = {}, uint8_t status = 0) {
  // The item goes low byte first: 453 is 0x01C5 and is sent as C5 01.
  Bytes p = {code, static_cast<uint8_t>(item), static_cast<uint8_t>(item >> 8)};
  // Short data is padded with zeros and longer data is cut, so the payload is 3 + 128 + 2 = 133
  // bytes whatever is passed.
  for (size_t i = 0; i < 128; ++i) p.push_back(i < data.size() ? data[i] : 0);
  p.push_back(status);
  p.push_back(0);
  return p;
}

// The body of a DIAG answer (payload without CRC and flag); empty when not a frame.
Bytes DiagBody(const Bytes& raw) {
  Bytes body;
  for (size_t i = 0; i < raw.size() && raw[i] != 0x7E; ++i) {
    // Undoes the escaping: 7D 5E becomes 7E, because 5E ^ 20 = 7E. A 7D with nothing after it is
    // kept as it is.
    if (raw[i] == 0x7D && i + 1 < raw.size()) body.push_back(raw[++i] ^ 0x20);
    else body.push_back(raw[i]);
  }
  // The last two bytes are the CRC, which is cut off without being checked. Fewer than two bytes
  // give an empty result instead of an iterator before the start.
  return body.size() >= 2 ? Bytes(body.begin(), body.end() - 2) : Bytes{};
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ESN answer of the tablet whose state is `stateDir`: the ESN it drew, as its
// identity.txt keeps it, little-endian.
Bytes EsnAnswer(const std::string& stateDir) {
  // Callers wait for the tablet to attach first, so that the identity file is there to read.
  const std::string identity = ReadFile(stateDir + "/identity.txt");
  const size_t at = identity.find("esn=0x");
  EXPECT_NE(at, std::string::npos) << identity;
  // EXPECT_NE lets the function go on, and ASSERT_NE cannot be used in one that returns a value,
  // so this return keeps npos out of the substr below.
  if (at == std::string::npos) return {};
  // Skips the six characters of "esn=0x" and reads eight hex digits. 0x80A1B2C3 would be answered
  // as C3 B2 A1 80.
  const uint32_t esn = static_cast<uint32_t>(std::stoul(identity.substr(at + 6, 8), nullptr, 16));
  return Diag({0x01, static_cast<uint8_t>(esn), static_cast<uint8_t>(esn >> 8), static_cast<uint8_t>(esn >> 16),
               static_cast<uint8_t>(esn >> 24)});
}

// Gives each test its own directory, with the state and the port registry below it. The simulators
// of one test share the registry, which is how they meet over port numbers, while a second state
// directory must be asked for. Process handles are locals of the test body, so they are destroyed
// before m_dir.
class SimPty : public ::testing::Test {
 protected:
  std::string StateDir() const { return m_dir / "state"; }
  std::string PortsDir() const { return m_dir / "ports"; }
  std::unique_ptr<SimProcess> Start(std::vector<std::string> args = {}, const std::string& state = {}) {
    return std::make_unique<SimProcess>(K4_SIM_BINARY, state.empty() ? StateDir() : state, PortsDir(), args);
  }
  SimTempDir m_dir;
};

TEST_F(SimPty, NormalModeAnswersTheDiagRequests) {
  auto sim = Start();
  const auto at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->number, 101U);
  EXPECT_EQ(at->mode, "diag");
  RawPort port(at->path);
  ASSERT_TRUE(port.IsOpen());

  struct Case {
    const char* what;
    Bytes request;
    Bytes answer;
  };
  // The rows are one conversation and their order matters. The offline request starts the count of
  // three busy answers before the ready one, and NV writes are answered with 0x42 until the right
  // SPC has been sent. A wrong SPC gets a normal answer with 0 as its result and leaves the lock
  // on.
  const Case cases[] = {
      {"ESN, little-endian", Diag({0x01}), EsnAnswer(StateDir())},
      {"unknown command echoed after 0x13", Diag({0x55, 0x01}), Diag({0x13, 0x55, 0x01})},
      {"wrong length: 0x15", Diag({0x01, 0x00}), Diag({0x15, 0x01, 0x00})},
      {"NV write before the SPC: 0x42", Diag(NvRequest(0x27, 453)), Diag(Cat({0x42}, NvRequest(0x27, 453)))},
      {"offline echoed", Diag({0x29, 0x01, 0x00}), Diag({0x29, 0x01, 0x00})},
      {"subsystem busy after offline", Diag({0x4B, 0x04, 0x0E, 0x00}), Diag({0x4B, 0x04, 0x0E, 0x00, 1, 0, 0, 0})},
      {"still busy", Diag({0x4B, 0x04, 0x0E, 0x00}), Diag({0x4B, 0x04, 0x0E, 0x00, 1, 0, 0, 0})},
      {"still busy", Diag({0x4B, 0x04, 0x0E, 0x00}), Diag({0x4B, 0x04, 0x0E, 0x00, 1, 0, 0, 0})},
      {"then ready", Diag({0x4B, 0x04, 0x0E, 0x00}), Diag({0x4B, 0x04, 0x0E, 0x00, 0, 0, 0, 0})},
      {"other subsystem command: 0x13", Diag({0x4B, 0x04, 0x0F, 0x00}), Diag({0x13, 0x4B, 0x04, 0x0F, 0x00})},
      {"wrong SPC accepted as a request", Diag(Cat({0x41}, Text("123456"))), Diag({0x41, 0x00})},
      {"NV write still locked", Diag(NvRequest(0x27, 453)), Diag(Cat({0x42}, NvRequest(0x27, 453)))},
      {"right SPC", Diag(Cat({0x41}, Text("271828"))), Diag({0x41, 0x01})},
      {"NV write stored", Diag(NvRequest(0x27, 453, {0x01, 0x02})), Diag(NvRequest(0x27, 453, {0x01, 0x02}))},
      {"NV read returns it", Diag(NvRequest(0x26, 453)), Diag(NvRequest(0x26, 453, {0x01, 0x02}))},
      {"inactive item: status 5, zero data", Diag(NvRequest(0x26, 2521, {9})), Diag(NvRequest(0x26, 2521, {}, 5))},
      {"read-only item: status 7 on write", Diag(NvRequest(0x27, 571, {7})), Diag(NvRequest(0x27, 571, {7}, 7))},
      {"AT switch answered unframed", Text("AT$QCDMG\r"), Text("AT$QCDMG\r\r\nOK\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An unframed answer has no closing flag to wait for: its length ends it.
    const bool unframed = c.answer.back() != 0x7E;
    ASSERT_TRUE(port.Send(c.request));
    // A framed answer is read as one frame. The AT answer is read by byte count.
    const Bytes got = unframed ? port.ReceiveCount(c.answer.size()) : port.Receive(1, 10000);
    EXPECT_EQ(ToHex(got), ToHex(c.answer));
  }

  // The IMEI item in the layout the tool's check decodes.
  const Bytes imei = DiagBody(port.Exchange(Diag(NvRequest(0x26, 550))));
  // Code, two item bytes, 128 data bytes and two status bytes; the digits below index into the
  // data from offset 3.
  ASSERT_EQ(imei.size(), 133U);
  // The first digit is the high half of data byte 1. The seven bytes after it hold two digits
  // each, low half first, so 5 and 6 are stored as 0x65, and 1 + 7 * 2 makes the 15 digits.
  std::string digits(1, static_cast<char>('0' + (imei[3 + 1] >> 4)));
  for (int i = 2; i <= 8; ++i) {
    digits += static_cast<char>('0' + (imei[3 + i] & 15));
    digits += static_cast<char>('0' + (imei[3 + i] >> 4));
  }
  EXPECT_EQ(digits, "356938035643809");

  // The raw probe gets some answer.
  EXPECT_FALSE(port.Exchange(Hex("0C 14 3A 7E")).empty());
  // Version strings: T0 back to back from offset 1, at least 291 raw bytes.
  const Bytes versions = port.Exchange(Diag({0x39}));
  EXPECT_GE(versions.size(), 291U);
  // Offset 1 skips the command code, and the string ends at the first zero byte of its slot.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(versions.data()) + 1), "K4_PREPAID_V2.1.0_0812");

  // Reset: the answer first (the documented reset bytes), then a new enumeration on the same number.
  EXPECT_EQ(ToHex(port.Exchange(Hex("29 02 00 59 6A 7E"))), "29 02 00 59 6A 7E");
  EXPECT_TRUE(sim->WaitFor("detached COM101", kWaitMs));
  const auto again = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->number, 101U);
  // The number is kept but the pty is a new one, so the old port object is of no more use and
  // another is opened below.
  EXPECT_NE(again->path, at->path);
  EXPECT_EQ(again->mode, "diag");
  // A restart locks service programming again.
  RawPort fresh(again->path);
  // 0x42 in place of the echoed 0x27 means that the write was refused, although the SPC was given
  // before the reset.
  EXPECT_EQ(fresh.Exchange(Diag(NvRequest(0x27, 453)))[0], 0x42);
}

// A sealed programmer of `size` bytes.
Bytes Programmer(size_t size) {
  Bytes image(size);
  // The first 16 bytes stay zero here. Seal comes after this loop because it must see the finished
  // body.
  for (size_t i = 16; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7);
  programmer::Seal(image);
  return image;
}

// Address and length go high byte first: two bytes for 0x00500000 start with 0F 00 50 00 00 00 02.
// The length is taken from the data, so a test that wants a mismatch appends bytes afterwards.
Bytes Write32(uint32_t address, const Bytes& data) {
  Bytes p = {0x0F, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
             static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
             static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  return Cat(p, data);
}

// Low byte first, the order that the raw blocks use for offsets and checksums, unlike the framed
// writes above.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Adds little-endian 32-bit words modulo 2^32: 01 02 03 04 counts as 0x04030201. Bytes after the
// last full word within n are left out, so a caller with an odd tail has to add it.
uint32_t WordSum(const Bytes& b, size_t n) {
  uint32_t sum = 0;
  // The top byte is widened before the shift, because 0x80 or more shifted by 24 does not fit a
  // signed int.
  for (size_t i = 0; i + 4 <= n; i += 4) sum += b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<uint32_t>(b[i + 3]) << 24;
  return sum;
}

// Follows one tablet through a whole flash: DIAG, download mode, a programmer written to RAM and
// started, an image sent in raw blocks, and the reset back to DIAG. Each step depends on the state
// left by the one before, and each change of mode brings a new attachment whose path must be
// opened again.
TEST_F(SimPty, WalksThroughDownloadModeAndTheProgrammer) {
  auto sim = Start();
  auto at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  {
    RawPort port(at->path);
    EXPECT_EQ(ToHex(port.Exchange(Diag({0x3A}))), ToHex(Diag({0x3A})));
  }
  ASSERT_TRUE(sim->WaitFor("detached COM101", kWaitMs));
  at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->mode, "dload");
  RawPort dload(at->path);

  struct Case {
    const char* what;
    Bytes request;
    Bytes answer;
  };
  // The RAM rows miss by one byte at either end: the first block starts at 0x004FFFFF, and the
  // second covers 0x005FFFFF and 0x00600000. The go request is acknowledged even with no
  // programmer loaded, so its answer alone does not show that anything started.
  const Case dloadCases[] = {
      {"no-op", Hex("7E 06 4E 95 7E"), Hex("7E 02 6A D3 7E")},
      {"DIAG request: unknown command", Diag({0x39}), Lead({0x03, 0x00, 0x06})},
      {"raw probe answered", Hex("0C 14 3A 7E"), Lead({0x03, 0x00, 0x06})},
      {"parameters", Lead({0x07}), Lead({0x08, 0x06, 0x02, 0x00, 0x00, 0x04, 0x00, 0x2C, 0x06, 0x05})},
      {"write below RAM", Lead(Write32(0x004FFFFF, {1, 2})), Lead({0x03, 0x00, 0x02})},
      {"write past RAM", Lead(Write32(0x005FFFFF, {1, 2})), Lead({0x03, 0x00, 0x02})},
      {"length disagrees with data", Lead(Cat(Write32(0x00500000, {1, 2}), {3})), Lead({0x03, 0x00, 0x03})},
      {"block too long", Lead(Write32(0x00500000, Bytes(1018))), Lead({0x03, 0x00, 0x05})},
      {"damaged frame", Hex("7E 06 4E 96 7E"), Lead({0x03, 0x00, 0x01})},
      {"go without a programmer stays", Hex("7E 05 00 50 00 00 C0 6A 7E"), Hex("7E 02 6A D3 7E")},
  };
  for (const Case& c : dloadCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToHex(dload.Exchange(c.request)), ToHex(c.answer));
  }
  EXPECT_TRUE(sim->WaitFor("note no valid programmer", kWaitMs));

  const Bytes programmer = Programmer(2500);
  // 1017 data bytes and the 7 bytes in front of them make 1024, and one data byte more was refused
  // above. The 2500 bytes go out as 1017, 1017 and 466.
  for (size_t offset = 0; offset < programmer.size(); offset += 1017) {
    const Bytes block(programmer.begin() + static_cast<long>(offset),
                      programmer.begin() + static_cast<long>(std::min(offset + 1017, programmer.size())));
    ASSERT_EQ(ToHex(dload.Exchange(Lead(Write32(0x00500000 + static_cast<uint32_t>(offset), block)))),
              "7E 02 6A D3 7E");
  }
  // The same bytes as the go request that changed nothing before. With a valid programmer in RAM
  // the tablet now detaches and returns in streaming mode.
  EXPECT_EQ(ToHex(dload.Exchange(Hex("7E 05 00 50 00 00 C0 6A 7E"))), "7E 02 6A D3 7E");
  ASSERT_TRUE(sim->WaitFor("detached COM101", kWaitMs));
  at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->number, 101U);
  EXPECT_EQ(at->mode, "streaming");
  EXPECT_EQ(ReadFile(StateDir() + "/ram.bin"), std::string(programmer.begin(), programmer.end()));

  RawPort prg(at->path);
  const Bytes hello = Cat(Cat(Hex("7E 01"), Text("QCOM fast download protocol host")), Hex("02 02 03 98 DE 7E"));
  // Order matters here too. A stream write is refused until an image is open, and the image size
  // until the security mode is set. A partition table that differs from the accepted one needs the
  // override byte.
  const Case streamCases[] = {
      {"DLOAD no-op: invalid command, never 02", Hex("7E 06 4E 95 7E"), Lead({0x0D, 5, 0, 0, 0})},
      {"image size before security mode", Hex("7E 1D 00 60 00 00 00 34 00 00 01 2E B8 7E"), Lead({0x0D, 15, 0, 0, 0})},
      {"no-op", Hex("7E 09 11 57 D9 7E"), Lead({0x0A, 0x11})},
      {"security mode", Hex("7E 17 01 57 C6 7E"), Lead({0x18})},
      {"stream write with nothing open", Hex("7E 07 00 04 00 00 AA E2 93 7E"), Lead({0x0D, 15, 0, 0, 0})},
      {"open multi-image type 2", Hex("7E 1B 02 6C 5D 7E"), Lead({0x1C, 0x00})},
      {"stream write: ack with its address", Hex("7E 07 00 04 00 00 AA E2 93 7E"), Lead({0x08, 0x00, 0x04, 0x00, 0x00})},
      {"close", Hex("7E 15 54 B7 7E"), Lead({0x16})},
      {"first partition table accepted", Lead({0x19, 0x00, 1, 2, 3}), Lead({0x1A, 0x00})},
      {"the same again", Lead({0x19, 0x00, 1, 2, 3}), Lead({0x1A, 0x00})},
      {"another one needs the override", Lead({0x19, 0x00, 1, 2, 4}), Lead({0x1A, 0x01})},
      {"with the override", Lead({0x19, 0x01, 1, 2, 4}), Lead({0x1A, 0x00})},
      {"header type without its header", Lead({0x1B, 0x05}), Lead({0x0D, 3, 0, 0, 0})},
  };
  const Bytes greeting = prg.Exchange(hello);
  // Makes sure that the ranges taken below, up to byte 34, lie inside the answer.
  ASSERT_GT(greeting.size(), 34U);
  EXPECT_EQ(ToHex(Bytes(greeting.begin(), greeting.begin() + 2)), "7E 02");
  EXPECT_EQ(std::string(greeting.begin() + 2, greeting.begin() + 34), "QCOM fast download protocol targ");
  for (const Case& c : streamCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToHex(prg.Exchange(c.request)), ToHex(c.answer));
  }

  // One image in raw blocks: 135,169 bytes of boot.img, the second block damaged once.
  const uint32_t length = 135169;
  Bytes image(length);
  // i * 13 alone repeats after 256 bytes. Adding i >> 9 changes the pattern every 512 bytes, so
  // data stored at a wrong offset shows.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  // The length sits in bytes 5 to 8, high byte first: 00 02 10 01 is 0x00021001, or 135169.
  Bytes size = {0x1D, 0x00, 0x60, 0x00, 0x00, 0x00, 0x02, 0x10, 0x01, 0x01};
  EXPECT_EQ(ToHex(prg.Exchange(Lead(size))), ToHex(Lead({0x1E, 1, 0, 0, 0})));
  // 135168 bytes of content and a four-byte checksum, sent without framing or escapes.
  Bytes partition(135172);
  partition[0] = 0x13;
  const Bytes table = Text("user partition table");
  std::copy(table.begin(), table.end(), partition.begin() + 1);
  const Bytes sum = Le32(WordSum(partition, 135168));
  std::copy(sum.begin(), sum.end(), partition.begin() + 135168);
  Bytes badPartition = partition;
  // One flipped checksum bit is enough for a refusal, and the good copy can then be sent again.
  badPartition[135168] ^= 1;
  EXPECT_EQ(ToHex(prg.Exchange(badPartition)), ToHex(Lead({0x1E, 0, 0, 0, 0})));
  // Two answers are collected for this one transfer and compared in order.
  EXPECT_EQ(ToHex(prg.Exchange(partition, 2)), ToHex(Cat(Lead({0x1E, 0, 1, 0, 0}), Lead({0x1E, 1, 0, 0, 0}))));
  const Bytes first = Cat(Cat(Le32(0), Bytes(image.begin(), image.begin() + 135168)),
                          Le32(WordSum(image, 135168)));
  // The address in the answer is the offset reached so far: 00 10 02 00 is 0x00021000, or 135168.
  EXPECT_EQ(ToHex(prg.Exchange(first)), ToHex(Lead({0x08, 0x00, 0x10, 0x02, 0x00})));
  // A tail byte of 0x80 or more is sign-extended before it is added. Here the last byte is 8,
  // since 135168 * 13 is a multiple of 256 and 135168 >> 9 is 264, so the checksum is 08 00 00 00.
  const uint32_t tail = image.back() >= 0x80 ? 0xFFFFFF00U | image.back() : image.back();
  const Bytes second = Cat(Cat(Le32(135168), {image.back()}), Le32(tail));
  Bytes damaged = second;
  damaged.back() ^= 0x40;
  EXPECT_EQ(ToHex(prg.Exchange(damaged)), ToHex(Lead({0x1E, 0, 0, 0, 0})));
  EXPECT_EQ(ToHex(prg.Exchange(second)), ToHex(Lead({0x08, 0x01, 0x10, 0x02, 0x00})));
  // The repeat gets the same offset, 135169, and must not be appended: the comparison of boot.img
  // below would find an extra byte.
  EXPECT_EQ(ToHex(prg.Exchange(second)), ToHex(Lead({0x08, 0x01, 0x10, 0x02, 0x00}))) << "a resent block";

  // Framed again: reset, then normal mode on the same number.
  EXPECT_EQ(ToHex(prg.Exchange(Hex("7E 0B AB 4E 7E"))), ToHex(Lead({0x0C})));
  ASSERT_TRUE(sim->WaitFor("detached COM101", kWaitMs));
  at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->mode, "diag");
  EXPECT_EQ(at->number, 101U);

  EXPECT_EQ(ReadFile(StateDir() + "/flash/boot.img"), std::string(image.begin(), image.end()));
  std::string userTable = "user partition table";
  // The field without its leading 0x13: 135168 - 1 bytes, zeros included.
  userTable.resize(135167, '\0');
  EXPECT_EQ(ReadFile(StateDir() + "/flash/partition_xqr.mbn"), userTable) << "the field as received";
  EXPECT_EQ(ReadFile(StateDir() + "/flash/partition.mbn"), std::string("\x01\x02\x04", 3));
  const std::string cfg = ReadFile(StateDir() + "/flash/qcsblhd_cfgdata.mbn");
  // The one streamed byte, AA, went to address 00 04 00 00, which is 0x400 low byte first, so the
  // file ends right after it.
  ASSERT_EQ(cfg.size(), 0x401U);
  EXPECT_EQ(static_cast<uint8_t>(cfg[0x400]), 0xAA);
}

TEST_F(SimPty, StateSurvivesARestartAndIdentityEditsAreRead) {
  {
    auto sim = Start();
    const auto at = sim->WaitAttached(kWaitMs);
    ASSERT_TRUE(at);
    RawPort port(at->path);
    ASSERT_EQ(port.Exchange(Diag(Cat({0x41}, Text("271828"))))[1], 0x01);
    ASSERT_EQ(ToHex(port.Exchange(Diag(NvRequest(0x27, 22, {0xAB, 0xCD})))), ToHex(Diag(NvRequest(0x27, 22, {0xAB, 0xCD}))));
    EXPECT_EQ(sim->Terminate(), 0);  // exit status 0 after SIGTERM
  }
  EXPECT_TRUE(std::filesystem::is_empty(PortsDir()) ||
              !std::filesystem::exists(PortsDir() + "/COM101"));
  std::string identity = ReadFile(StateDir() + "/identity.txt");
  // The identity is edited after the first simulator has exited and before the next one starts.
  identity.replace(identity.find("carrier=NORLA"), 13, "carrier=VOLTA");
  std::ofstream(StateDir() + "/identity.txt", std::ios::trunc) << identity;

  auto sim = Start();
  const auto at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  RawPort port(at->path);
  EXPECT_EQ(ToHex(port.Exchange(Diag(NvRequest(0x26, 22)))), ToHex(Diag(NvRequest(0x26, 22, {0xAB, 0xCD}))));
  const Bytes versions = DiagBody(port.Exchange(Diag({0x39})));
  ASSERT_GT(versions.size(), 61U);
  // T1 begins at 31: one code byte, then the 30-byte slot of T0. The body is unescaped first so
  // that these offsets hold.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(versions.data()) + 31, 20), "VOLTA_KESTO_K4_R0310");
}

TEST_F(SimPty, TwoSimulatorsSideBySideGetTwoNumbersAndAStateDirIsExclusive) {
  auto first = Start();
  auto second = Start({}, m_dir / "state2");
  const auto a = first->WaitAttached(kWaitMs);
  const auto b = second->WaitAttached(kWaitMs);
  ASSERT_TRUE(a && b);
  // Either process may register first, so the test asks for the pair 101 and 102 and not for who
  // holds which.
  EXPECT_NE(a->number, b->number);
  EXPECT_EQ(std::min(a->number, b->number), 101U);
  EXPECT_EQ(std::max(a->number, b->number), 102U);

  // Uses the state directory that the first simulator still holds, so it must exit with an error
  // without attaching.
  SimProcess third(K4_SIM_BINARY, StateDir(), PortsDir());
  EXPECT_FALSE(third.WaitAttached(1500));
  EXPECT_NE(third.Terminate(), 0);
}

TEST_F(SimPty, ControlChannelCommands) {
  auto sim = Start();
  auto at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(sim->Control("status"), "ok attached COM101 " + at->path + " diag");
  EXPECT_EQ(sim->Control("unplug"), "ok");
  EXPECT_TRUE(sim->WaitFor("detached COM101", kWaitMs));
  EXPECT_EQ(sim->Control("unplug"), "error not attached");
  // While detached there is no path to report, but the number and the mode are kept.
  EXPECT_EQ(sim->Control("status"), "ok detached COM101 diag");
  EXPECT_EQ(sim->Control("plug"), "ok");
  at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(sim->Control("fault bogus:1"), "error unknown fault 'bogus'");
  EXPECT_EQ(sim->Control("fault drop:diag:0x01:once"), "ok");
  {
    RawPort port(at->path);
    // The fault swallows one request, so silence for 300 ms is the expected result. The same
    // request sent again is answered.
    EXPECT_TRUE(port.Exchange(Diag({0x01}), 1, 300).empty());
    EXPECT_EQ(ToHex(port.Exchange(Diag({0x01}))), ToHex(EsnAnswer(StateDir())));
    // Given without a count, so it lasts until clear-faults. The answer is the given code followed
    // by the request.
    EXPECT_EQ(sim->Control("fault diagerr:0x01:code=0x14"), "ok");
    EXPECT_EQ(ToHex(port.Exchange(Diag({0x01}))), ToHex(Diag({0x14, 0x01})));
    EXPECT_EQ(sim->Control("clear-faults"), "ok");
    EXPECT_EQ(ToHex(port.Exchange(Diag({0x01}))), ToHex(EsnAnswer(StateDir())));
  }
  EXPECT_EQ(sim->Control("manual-reset"), "ok");
  EXPECT_TRUE(sim->WaitFor("detached COM101", kWaitMs));
  EXPECT_TRUE(sim->WaitAttached(kWaitMs));
  EXPECT_EQ(sim->Control("dance"), "error unknown command 'dance'");
}

// The switch to download mode comes back as 102 and leaves noreturn:once unused. The reset sent
// from download mode uses it up, so the tablet stays away until manual-reset.
TEST_F(SimPty, ResetFaultsRenumberAndNoReturn) {
  auto sim = Start({"--fault", "renumber", "--fault", "noreturn:once"});
  auto at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  {
    RawPort port(at->path);
    port.Exchange(Diag({0x3A}));
  }
  at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->number, 102U) << "reappears under another number";
  {
    RawPort port(at->path);
    EXPECT_EQ(ToHex(port.Exchange(Lead({0x0A}))), "7E 02 6A D3 7E");
  }
  EXPECT_TRUE(sim->WaitFor("note reset: waiting for a manual reset", kWaitMs));
  EXPECT_FALSE(sim->WaitAttached(500));
  // The mode shown is the one that the tablet will come back in.
  EXPECT_EQ(sim->Control("status"), "ok detached COM102 diag waiting-for-manual-reset");
  EXPECT_EQ(sim->Control("manual-reset"), "ok");
  at = sim->WaitAttached(kWaitMs);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->number, 102U);
  EXPECT_EQ(at->mode, "diag");
}

TEST_F(SimPty, CommandLine) {
  SimProcess help(K4_SIM_BINARY, StateDir(), PortsDir(), {"--help"});
  EXPECT_TRUE(help.WaitFor("Control channel", kWaitMs));
  EXPECT_TRUE(help.WaitFor("    nak[:CMD]:reason=N", kWaitMs));
  // A nak fault needs a reason, so this simulator must not attach.
  SimProcess bad(K4_SIM_BINARY, StateDir(), PortsDir(), {"--fault", "nak:0x0F"});
  EXPECT_FALSE(bad.WaitAttached(1500));
}

}  // namespace
}  // namespace k4::test
