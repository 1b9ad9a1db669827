// The tool's own requests against the simulated tablet: one walk through all three
// modes with the generated image package, and each fault as the tool reports it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/clock.h"
#include "link/packet.h"
#include "ports/port_discovery.h"
#include "support/cli_process.h"
#include "support/sim_process.h"
#include "support/writer_fixture.h"

namespace k4::test {
namespace {

constexpr int kWaitMs = 10000;
constexpr double kScale = 0.1;  // the tool's waits and the simulator's alike
const std::string kPackage = std::string(K4_BUILD_DIR) + "/package/small/";

std::optional<Bytes> ReadFile(const std::string& path) { return ReadBytes(path); }

std::string Str(const std::array<char, 31>& text) { return std::string(text.data()); }

uint32_t Le32At(const Bytes& b, size_t i) {
  return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<uint32_t>(b[i + 3]) << 24;
}

void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t BlockSum(const uint8_t* p, size_t t) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= t; i += 4) sum += p[i] | p[i + 1] << 8 | p[i + 2] << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
  if (i < t) {
    int32_t tail = 0;
    for (size_t k = 0; i + k < t; ++k) tail |= p[i + k] << (8 * k);
    const int bits = static_cast<int>(8 * (t - i));
    tail = static_cast<int32_t>(static_cast<uint32_t>(tail) << (32 - bits)) >> (32 - bits);
    sum += static_cast<uint32_t>(tail);
  }
  return sum;
}

// The next status record (0x1E) as status * 256 + detail, or -1 after `polls` reads.
int NextStatus(CPacket& packet, int polls = 300) {
  for (int i = 0; i < polls; ++i) {
    packet.ReadStreamFrame();
    if (packet.m_rsp.code == 0x1E) {
      packet.m_rsp.code = 0;
      return packet.m_rsp.stream[0] * 256 + packet.m_rsp.stream[1];
    }
  }
  return -1;
}

// The first acknowledged address after a raw block, or nothing; a status record with a
// detail is passed over, one without ends the wait (as the tool's image writer does).
std::optional<uint32_t> NextAck(CPacket& packet) {
  for (int i = 0; i < 300; ++i) {
    packet.ReadStreamFrame();
    if (packet.m_rsp.code == 0x1E) {
      packet.m_rsp.code = 0;
      if (packet.m_rsp.stream[0] == 0 && packet.m_rsp.stream[1] != 0) continue;
      return std::nullopt;
    }
    if (packet.m_ackCount > 0) return packet.m_ackAddress[0];
  }
  return std::nullopt;
}

Bytes PartitionBlock(uint8_t type, const Bytes& userTable) {
  Bytes block(135172);
  block[0] = type;
  std::copy(userTable.begin(), userTable.begin() + static_cast<long>(std::min<size_t>(userTable.size(), 135167)),
            block.begin() + 1);
  uint32_t sum = 0;
  for (size_t i = 0; i < 135168; i += 4) sum += Le32At(block, i);
  block.resize(135168);
  PutLe32(block, sum);
  return block;
}

Bytes RawBlock(const Bytes& image, size_t offset) {
  const size_t t = std::min<size_t>(image.size() - offset, 135168);
  Bytes block;
  PutLe32(block, static_cast<uint32_t>(offset));
  block.insert(block.end(), image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + t));
  PutLe32(block, BlockSum(image.data() + offset, t));
  return block;
}

// The raw transfer of one image, driven with the packet's own primitives: image size,
// status ready, partition block (working, ready), then every block acknowledged with
// its end address.
::testing::AssertionResult WriteRaw(CPacket& packet, const Bytes& image, uint8_t type, const Bytes& userTable) {
  packet.m_imageSizeFlag = 2;
  if (!packet.SendImageSize(static_cast<uint32_t>(image.size()))) return ::testing::AssertionFailure() << "size";
  if (NextStatus(packet) != 0x100) return ::testing::AssertionFailure() << "no ready after the size";
  if (!packet.SendBytes(PartitionBlock(type, userTable))) return ::testing::AssertionFailure() << "block write";
  const int working = NextStatus(packet);
  if (working <= 0 || working >= 0x100) return ::testing::AssertionFailure() << "partition block: " << working;
  if (NextStatus(packet) != 0x100) return ::testing::AssertionFailure() << "no ready after the partition block";
  for (size_t offset = 0; offset < image.size(); offset += 135168) {
    const size_t t = std::min<size_t>(image.size() - offset, 135168);
    if (!packet.SendBytes(RawBlock(image, offset))) return ::testing::AssertionFailure() << "short write";
    const auto ack = NextAck(packet);
    if (ack != offset + t) return ::testing::AssertionFailure() << "block at " << offset << " acknowledged " << ack.value_or(0);
  }
  return ::testing::AssertionSuccess();
}

bool StreamRequest(CPacket& packet, uint8_t code, uint32_t timeoutMs) {
  packet.Reset();
  packet.m_nMode = ModeStreaming;
  packet.m_req.code = code;
  return packet.Exchange(1, timeoutMs);
}

class SimTool : public ::testing::Test {
 protected:
  std::string StateDir() const { return m_dir / "state"; }
  // Starts the simulator and opens its port.
  void Start(std::vector<std::string> args = {}) {
    m_sim = std::make_unique<SimProcess>(K4_SIM_BINARY, StateDir(), m_dir / "ports", std::move(args), kScale);
    Reopen();
  }
  // The tool finds the tablet's ports through this registry, by number.
  void SetUp() override { ::setenv("K4_PORTS_DIR", (m_dir / "ports").c_str(), 1); }
  void TearDown() override { ::unsetenv("K4_PORTS_DIR"); }
  // Waits for the next attach and opens that port by its number.
  void Reopen() {
    m_packet.Close();
    m_at = m_sim->WaitAttached(kWaitMs);
    ASSERT_TRUE(m_at);
    ASSERT_TRUE(m_packet.Open(static_cast<int>(m_at->number)));
    EXPECT_EQ(m_packet.DevicePath(), m_at->path);
  }
  void Arm(const std::string& faultText) { ASSERT_EQ(m_sim->Control("fault " + faultText), "ok") << faultText; }
  std::optional<Bytes> Flash(const std::string& name) { return ReadFile(StateDir() + "/flash/" + name); }

  clock::ScopedTimeScale m_scale{kScale};
  SimTempDir m_dir;
  std::unique_ptr<SimProcess> m_sim;
  std::optional<SimAttached> m_at;
  CPacket m_packet;
};

TEST_F(SimTool, OneUpgradeThroughAllThreeModes) {
  const auto programmer = ReadFile(kPackage + "armprgXQR.bin");
  if (!programmer) GTEST_SKIP() << "no generated package in " << kPackage;
  const auto partition = ReadFile(kPackage + "partition.mbn");
  const auto userTable = ReadFile(kPackage + "partition_XQR.mbn");
  const auto cfgdata = ReadFile(kPackage + "qcsblhd_cfgdata.mbn");
  const auto oemsblHeader = ReadFile(kPackage + "oemsblhd.mbn");
  const auto oemsbl = ReadFile(kPackage + "oemsbl.mbn");
  ASSERT_TRUE(partition && userTable && cfgdata && oemsblHeader && oemsbl);
  Start();
  CPacket& p = m_packet;

  // Normal mode, as the watcher and the download-mode entry see it.
  VersionStrings versions;
  ASSERT_TRUE(p.DiagGetVersionStrings(versions)) << p.m_strLastError;
  EXPECT_NE(Str(versions.text[0]).find("PREPAID"), std::string::npos);
  EXPECT_NE(Str(versions.text[1]).find("NORLA"), std::string::npos);
  EXPECT_EQ(Str(versions.text[2]), "MSM7227_HW_REV_B1");
  EXPECT_EQ(Str(versions.text[8]), "KERNEL_2.6.29");
  std::array<uint8_t, 256> build{};
  ASSERT_TRUE(p.DiagGetSoftwareVersion(build)) << p.m_strLastError;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(build.data())), "K4_NORLA_PREPAID_2.1.0_BUILD0812");
  EXPECT_TRUE(p.AtSwitchToDiag());
  EXPECT_TRUE(p.ProbeRaw());
  p.PrepareDiag(0x41);
  ASSERT_TRUE(p.Exchange(3, 15000)) << p.m_strLastError;
  ASSERT_TRUE(p.DiagOffline()) << p.m_strLastError;
  std::array<uint8_t, 128> item453{1};
  uint16_t status = 0xFFFF;
  ASSERT_TRUE(p.DiagNvWrite(453, item453, status)) << p.m_strLastError;
  int polls = 0;
  do {
    p.PrepareDiag(0x4B);
    ASSERT_TRUE(p.Exchange(1, 5000)) << p.m_strLastError;
    ++polls;
  } while (p.m_rsp.subsystemStatus != 0 && polls < 100);
  EXPECT_GT(polls, 1) << "busy for a few polls after offline";
  ASSERT_TRUE(p.DiagSwitchToDownloader()) << p.m_strLastError;

  // Download mode: a new port, the programmer in 1017-byte blocks, go.
  Reopen();
  EXPECT_EQ(m_at->mode, "dload");
  ASSERT_TRUE(p.ProbeRaw());
  FlashInfo info;
  ASSERT_TRUE(p.DloadGetFlashInfo(info)) << p.m_strLastError;
  EXPECT_EQ(info.flashSize, 0x800000U);
  ASSERT_TRUE(p.DloadNop()) << p.m_strLastError;
  for (size_t offset = 0; offset < programmer->size(); offset += 1017) {
    const size_t n = std::min<size_t>(programmer->size() - offset, 1017);
    ASSERT_TRUE(p.DloadWrite32(std::span(*programmer).subspan(offset, n), 0x00500000 + static_cast<uint32_t>(offset),
                               static_cast<uint16_t>(n)))
        << p.m_strLastError;
  }
  ASSERT_TRUE(p.DloadGo()) << p.m_strLastError;

  // The programmer: hello, no-op, security, partition table, images.
  Reopen();
  EXPECT_EQ(m_at->mode, "streaming");
  ASSERT_TRUE(StreamRequest(p, 0x01, 1000)) << p.m_strLastError;
  ASSERT_TRUE(StreamRequest(p, 0x09, 5000)) << p.m_strLastError;
  EXPECT_FALSE(p.DloadNop()) << "the programmer never acknowledges a DLOAD no-op";
  ASSERT_TRUE(p.EnterSecurityMode()) << p.m_strLastError;
  p.m_bOverride = false;
  ASSERT_TRUE(p.SendPartitionTable(*partition)) << p.m_strLastError;
  EXPECT_FALSE(p.m_bOverride) << "a fresh tablet takes the table without an override";

  ASSERT_TRUE(p.OpenMultiImage(2, {})) << p.m_strLastError;
  for (size_t offset = 0; offset < cfgdata->size(); offset += 1024) {
    const size_t n = std::min<size_t>(cfgdata->size() - offset, 1024);
    ASSERT_TRUE(p.StreamWrite(static_cast<uint32_t>(offset), std::span(*cfgdata).subspan(offset, n))) << p.m_strLastError;
  }
  ASSERT_TRUE(p.ClosePacket()) << p.m_strLastError;

  ASSERT_TRUE(p.OpenMultiImage(4, *oemsblHeader)) << p.m_strLastError;
  ASSERT_TRUE(WriteRaw(p, *oemsbl, 0x03, *userTable));
  ASSERT_TRUE(p.ClosePacket()) << p.m_strLastError;

  // Reset: normal mode again on the same number.
  const uint32_t number = m_at->number;
  ASSERT_TRUE(StreamRequest(p, 0x0B, 1000)) << p.m_strLastError;
  Reopen();
  EXPECT_EQ(m_at->mode, "diag");
  EXPECT_EQ(m_at->number, number);
  ASSERT_TRUE(p.DiagGetVersionStrings(versions)) << p.m_strLastError;

  EXPECT_EQ(Flash("partition.mbn"), partition);
  EXPECT_EQ(Flash("qcsblhd_cfgdata.mbn"), cfgdata);
  EXPECT_EQ(Flash("oemsblhd.mbn"), oemsblHeader);
  EXPECT_EQ(Flash("oemsbl.mbn"), oemsbl);
  const auto field = Flash("partition_xqr.mbn");
  ASSERT_TRUE(field);
  ASSERT_EQ(field->size(), 135167U);
  EXPECT_TRUE(std::equal(userTable->begin(), userTable->end(), field->begin()));
  EXPECT_EQ(ReadFile(StateDir() + "/ram.bin"), programmer);
}

struct FaultCase {
  const char* faultText;
  std::function<bool(CPacket&)> request;
  const char* text;  // the tool's m_strLastError afterwards
};

// True once the tablet has no answer left to write (its status stops saying `writing`).
bool WaitUntilWritten(SimProcess& sim) {
  for (int i = 0; i < 2000; ++i) {
    const std::string status = sim.Control("status");
    if (status.rfind("ok ", 0) == 0 && !status.ends_with(" writing")) return true;
    clock::SleepExact(5);
  }
  return false;
}

void RunFaultCases(SimProcess& sim, CPacket& packet, const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.faultText);
    if (*c.faultText != '\0') {
      ASSERT_EQ(sim.Control(std::string("fault ") + c.faultText), "ok");
    }
    packet.m_strLastError.clear();
    EXPECT_FALSE(c.request(packet));
    EXPECT_EQ(packet.m_strLastError, c.text);
    ASSERT_EQ(sim.Control("clear-faults"), "ok");
    // A late answer still queued in the tablet is written before the next case, whose
    // request purges it; it must not be taken for that case's answer.
    EXPECT_TRUE(WaitUntilWritten(sim));
  }
}

TEST_F(SimTool, NormalModeFaultsAsTheToolReportsThem) {
  Start();
  auto nvRead = [](uint16_t item) {
    return [item](CPacket& p) {
      std::array<uint8_t, 128> data{};
      uint16_t status = 0;
      return p.DiagNvRead(item, data, status);
    };
  };
  auto nvWrite = [](uint16_t item) {
    return [item](CPacket& p) {
      std::array<uint8_t, 128> data{};
      uint16_t status = 0;
      return p.DiagNvWrite(item, data, status);
    };
  };
  const std::vector<FaultCase> cases = {
      {"drop:diag:0x29", [](CPacket& p) { return p.DiagOffline(); },
       "Cannot Put the Phone Offline, Since Port Cannot Receive Desired Data from the Phone"},
      {"diagerr:0x29:code=0x13", [](CPacket& p) { return p.DiagReset(); }, "Cannot Reset the Phone, Since Bad command"},
      {"diagerr:0x3A:code=0x18:once", [](CPacket& p) { return p.DiagSwitchToDownloader(); },
       "Cannot Switch to Downloader, Since the DMSS isn't in a particular mode"},
      {"crc:diag:0x01", [](CPacket& p) { uint32_t esn; return p.DiagGetEsn(esn); },
       "Cannot Get the ESN Number of the Phone, Since the Received Data is Wrong with Wrong CRC Checksum"},
      {"delay:diag:0x7C:ms=6000", [](CPacket& p) { std::array<uint8_t, 256> t; return p.DiagGetSoftwareVersion(t); },
       "Cannot get software version from the mobile, Since Port Cannot Receive Desired Data from the Phone"},
      {"nv:22:fail", nvRead(22), "cannot read #22 NV Item, since Command failed, reason other than NVM was full"},
      {"nv:90,131:inactive", nvRead(131), "cannot read #131 NV Item, since Variable was not active"},
      {"", nvRead(2521), "cannot read #2521 NV Item, since Variable was not active"},
      {"", nvWrite(22),
       "Cannot write #22 NVItem, Since the correct SPC has not yet been entered to unlock service programming"},
  };
  RunFaultCases(*m_sim, m_packet, cases);

  // An answer split by a pause far longer than any sampling sleep is taken whole, in its
  // one try.
  Arm("split:diag:0x29:ms=150:once");
  EXPECT_TRUE(m_packet.DiagOffline()) << m_packet.m_strLastError;

  // Identity faults: the texts the carrier, prepaid and IMEI checks read.
  CPacket& p = m_packet;
  Arm("carrier:VOLTA:once");
  Arm("notprepaid:once");
  VersionStrings v;
  ASSERT_TRUE(p.DiagGetVersionStrings(v)) << p.m_strLastError;
  EXPECT_EQ(Str(v.text[1]), "VOLTA_KESTO_K4_R0310");
  EXPECT_EQ(Str(v.text[0]).find("PREPAID"), std::string::npos);
  ASSERT_TRUE(p.DiagGetVersionStrings(v));
  EXPECT_NE(Str(v.text[1]).find("NORLA"), std::string::npos) << "once means once";
  Arm("zeroimei");
  std::array<uint8_t, 128> imei{};
  uint16_t status = 0;
  ASSERT_TRUE(p.DiagNvRead(550, imei, status));
  EXPECT_EQ(imei[1] >> 4, 0);
  EXPECT_TRUE(std::all_of(imei.begin() + 2, imei.begin() + 9, [](uint8_t b) { return b == 0; }));

  p.PrepareDiag(0x41);
  ASSERT_TRUE(p.Exchange(3, 15000));
  const std::vector<FaultCase> unlocked = {
      {"nv:23:readonly", nvWrite(23), "Cannot Write #23 NVItem, Since Parameter is write-protected and thus read only"},
      {"", nvWrite(571), "Cannot Write #571 NVItem, Since Parameter is write-protected and thus read only"},
      {"", nvWrite(550), "Cannot Write #550 NVItem, Since Parameter is write-protected and thus read only"},
  };
  RunFaultCases(*m_sim, m_packet, unlocked);
}

// The identity the tablet drew for itself, as the tool meets it: the ESN answer and the
// port record's USB serial; the faults take either away for the enumerations they count.
TEST_F(SimTool, EsnAndSerialAsTheToolReadsThemAndTheFaultsThatTakeThemAway) {
  Start();
  const std::string identity = ReadAll(StateDir() + "/identity.txt");
  auto value = [&identity](const std::string& key) {
    const size_t at = identity.find("\n" + key + "=");
    return at == std::string::npos ? std::string() : identity.substr(at + key.size() + 2, identity.find('\n', at + 1) - at - key.size() - 2);
  };
  const uint32_t esn = static_cast<uint32_t>(std::stoul(value("esn"), nullptr, 16));
  const std::string serial = value("serial");
  ASSERT_EQ(serial.size(), 16u) << identity;
  const struct {
    const char* fault;
    uint32_t esn;
    std::string serial;
  } cases[] = {
      {"", esn, serial},
      {"invalidesn:once", 0xFFFFFFFF, serial},
      {"noserial:once", esn, ""},
      {"", esn, serial},  // once means once
  };
  RegistryPortSource registry(m_dir / "ports");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    if (*c.fault != '\0') Arm(c.fault);
    // A new enumeration, announced anew.
    ASSERT_EQ(m_sim->Control("unplug"), "ok");
    ASSERT_EQ(m_sim->Control("plug"), "ok");
    Reopen();
    uint32_t answered = 0;
    EXPECT_TRUE(m_packet.DiagGetEsn(answered)) << "an invalid ESN is still an answer";
    EXPECT_EQ(answered, c.esn);
    std::vector<PortRecord> ports;
    ASSERT_TRUE(registry.ReadPorts(ports));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].serial, c.serial);
  }
}

TEST_F(SimTool, DownloadModeFaultsAsTheToolReportsThem) {
  Start({"--mode", "dload"});
  const std::array<uint8_t, 4> data = {1, 2, 3, 4};
  const std::vector<FaultCase> cases = {
      {"nak:0x0F:reason=7", [&](CPacket& p) { return p.DloadWrite32(data, 0x00500000, 4); },
       "Write a Block of Data to Memory Failed, Since operation did not succeed"},
      {"", [&](CPacket& p) { return p.DloadWrite32(data, 0x00400000, 4); },
       "Write a Block of Data to Memory Failed, Since destination address is invalid"},
      {"nak:0x06:reason=99", [](CPacket& p) { return p.DloadNop(); }, "Cannot Do No Operation, Since "},
      {"crc:dload:0x06", [](CPacket& p) { return p.DloadNop(); },
       "Cannot Do No Operation, Since the Received Data is Wrong with Wrong CRC Checksum"},
      {"drop:dload:0x07", [](CPacket& p) { FlashInfo f; return p.DloadGetFlashInfo(f); },
       "Cannot Get flash Information, Since Port Cannot Receive Desired Data from the Phone"},
      {"", [](CPacket& p) { VersionStrings v; return p.DiagGetVersionStrings(v); },
       "Cannot get 9 software version from the mobile, Since unknow reason"},
  };
  RunFaultCases(*m_sim, m_packet, cases);
  // Go without a programmer in RAM: acknowledged, but the boot ROM stays.
  EXPECT_TRUE(m_packet.DloadGo());
  EXPECT_TRUE(m_sim->WaitFor("note no valid programmer", kWaitMs));
  EXPECT_TRUE(m_packet.DloadNop()) << m_packet.m_strLastError;
}

TEST_F(SimTool, ProgrammerFaultsAsTheToolReportsThem) {
  Start({"--mode", "streaming", "--fault", "override"});
  CPacket& p = m_packet;
  ASSERT_TRUE(StreamRequest(p, 0x01, 1000));
  Arm("streamerr:0x17:code=12:once");
  EXPECT_FALSE(p.EnterSecurityMode());
  EXPECT_EQ(p.m_strLastError, "Cannot go into security, Since Incorrect security code");
  ASSERT_TRUE(p.EnterSecurityMode()) << p.m_strLastError;

  // The override is required: the table goes out again with the flag and is taken.
  const Bytes table = {1, 2, 3, 4};
  p.m_bOverride = false;
  EXPECT_TRUE(p.SendPartitionTable(table)) << p.m_strLastError;
  EXPECT_TRUE(p.m_bOverride);
  EXPECT_EQ(Flash("partition.mbn"), table);

  ASSERT_TRUE(p.OpenMultiImage(3, {}));
  Arm("streamerr:0x07:code=7");
  const std::array<uint8_t, 1> one = {0xAA};
  EXPECT_FALSE(p.StreamWrite(0x400, one));
  EXPECT_EQ(p.m_strLastError, "Write a Block of Data to Memory Failed, Since Operation failed");
  ASSERT_EQ(m_sim->Control("clear-faults"), "ok");

  // Raw blocks: a wrong address, a status record with a detail, one without, a lost ack.
  Bytes image(135168 + 10);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
  p.m_imageSizeFlag = 2;
  ASSERT_TRUE(p.SendImageSize(static_cast<uint32_t>(image.size())));
  ASSERT_EQ(NextStatus(p), 0x100);
  ASSERT_TRUE(p.SendBytes(PartitionBlock(0x13, {9, 9})));
  EXPECT_EQ(NextStatus(p), 0x001);
  EXPECT_EQ(NextStatus(p), 0x100);
  Arm("wrongaddr:block:once");
  ASSERT_TRUE(p.SendBytes(RawBlock(image, 0)));
  EXPECT_EQ(NextAck(p), 0x21001U);
  Arm("status:block:detail=5:once");
  ASSERT_TRUE(p.SendBytes(RawBlock(image, 0)));
  EXPECT_EQ(NextAck(p), 0x21000U) << "a status record with a detail is passed over";
  Arm("status:block:detail=0:once");
  ASSERT_TRUE(p.SendBytes(RawBlock(image, 135168)));
  EXPECT_EQ(NextAck(p), std::nullopt) << "status 0, detail 0 fails the attempt";
  Arm("drop:stream:block:once");
  ASSERT_TRUE(p.SendBytes(RawBlock(image, 135168)));
  ASSERT_TRUE(m_sim->WaitFor("note answer dropped", kWaitMs)) << "the block was judged";
  // Once the tablet has nothing left to write, an acknowledgement it sent would be waiting
  // here: read it before the resend, whose request purges what came in.
  ASSERT_TRUE(WaitUntilWritten(*m_sim));
  p.ReadStreamFrame();
  EXPECT_EQ(static_cast<int>(p.m_ackCount), 0) << "the dropped block was acknowledged";
  // The resent block is taken: its acknowledgement, marked one off here, is its own.
  Arm("wrongaddr:block:once");
  ASSERT_TRUE(p.SendBytes(RawBlock(image, 135168)));
  EXPECT_EQ(NextAck(p), image.size() + 1) << "the resent block is accepted";
  EXPECT_EQ(Flash("boot.img"), image);
}

}  // namespace
}  // namespace k4::test
