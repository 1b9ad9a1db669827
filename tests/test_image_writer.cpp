// The programmer upload against a scripted boot ROM, and the image streaming writer
// against the simulated tablet's flash programmer, over real ptys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/streaming/image_writer.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"
#include "support/writer_fixture.h"

namespace k4::test {
namespace {

struct RecordingObserver : WriteObserver {
  void ImageStarted(std::string_view name, uint64_t length) override {
    images.emplace_back(std::string(name), length);
  }
  void BlockAcknowledged(uint64_t bytes) override { blocks.push_back(bytes); }
  std::vector<std::pair<std::string, uint64_t>> images;
  std::vector<uint64_t> blocks;
};

TEST(BlockChecksum, WordsAndSignExtendedTail) {
  SimTempDir dir;
  const Bytes prefix = {0xEE, 0xEE, 0xEE};
  struct Case {
    const char* bytes;
    uint32_t sum;
  } cases[] = {
      {"01 02 03 04 05", 0x04030206}, {"FF", 0xFFFFFFFF},       {"61 62 63", 0x00636261},
      {"00 80", 0xFFFF8000},          {"FF FF FF FF 01", 0x0},  {"", 0},
  };
  for (const auto& c : cases) {
    const Bytes data = Hex(c.bytes);
    EXPECT_EQ(BlockChecksum(data), c.sum) << c.bytes;
    // From a file, at an offset.
    WriteBytes(dir / "image", prefix + data + Bytes{0x77});
    EXPECT_EQ(BlockChecksum(dir / "image", prefix.size(), static_cast<uint32_t>(data.size())), c.sum)
        << c.bytes;
  }
  EXPECT_EQ(BlockChecksum(dir / "missing", 0, 4), 0U);
}

TEST(ImageNames, PartitionTypesAndAndroidImages) {
  struct Case {
    const char* name;
    uint8_t type;
    bool android;
  } cases[] = {
      {"oemsbl.mbn", 0x03, false},   {"amss.mbn", 0x04, false},     {"appsboot.mbn", 0x05, false},
      {"cefs.mbn", 0x08, false},     {"boot.img", 0x13, true},      {"system.img", 0x14, true},
      {"recovery.img", 0x15, true},  {"userdata.img", 0x16, true},  {"misc.img", 0x17, true},
      {"cache.img", 0x18, false},    {"splash.img", 0x19, true},    {"BOOT.IMG", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartitionBlockType(c.name), c.type) << c.name;
    EXPECT_EQ(IsAndroidImage(c.name), c.android) << c.name;
  }
}

// The boot ROM's side: acknowledges every block unless `refuse` says otherwise.
class BootRom : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_doc.m_pPacket->OpenPath(m_peer.SlavePath())); }
  void Serve(std::function<bool(uint32_t address)> refuse) {
    m_peer.Serve([refuse](const Bytes& request) -> std::optional<Answer> {
      const uint32_t address = request.size() > 6 ? request[2] << 24 | request[3] << 16 | request[4] << 8 | request[5] : 0;
      return refuse(address) ? DeviceFrame("03 00 07") : DeviceFrame("02");
    });
  }
  static Bytes BlockRequest(const Bytes& file, uint32_t offset, uint16_t length) {
    const uint32_t address = 0x00500000 + offset;
    Bytes payload(7 + length);
    payload[0] = 0x0F;
    for (int i = 0; i < 4; ++i) payload[1 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    payload[5] = static_cast<uint8_t>(length >> 8);
    payload[6] = static_cast<uint8_t>(length);
    std::copy_n(file.begin() + offset, length, payload.begin() + 7);
    return DeviceFrame(payload);
  }

  SimTempDir m_dir;
  PtyPeer m_peer;
  CVeltroUpdateDoc m_doc;
  RecordingView m_view;
  Reporter m_reporter{m_doc, m_view};
};

TEST_F(BootRom, ProgrammerGoesOutInAddressOrder) {
  Serve([](uint32_t) { return false; });
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, uint16_t>> blocks;  // offset, length
  } cases[] = {
      {2500, {{0, 1017}, {0x3F9, 1017}, {0x7F2, 466}}},
      {2034, {{0, 1017}, {0x3F9, 1017}}},
      {0, {{0, 0}}},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    const Bytes file = PatternBytes(c.size, 1);
    WriteBytes(m_dir / "armprgXQR.bin", file);
    ASSERT_TRUE(UploadProgrammer(m_reporter, m_dir / "armprgXQR.bin")) << c.size;
    const auto requests = m_peer.Requests();
    ASSERT_EQ(requests.size(), sent + c.blocks.size()) << c.size;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(requests[sent + i], BlockRequest(file, c.blocks[i].first, c.blocks[i].second))
          << c.size << " block " << i;
    }
    sent = requests.size();
  }
}

TEST_F(BootRom, RefusedBlockEndsTheUpload) {
  Serve([](uint32_t address) { return address == 0x005003F9; });
  WriteBytes(m_dir / "armprgXQR.bin", PatternBytes(2500, 2));
  EXPECT_FALSE(UploadProgrammer(m_reporter, m_dir / "armprgXQR.bin"));
  EXPECT_EQ(m_doc.m_pPacket->m_strLastError,
            "Write a Block of Data to Memory Failed, Since operation did not succeed");
  // The first block, then the second three times; the third is never sent.
  EXPECT_EQ(m_peer.Requests().size(), 4U);
}

TEST_F(BootRom, MissingProgrammerIsReportedAndNothingSent) {
  Serve([](uint32_t) { return false; });
  EXPECT_FALSE(UploadProgrammer(m_reporter, m_dir / "armprgXQR.bin"));
  EXPECT_EQ(m_doc.m_pPacket->m_strLastError, "Can't open the armprg.bin!");
  EXPECT_EQ(m_view.MessageBoxes(), std::vector<std::string>{"Can't open the armprg.bin!"});
  EXPECT_TRUE(m_peer.Requests().empty());
}

// A length that the image-size request cannot carry is refused before anything is sent
// (a sparse file: no disk space is used).
TEST_F(BootRom, ImageLongerThanItsLengthFieldIsRefused) {
  Serve([](uint32_t) { return false; });
  const std::string image = m_dir / "system.img";
  WriteBytes(image, {});
  ASSERT_EQ(::truncate(image.c_str(), (1LL << 32) + 1), 0);
  EXPECT_FALSE(HSDLmainFunc(m_reporter, image, 28, 84, "system.img"));
  EXPECT_EQ(m_doc.m_pPacket->m_strLastError, "the image file of 4294967297 bytes is too large");
  EXPECT_TRUE(m_peer.Requests().empty());
}

struct SendCounter : PacketTrace {
  void Sent(PacketMode, std::span<const uint8_t>) override { ++sent; }
  void Received(PacketMode, std::span<const uint8_t>) override {}
  int sent = 0;
};

// The programmer's side of a streaming session, scripted frame by frame.
class ScriptedProgrammer : public BootRom {
 protected:
  // Writing a 1000-byte splash.img fails with nothing sent but its size request: no
  // partition block goes out.
  void ExpectSplashFailsAfterItsSizeRequestOnly() {
    CPacket& packet = *m_doc.m_pPacket;
    WriteBytes(m_dir / "splash.img", PatternBytes(1000, 7));
    SendCounter counter;
    packet.SetTrace(&counter);
    EXPECT_FALSE(HSDLmainFunc(m_reporter, m_dir / "splash.img", 89, 90, "splash.img"));
    packet.SetTrace(nullptr);
    EXPECT_EQ(counter.sent, 1) << "only the size request; no partition block";
  }
};

// A status record that came in one piece with an image's last acknowledgement is not the
// answer to the next image's size request; the answer that follows the request is.
TEST_F(ScriptedProgrammer, RecordQueuedBehindTheLastAckDoesNotAnswerTheNextImage) {
  CPacket& packet = *m_doc.m_pPacket;
  const Bytes ackAndReady = DeviceFrame("08 00 10 02 00") + DeviceFrame("1E 01 00 00 00");
  m_peer.Write(ackAndReady);
  for (int i = 0; i < 2000 && packet.BytesWaiting() < ackAndReady.size(); ++i) clock::SleepExact(1);
  ASSERT_EQ(packet.BytesWaiting(), ackAndReady.size());
  ASSERT_TRUE(WaitBlockAck(m_reporter, 0, 0x21000, 84, 83));

  // The next image's size request is answered "failed" (status 0, detail 0).
  m_peer.Serve([](const Bytes&) -> std::optional<Answer> {
    return Answer(DeviceFrame("1E 00 00 00 00"));
  });
  WriteBytes(m_dir / std::string(kUserPartitionFile), Bytes(280, 0x7E));
  ExpectSplashFailsAfterItsSizeRequestOnly();
}

// The acknowledgement wait lasts as long as its polls take at their slowest, in real time
// whatever the time scale, however many "still working" records come meanwhile.
TEST_F(ScriptedProgrammer, BlockAcknowledgedAfterEightSecondsOfStillWorking) {
  const clock::ScopedTimeScale fast(0.01);
  std::atomic<bool> stop{false};
  std::thread programmer([&] {
    const uint64_t t0 = clock::TickMs();
    while (!stop && clock::TickMs() - t0 < 8000) {
      m_peer.Write(DeviceFrame("1E 00 01 00 00"));
      std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    if (!stop) m_peer.Write(DeviceFrame("08 00 10 02 00"));
  });
  const bool acknowledged = WaitBlockAck(m_reporter, 0, 0x21000, 84, 83);
  stop = true;
  programmer.join();
  EXPECT_TRUE(acknowledged);
  EXPECT_EQ(m_view.BarPosition(), 84);
}

// A user partition table that opens but cannot be read fails the image: its block never
// goes out as zeros. (The process's own memory at address 0 opens as a file that no read
// gets through.)
TEST_F(ScriptedProgrammer, UnreadablePartitionTableFailsTheImage) {
  const clock::ScopedTimeScale fast(0.01);
  m_peer.Serve([](const Bytes&) -> std::optional<Answer> {
    return Answer(DeviceFrame("1E 01 00 00 00"));
  });
  std::filesystem::create_symlink("/proc/self/mem", m_dir / std::string(kUserPartitionFile));
  ExpectSplashFailsAfterItsSizeRequestOnly();
}

// The partition block answered 1E 02 (rejected) is sent again after its pause; that
// record must not fail the second send at its first poll. The peer takes a raw block as
// one request when its only 0x7E is its last byte, so the files are chosen for that:
// their words add up to a checksum 0x7E......, sent last.
TEST_F(ScriptedProgrammer, RejectedPartitionBlockIsSentAgainAndAccepted) {
  const clock::ScopedTimeScale fast(0.01);
  const Bytes table = Hex("00 00 3F 00 00 00 3F");  // with type 0x19: sum 0x7E000019
  const Bytes image = Hex("00 00 00 3F 00 00 00 3F");  // sum 0x7E000000
  WriteBytes(m_dir / std::string(kUserPartitionFile), table);
  WriteBytes(m_dir / "splash.img", image);
  m_doc.m_bBlockChecksum = 1;
  auto partitionBlocks = std::make_shared<std::atomic<int>>(0);
  m_peer.Serve([partitionBlocks](const Bytes& request) -> std::optional<Answer> {
    if (request.size() > 1 && request[0] == 0x7E && request[1] == 0x1D) {
      return Answer(DeviceFrame("1E 01 00 00 00"));  // size request: ready
    }
    if (request.size() == 135172) {
      if ((*partitionBlocks)++ == 0) return Answer(DeviceFrame("1E 02 00 00 00"));
      // Writing the table takes the programmer a moment.
      return Answer({Bytes{}, DeviceFrame("1E 00 01 00 00") + DeviceFrame("1E 01 00 00 00")}, 200);
    }
    if (request.size() == 16) return Answer(DeviceFrame("08 08 00 00 00"));  // the block
    return std::nullopt;
  });
  EXPECT_TRUE(HSDLmainFunc(m_reporter, m_dir / "splash.img", 89, 90, "splash.img"))
      << m_doc.m_pPacket->m_strLastError;
  const auto requests = m_peer.Requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[1], requests[2]) << "the same partition block twice";
  EXPECT_EQ(ToHex(requests[3]), "00 00 00 00 00 00 00 3F 00 00 00 3F 00 00 00 7E");
}

using ImageWriterSim = SimSession;

TEST_F(ImageWriterSim, ImagesAreWrittenWholeBlockByBlock) {
  StartProgrammer();
  struct Case {
    const char* name;
    size_t size;
    uint8_t openType;  // 0: none (Android images)
    std::vector<uint64_t> blocks;
  } cases[] = {
      {"boot.img", 135168, 0, {135168}},
      {"recovery.img", 135169, 0, {135168, 1}},
      {"cefs.mbn", 2 * 135168 + 3, 9, {135168, 135168, 3}},
      {"cefs.mbn", 0, 9, {}},  // announced, partition block, close; no blocks
  };
  m_doc.m_bBlockChecksum = 1;
  uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" of ") + std::to_string(c.size));
    const Bytes image = PatternBytes(c.size, seed++);
    WriteBytes(Work(c.name), image);
    if (c.openType != 0) {
      ASSERT_TRUE(Packet().OpenMultiImage(c.openType, {}));
    }
    RecordingObserver observer;
    ASSERT_TRUE(HSDLmainFunc(m_reporter, Work(c.name), 26, 28, c.name, &observer))
        << Packet().m_strLastError;
    EXPECT_EQ(Flash(c.name), image);
    EXPECT_EQ(observer.images, (std::vector<std::pair<std::string, uint64_t>>{{c.name, c.size}}));
    EXPECT_EQ(observer.blocks, c.blocks);
    EXPECT_EQ(m_view.BarPosition(), 28);
  }
  // The user partition table travelled in the partition block.
  const auto field = Flash("partition_xqr.mbn");
  const auto table = ReadBytes(Work("partition_XQR.mbn"));
  ASSERT_TRUE(field && table);
  EXPECT_TRUE(std::equal(table->begin(), table->end(), field->begin()));
}

TEST_F(ImageWriterSim, CloseRequestOnlyAfterNonAndroidImages) {
  StartProgrammer();
  m_doc.m_bBlockChecksum = 1;
  Arm("streamerr:0x15:code=16");
  WriteBytes(Work("boot.img"), PatternBytes(1000, 3));
  EXPECT_TRUE(HSDLmainFunc(m_reporter, Work("boot.img"), 26, 28, "boot.img"))
      << Packet().m_strLastError;
  WriteBytes(Work("cefs.mbn"), PatternBytes(1000, 4));
  ASSERT_TRUE(Packet().OpenMultiImage(9, {}));
  EXPECT_FALSE(HSDLmainFunc(m_reporter, Work("cefs.mbn"), 91, 92, "cefs.mbn"));
  EXPECT_EQ(m_view.StatusLine(), "HSDLmainFunc ClosePacket Fail");
  EXPECT_EQ(Packet().m_strLastError, "Close did not succeed");
  EXPECT_EQ(Flash("cefs.mbn"), ReadBytes(Work("cefs.mbn"))) << "the blocks went out before";
}

// Three blocks of system.img between 28 % and 84 %: each block's bar window is 5 wide and
// moves on by 13 with every failed attempt.
TEST_F(ImageWriterSim, AcknowledgementFaultsAndTheProgressWindow) {
  StartProgrammer();
  m_doc.m_bBlockChecksum = 1;
  const Bytes image = PatternBytes(2 * 135168 + 4097, 5);
  WriteBytes(Work("system.img"), image);
  struct Case {
    const char* fault;
    bool written;
    std::vector<int> bars;  // empty: not checked
  } cases[] = {
      {"wrongaddr:block:n=3", false, {29, 34, 47, 60}},
      {"wrongaddr:block:delta=-1:n=3", false, {29, 34, 47, 60}},
      {"wrongaddr:block:once", true, {29, 34, 47, 52, 66, 71, 84}},
      {"status:block:detail=5:n=3", true, {29, 34, 47, 52, 66, 71, 84}},
      // A failed status raises nothing; only the sends do.
      {"status:block:detail=0:n=3", false, {29, 34, 47}},
      {"status:block:detail=0:n=2", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(m_sim->Control("clear-faults"), "ok");
    Arm(c.fault);
    m_view.SetBarPosition(0);
    m_view.ClearCalls();
    EXPECT_EQ(HSDLmainFunc(m_reporter, Work("system.img"), 28, 84, "system.img"), c.written);
    if (!c.bars.empty()) {
      EXPECT_EQ(BarPositions(), c.bars);
    }
    if (c.written) {
      EXPECT_EQ(Flash("system.img"), image);
    }
  }
}

// A status record that failed a block's try is gone when the next try starts.
TEST_F(ImageWriterSim, StatusRecordOfAFailedBlockTryDoesNotFailTheNext) {
  StartProgrammer();
  m_doc.m_bBlockChecksum = 1;
  Arm("status:block:detail=0:status=2:n=2");
  const Bytes image = PatternBytes(135168 + 10, 20);
  WriteBytes(Work("splash.img"), image);
  EXPECT_TRUE(HSDLmainFunc(m_reporter, Work("splash.img"), 89, 90, "splash.img"))
      << Packet().m_strLastError;
  EXPECT_EQ(Flash("splash.img"), image);
}

TEST_F(ImageWriterSim, MissingFilesShowOpenFileFail) {
  StartProgrammer();
  std::filesystem::remove(Work("boot.img"));
  EXPECT_FALSE(HSDLmainFunc(m_reporter, Work("boot.img"), 26, 28, "boot.img"));
  EXPECT_EQ(m_view.StatusLine(), "open file fail!");
  // Without the user partition table the partition block cannot be built, twice.
  std::filesystem::remove(Work("partition_XQR.mbn"));
  m_view.ClearCalls();
  EXPECT_FALSE(HSDLmainFunc(m_reporter, Work("splash.img"), 89, 90, "splash.img"));
  EXPECT_EQ(StatusTexts(), (std::vector<std::string>{"open file fail!", "open file fail!"}));
}

}  // namespace
}  // namespace k4::test
