// The moves between the device's modes against the simulated tablet: the requests each
// branch sends, the port found again after the switch, the lost device, the second switch
// or go when the first did not take, and the manual-reset call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "support/recording_tones.h"
#include "support/recording_view.h"
#include "support/sim_bench.h"

namespace k4 {
namespace {

using test::RecordedTone;
using test::RecordingTones;
using test::RecordingView;
using test::SimBench;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string kPackage = std::string(K4_BUILD_DIR) + "/package/small/";

long Count(const std::vector<std::string>& requests, const std::string& request) {
  return std::count(requests.begin(), requests.end(), request);
}

class EngineModes : public ::testing::Test {
 protected:
  // Starts the tablet and leaves the port open on its number, as the watcher does.
  void Start(std::vector<std::string> args = {}) {
    m_at = m_bench.Start(std::move(args));
    ASSERT_NE(m_at.number, 0U);
    m_doc.m_nPort = static_cast<int32_t>(m_at.number);
    ASSERT_TRUE(m_doc.m_pPacket->Open(m_doc.m_nPort));
  }
  // The programmer into the boot ROM's RAM, as the upload does.
  void UploadProgrammer() {
    std::ifstream in(kPackage + "armprgXQR.bin", std::ios::binary);
    ASSERT_TRUE(in) << "no generated package in " << kPackage;
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CPacket& p = *m_doc.m_pPacket;
    for (size_t offset = 0; offset < image.size(); offset += kDloadMaxBlock) {
      const size_t n = std::min(image.size() - offset, kDloadMaxBlock);
      ASSERT_TRUE(p.DloadWrite32(std::span(image).subspan(offset, n), 0x00500000 + static_cast<uint32_t>(offset),
                                 static_cast<uint16_t>(n)))
          << p.m_strLastError;
    }
  }
  // Every way out of a move leaves the device lock free.
  void ExpectDeviceLockFree() {
    ASSERT_TRUE(m_doc.m_csDevice.try_lock());
    m_doc.m_csDevice.unlock();
  }
  // The tablet re-enumerated in `mode` (after the switch that did take).
  bool AttachedIn(const std::string& mode) {
    return test::WaitUntil([&] {
      m_bench.Sim().WaitFor("attached", 100);
      for (const auto& line : m_bench.Sim().Lines()) {
        if (line.rfind("attached", 0) == 0 && line.ends_with(" " + mode)) return true;
      }
      return false;
    }, 20000);
  }
  std::vector<int> Pictures() const {
    std::vector<int> pictures;
    for (const auto& call : m_view.Calls()) {
      if (call.op == "ShowPicture") pictures.push_back(call.value);
    }
    return pictures;
  }

  SimBench m_bench{0.05};
  test::SimAttached m_at;
  CVeltroUpdateDoc m_doc;
  RecordingView m_view;
  Reporter m_reporter{m_doc, m_view};
  RecordingTones m_tones;
};

TEST_F(EngineModes, EntryFindsTheDeviceUnderItsNewNumber) {
  Start({"--fault", "renumber"});
  m_bench.TraceOn();
  ASSERT_TRUE(EnterDownloadMode(m_reporter));
  const auto requests = m_bench.TraceOff();
  // Probe, SPC, offline, item 453, the status polls until idle, one switch; then the
  // boot ROM: probe and flash information.
  ASSERT_GE(requests.size(), 8U);
  EXPECT_THAT(std::vector(requests.begin(), requests.begin() + 5),
              ElementsAre("diag 0x0C", "diag 0x41", "diag 0x29", "diag 0x27", "diag 0x4B"));
  EXPECT_EQ(Count(requests, "diag 0x3A"), 1);
  EXPECT_GT(Count(requests, "diag 0x4B"), 1);  // busy for a few polls after offline
  EXPECT_THAT(std::vector(requests.end() - 2, requests.end()), ElementsAre("dload 0x0C", "dload 0x07"));
  EXPECT_EQ(m_doc.m_nPort, static_cast<int32_t>(m_at.number + 1));
  EXPECT_EQ(m_view.PortBox(), "COM" + std::to_string(m_at.number + 1));
  EXPECT_EQ(m_view.PortTooltip(), m_doc.m_pPacket->DevicePath());
  EXPECT_NE(m_doc.m_flashInfo.flashSize, 0U);
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, SpcRefusedThreeTimesEndsTheEntryAtOnce) {
  Start({"--fault", "diagerr:0x41:code=0x14"});
  m_bench.TraceOn();
  EXPECT_FALSE(EnterDownloadMode(m_reporter));
  // No offline, NV write or switch.
  EXPECT_THAT(m_bench.TraceOff(), ElementsAre("diag 0x0C", "diag 0x41", "diag 0x41", "diag 0x41"));
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, SubsystemNeverIdleIsAskedAHundredTimesAndNotSwitched) {
  Start({"--fault", "busy"});
  m_bench.TraceOn();
  EXPECT_FALSE(EnterDownloadMode(m_reporter));
  const auto requests = m_bench.TraceOff();
  EXPECT_EQ(Count(requests, "diag 0x4B"), 100);
  EXPECT_THAT(requests, Not(Contains("diag 0x3A")));
  EXPECT_EQ(requests.back(), "diag 0x4B");
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, LostDeviceAfterTheSwitchFinishesTheSession) {
  Start({"--fault", "vanish"});
  m_doc.m_bBusy = 1;
  m_reporter.HoldForStart();
  m_reporter.HoldForSession();
  EXPECT_FALSE(EnterDownloadMode(m_reporter));
  EXPECT_EQ(m_doc.m_nPort, 0);
  EXPECT_EQ(m_view.StatusLine(), LoadString(IDS_DEVICE_NOT_FOUND));
  EXPECT_EQ(m_view.Picture(), IDB_FAIL);
  EXPECT_EQ(m_doc.m_bBusy, 0);
  EXPECT_EQ(m_reporter.PauseLevel(), 1);
  ExpectDeviceLockFree();
  EXPECT_THAT(m_view.MessageBoxes(), ElementsAre());  // the link was not in download mode
  // What the session shows after it: the engine's tests, with the real watcher.
}

TEST_F(EngineModes, SwitchSentAgainWhenTheDeviceStillAnswersDiag) {
  // The switch is answered but not acted on, and the flash-information request is lost
  // (a DIAG error answer would count as a DLOAD answer).
  Start({"--fault", "ignore:diag:0x3A:once", "--fault", "drop:diag:0x07"});
  m_bench.TraceOn();
  const bool entered = EnterDownloadMode(m_reporter);
  const auto requests = m_bench.TraceOff();
  EXPECT_EQ(Count(requests, "diag 0x3A"), 2);
  EXPECT_THAT(requests, Contains("diag 0x01"));  // still talking DIAG
  EXPECT_TRUE(AttachedIn("dload"));
  // The second switch re-enumerates the port under the open descriptor, which then
  // answers nothing more: the entry fails.
  EXPECT_FALSE(entered);
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, ProgrammerStartsAndAnswers) {
  Start({"--mode", "dload"});
  UploadProgrammer();
  m_bench.TraceOn();
  ASSERT_TRUE(StartProgrammer(m_reporter));
  const auto requests = m_bench.TraceOff();
  EXPECT_EQ(Count(requests, "dload 0x05"), 1);
  EXPECT_THAT(std::vector(requests.end() - 2, requests.end()), ElementsAre("streaming 0x01", "streaming 0x09"));
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, FirstHelloLostIsSentOnceMoreWithoutASecondGo) {
  Start({"--mode", "dload", "--fault", "drop:stream:0x01:once"});
  UploadProgrammer();
  m_bench.TraceOn();
  ASSERT_TRUE(StartProgrammer(m_reporter));
  const auto requests = m_bench.TraceOff();
  EXPECT_EQ(Count(requests, "dload 0x05"), 1);
  EXPECT_EQ(Count(requests, "streaming 0x01"), 2);
  EXPECT_THAT(requests, Contains("streaming 0x06"));  // the DLOAD no-op, unanswered
  EXPECT_EQ(requests.back(), "streaming 0x09");
}

TEST_F(EngineModes, GoSentAgainWhenTheBootRomStillAnswers) {
  Start({"--mode", "dload", "--fault", "ignore:dload:0x05:once"});
  UploadProgrammer();
  m_bench.TraceOn();
  const bool started = StartProgrammer(m_reporter);
  const auto requests = m_bench.TraceOff();
  // hello (unanswered by the boot ROM), no-op answered, the go again, then the hello.
  EXPECT_EQ(Count(requests, "dload 0x05"), 2);
  EXPECT_THAT(requests, Contains("dload 0x06"));
  EXPECT_TRUE(AttachedIn("streaming"));
  // As after the second switch: the open descriptor belonged to the old enumeration.
  EXPECT_FALSE(started);
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, DeviceBackByItselfGetsNoCall) {
  Start({"--mode", "streaming"});
  ASSERT_TRUE(ResetAndWaitForDevice(m_reporter, m_tones));
  EXPECT_THAT(m_tones.Played(), ElementsAre());
  EXPECT_THAT(Pictures(), ElementsAre());
  EXPECT_THAT(m_view.StatusLines(), ElementsAre());
  EXPECT_EQ(m_doc.m_nDeviceState, DevicePresent);
  EXPECT_EQ(m_doc.m_bDloadMode, 0);
  EXPECT_EQ(m_doc.m_bArmprgMode, 0);
  ExpectDeviceLockFree();
}

TEST_F(EngineModes, ManualResetCallAlternatesPicturesWithThreeTones) {
  Start({"--mode", "streaming", "--fault", "noreturn"});
  // The operator resets the device during the second call.
  std::atomic<int> resets{0};
  m_tones.SetBeepHook([&](uint32_t hz) {
    if (hz == 262 && ++resets == 2) m_bench.Control("manual-reset");
  });
  ASSERT_TRUE(ResetAndWaitForDevice(m_reporter, m_tones));
  const std::vector<int> pictures = Pictures();
  ASSERT_GE(pictures.size(), 5U);
  const size_t calls = (pictures.size() - 1) / 2;
  for (size_t i = 0; i < calls; ++i) {
    EXPECT_EQ(pictures[2 * i], IDB_BLANK);
    EXPECT_EQ(pictures[2 * i + 1], IDB_RESET);
  }
  EXPECT_EQ(pictures.back(), IDB_RUNNING);
  const auto tones = m_tones.Played();
  ASSERT_EQ(tones.size(), 3 * calls);
  for (size_t i = 0; i < tones.size(); i += 3) {
    EXPECT_THAT(std::vector(tones.begin() + static_cast<long>(i), tones.begin() + static_cast<long>(i) + 3),
                ElementsAre(RecordedTone{330, 50}, RecordedTone{392, 50}, RecordedTone{262, 50}));
  }
  EXPECT_THAT(m_view.StatusLines(), ElementsAre(std::string(LoadString(IDS_RESET_MANUALLY)),
                                         std::string(LoadString(IDS_SEARCHING_FOR_PORT))));
  EXPECT_EQ(m_doc.m_nDeviceState, DevicePresent);
  ExpectDeviceLockFree();
}

}  // namespace
}  // namespace k4
