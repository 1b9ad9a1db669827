// The image write plan: against the simulated tablet's programmer with the generated
// package, and its first steps against a scripted programmer, over real ptys.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/streaming/image_writer.h"
#include "protocol/streaming/write_plan.h"
#include "support/package_images.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"
#include "support/writer_fixture.h"

namespace k4::test {
namespace {

// Keeps one entry per started image at the same index in all three vectors, so acknowledged[i] can
// be compared with lengths[i]. BlockAcknowledged adds to the last entry, so it relies on
// ImageStarted having run first; back() on an empty vector is undefined.
struct NameObserver : WriteObserver {
  void ImageStarted(std::string_view name, uint64_t length) override {
    names.emplace_back(name);
    lengths.push_back(length);
    acknowledged.push_back(0);
  }
  void BlockAcknowledged(uint64_t bytes) override { acknowledged.back() += bytes; }
  std::vector<std::string> names;
  std::vector<uint64_t> lengths;
  std::vector<uint64_t> acknowledged;
};

using WritePlanSim = SimSession;

TEST_F(WritePlanSim, WholePlanWritesEveryFileInOrder) {
  StartProgrammer();
  m_doc.m_bBlockChecksum = 1;
  // The bar is set to 10 before the recorded calls are cleared, so the lists below hold what the
  // plan itself did and the first recorded position can be checked as 11.
  m_view.SetBarPosition(10);
  m_view.ClearCalls();
  NameObserver observer;
  ASSERT_EQ(RunWritePlan(m_reporter, WorkFolder(), &observer), PlanResult::Written)
      << Packet().m_strLastError;

  EXPECT_EQ(StatusTexts(), (std::vector<std::string>{
                               "Entering the security mode...",
                               "Downloading partition.mbn...",
                               "Downloading qcsblhd_cfgdataPath.mbn...",
                               "Downloading qcsblhd.mbn...",
                               "Downloading oemsblhd.mbn and oemsbl.mbn...",
                               "Downloading amsshd.mbn and amss.mbn...",
                               "Downloading appsboothd.mbn and appsboot.mbn ...",
                               "Downloading boot.img...",
                               "Downloading system.img...",
                               "Downloading splash.img...",
                               "Downloading recovery.img...",
                               "Downloading cefs.mbn...",
                           }));
  EXPECT_TRUE(FlashEqualsPackage(FlashFolder(), WorkFolder()));
  // Fewer names than status texts: the security mode, partition table, qcsblhd_cfgdata and qcsblhd
  // steps are not announced to the observer, and a step with a header file announces the image
  // alone.
  EXPECT_EQ(observer.names,
            (std::vector<std::string>{"oemsbl.mbn", "amss.mbn", "appsboot.mbn", "boot.img",
                                      "system.img", "splash.img", "recovery.img", "cefs.mbn"}));
  // For each image the acknowledged block sizes must add up to exactly the announced length, so a
  // block counted twice or left out fails here.
  EXPECT_EQ(observer.acknowledged, observer.lengths);

  // The bar climbs from 11 to 92 and waits at 84 until splash.img's first block.
  const std::vector<int> bars = BarPositions();
  // These are ASSERTs because front(), back() and the dereference after find() would be undefined
  // on an empty list or at its end.
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.front(), 11);
  EXPECT_EQ(bars.back(), 92);
  const auto at84 = std::find(bars.begin(), bars.end(), 84);
  ASSERT_NE(at84, bars.end());
  ASSERT_NE(at84 + 1, bars.end());
  // find() stops at the first 84, so the next recorded position must already be 90; a second 84 or
  // a value in between would fail.
  EXPECT_EQ(*(at84 + 1), 90);
  for (int value : {13, 14, 24, 26, 28}) {
    EXPECT_NE(std::find(bars.begin(), bars.end(), value), bars.end()) << value;
  }
}

// Steps 1 to 3 against a scripted programmer: security mode, the partition table with and
// without the override, and the open of step 3, refused so the plan ends there.
TEST(WritePlanScripted, SecurityPartitionTableAndTheOverride) {
  clock::ScopedTimeScale fast(0.01);
  const Bytes security = Hex("7E 17 01 57 C6 7E");
  // In the first case flag 0 draws 1A 01 on three tries, then flag 1 is accepted at once and the
  // plan goes on to three refused opens. Silence is not treated like a refusal: after three
  // unanswered tries the plan moves to the open without trying flag 1. A refusal of both flags
  // costs six requests and no open follows. A refused security mode ends the plan after a single
  // request.
  struct Case {
    const char* name;
    bool securityRefused;
    std::function<std::optional<Bytes>(uint8_t overrideFlag)> partitionAnswer;
    PlanResult result;
    std::vector<std::string> requests;  // code and first byte of each request
  } cases[] = {
      {"override asked for", false,
       [](uint8_t flag) { return DeviceFrame(flag ? "1A 00" : "1A 01"); }, PlanResult::WriteFailed,
       {"17 01", "19 00", "19 00", "19 00", "19 01", "1B 02", "1B 02", "1B 02"}},
      {"never answered", false, [](uint8_t) { return std::optional<Bytes>(); },
       PlanResult::WriteFailed, {"17 01", "19 00", "19 00", "19 00", "1B 02", "1B 02", "1B 02"}},
      {"refused with the override too", false, [](uint8_t) { return DeviceFrame("1A 01"); },
       PlanResult::PartitionTableFailed,
       {"17 01", "19 00", "19 00", "19 00", "19 01", "19 01", "19 01"}},
      {"security refused", true, [](uint8_t) { return DeviceFrame("1A 00"); },
       PlanResult::SecurityModeFailed, {"17 01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, peer, document and view are built anew for each case, so the recorded requests
    // belong to that case alone.
    SimTempDir dir;
    // Two files are enough, since no case gets past the open in step 3.
    WriteBytes(dir / "partition.mbn", PatternBytes(464, 7));
    WriteBytes(dir / "qcsblhd_cfgdata.mbn", PatternBytes(100, 8));
    PtyPeer peer;
    peer.Serve([&c](const Bytes& request) -> std::optional<Answer> {
      if (request.size() < 3) return std::nullopt;
      // Byte 0 is the 7E frame mark, byte 1 the request code and byte 2 its first data byte, hence
      // the size check above.
      switch (request[1]) {
        case 0x17: return c.securityRefused ? DeviceFrame("0D 0C 00 00 00") : DeviceFrame("18");
        case 0x19: {
          auto answer = c.partitionAnswer(request[2]);
          // An empty answer leaves the request unanswered, which is how the silent case is played.
          if (!answer) return std::nullopt;
          return Answer(*answer);
        }
        // Any other request is refused, so the 1B open fails and the plan ends with WriteFailed.
        default: return DeviceFrame("0D 07 00 00 00");
      }
    });
    CVeltroUpdateDoc doc;
    RecordingView view;
    Reporter reporter(doc, view);
    ASSERT_TRUE(doc.m_pPacket->OpenPath(peer.SlavePath()));
    // The expected lists start with 19 00, so the plan must not carry this flag into its first
    // partition request; otherwise 19 01 would come first.
    doc.m_pPacket->m_bOverride = true;  // left over from an earlier session
    EXPECT_EQ(RunWritePlan(reporter, dir.Path(), nullptr), c.result);
    std::vector<std::string> requests;
    // Skips the frame mark and keeps two bytes: 7E 17 01 57 C6 7E becomes "17 01".
    for (const Bytes& r : peer.Requests()) requests.push_back(ToHex(Bytes(r.begin() + 1, r.begin() + 3)));
    EXPECT_EQ(requests, c.requests);
  }
}

TEST_F(WritePlanSim, OpenMultiImageTakesThreeAttempts) {
  StartProgrammer();
  m_doc.m_bBlockChecksum = 1;
  ImageWriter writer;
  // Each attempt is one exchange of three tries.
  struct Case {
    // Six errors use up two attempts of three tries and the third attempt succeeds; nine use up
    // all three attempts and the step fails.
    const char* fault;
    bool written;
  } cases[] = {{"streamerr:0x1B:code=7:n=6", true}, {"streamerr:0x1B:code=7:n=9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Arm(c.fault);
    m_view.ClearCalls();
    EXPECT_EQ(WriteImageWithHeader(m_reporter, writer, Work("amsshd.mbn"), Work("amss.mbn"), 14, 24,
                                   5, nullptr),
              c.written);
    if (c.written) {
      EXPECT_EQ(Flash("amss.mbn"), ReadBytes(Work("amss.mbn")));
      EXPECT_TRUE(StatusTexts().empty());
    } else {
      EXPECT_EQ(StatusTexts(), std::vector<std::string>{"OpenMulti mode fail!"});
    }
    // Faults live in the simulator, which both cases share, so they are cleared before the next
    // one is armed.
    ASSERT_EQ(m_sim->Control("clear-faults"), "ok");
  }
}

TEST_F(WritePlanSim, StreamWriteFailingFiveTimesEndsTheStepWithoutClose) {
  StartProgrammer();
  // Exactly five errors are armed, so the step uses them all up and the write at the end of the
  // test meets none.
  Arm("streamerr:0x07:code=7:n=5");
  EXPECT_FALSE(WriteByStreamWrites(m_reporter, Work("qcsbl.mbn"), 3));
  EXPECT_EQ(m_view.StatusLine(), "Write a Block of Data to Memory Failed, Since Operation failed");
  // Still open on the programmer's side: no close went out.
  const Bytes one = {0xAA};
  // This write goes out without a new open, so its success shows that the failed step left the
  // earlier one in place.
  EXPECT_TRUE(Packet().StreamWrite(0, one)) << Packet().m_strLastError;
}

TEST_F(WritePlanSim, LocalFileFailuresShowTheirTexts) {
  ImageWriter writer;
  struct Case {
    const char* name;
    // Both actions are deferred to the loop, so building the table touches no file and each one is
    // damaged just before its own step.
    std::function<void()> prepare;
    std::function<bool()> step;
    const char* text;
  } cases[] = {
      {"header missing", [&] { std::filesystem::remove(Work("oemsblhd.mbn")); },
       [&] {
         return WriteImageWithHeader(m_reporter, writer, Work("oemsblhd.mbn"), Work("oemsbl.mbn"),
                                     13, 14, 4, nullptr);
       },
       "Open file fail!"},
      {"header empty", [&] { WriteBytes(Work("appsboothd.mbn"), {}); },
       [&] {
         return WriteImageWithHeader(m_reporter, writer, Work("appsboothd.mbn"),
                                     Work("appsboot.mbn"), 25, 26, 10, nullptr);
       },
       "file length wrong!"},
      {"image missing", [&] { std::filesystem::remove(Work("boot.img")); },
       [&] { return WriteImage(m_reporter, writer, Work("boot.img"), 26, 28, 20, nullptr); },
       "open file fail!"},
  };
  for (const auto& c : cases) {
    c.prepare();
    EXPECT_FALSE(c.step()) << c.name;
    // The match is exact, including case: a missing header gives "Open file fail!" and a missing
    // image "open file fail!". Neighbouring cases expect different texts, so a line left from the
    // previous case cannot pass.
    EXPECT_EQ(m_view.StatusLine(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace k4::test
