// Mode detection and the moves between the device's modes. Every move makes the device
// restart and enumerate its USB ports anew, so each one finds the port again afterwards.
#include "engine/modes.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/eligibility.h"
#include "engine/tones.h"
#include "nv/nv_items.h"
#include "ports/port_discovery.h"
#include "protocol/diag/diag_commands.h"
#include "protocol/streaming/stream_commands.h"

namespace k4 {
namespace {

// The fixed values of the moves, in milliseconds unless named otherwise.
constexpr uint32_t kHelloTimeoutMs = 1000;
constexpr uint32_t kNopTimeoutMs = 5000;
constexpr uint32_t kResetTimeoutMs = 1000;

constexpr int kProbePasses = 5;
constexpr uint32_t kProbePassPauseMs = 500;

constexpr uint32_t kAfterSpcMs = 50;
constexpr uint32_t kAfterFailedOfflineMs = 50;
constexpr uint32_t kAfterItem453Ms = 2000;
constexpr int kSubsystemAttempts = 100;
constexpr uint32_t kSubsystemPauseMs = 500;
constexpr uint32_t kBeforeSwitchMs = 50;
constexpr uint32_t kAfterSwitchMs = 5000;  // also after each DLOAD go
constexpr int kPortSearchPasses = 240;
constexpr uint32_t kPortSearchPauseMs = 500;
constexpr uint32_t kAfterFailedFlashInfoMs = 200;
constexpr uint32_t kGiveUpPauseMs = 500;

constexpr uint32_t kAfterFailedHelloMs = 2000;

constexpr uint32_t kAfterStreamResetMs = 10000;
constexpr int kAutomaticPasses = 4;
constexpr uint32_t kAutomaticPauseMs = 800;
constexpr int kManualCallPasses = 15;
constexpr uint32_t kBlankPictureMs = 400;
constexpr int kFinalPasses = 8;
constexpr uint32_t kFinalPauseMs = 800;

struct Tone {
  uint32_t hz;
  uint32_t ms;
  uint32_t pauseAfterMs;  // 0 after the last
};
constexpr std::array<Tone, 3> kCallTones = {{{330, 50, 200}, {392, 50, 150}, {262, 50, 0}}};

// A streaming request without parameters: hello, no-operation or reset.
bool StreamRequest(CPacket& packet, stream::Command command, uint32_t timeoutMs) {
  packet.Reset();
  packet.m_nMode = ModeStreaming;
  packet.m_req.code = stream::ToByte(command);
  return packet.Exchange(1, timeoutMs);
}

bool Hello(CPacket& packet) { return StreamRequest(packet, stream::Command::Hello, kHelloTimeoutMs); }

void SetMode(CVeltroUpdateDoc& doc, int32_t dload, int32_t armprg, DeviceState state) {
  doc.m_bDloadMode = dload;
  doc.m_bArmprgMode = armprg;
  doc.m_nDeviceState = state;
}

// A mode-switch command under the device lock, held for the restart that follows.
template <typename Command>
void SwitchUnderLock(CVeltroUpdateDoc& doc, Command command) {
  std::lock_guard deviceLock(doc.m_csDevice);
  command();  // the answer does not matter: the probe after it tells
  clock::Sleep(kAfterSwitchMs);
}

// Polls the modem's subsystem status until it reports 0.
bool WaitSubsystemIdle(CPacket& packet) {
  for (int attempt = 1; attempt <= kSubsystemAttempts; ++attempt) {
    packet.PrepareDiag(diag::kSubsystem);
    if (packet.Exchange(diag::kSubsystemTries, diag::kSubsystemTimeoutMs) &&
        packet.m_rsp.subsystemStatus == 0) {
      return true;
    }
    if (attempt < kSubsystemAttempts) clock::Sleep(kSubsystemPauseMs);
  }
  return false;
}

}  // namespace

bool DetectMode(Reporter& reporter) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  // Decoded into a record of our own: START and the version box copy the published one.
  VersionStrings versions;
  const bool gotVersions = packet.DiagGetVersionStrings(versions);
  doc.PublishVersions(versions);
  if (gotVersions) {
    if (HasCarrierName(versions)) {
      SetMode(doc, 0, 0, DevicePresent);
      return true;
    }
    // Another carrier: refused, then probed for the other modes like any silent device.
    reporter.ShowInfoBox(kTextOtherCarrier);
  } else if (packet.DiagGetSoftwareVersion(doc.m_buildId)) {
    SetMode(doc, 0, 0, DevicePresent);
    return true;
  }
  if (packet.DloadNop()) {
    SetMode(doc, 1, 0, DevicePresent);
    return true;
  }
  if (Hello(packet)) {
    SetMode(doc, 0, 1, DevicePresent);
    return true;
  }
  SetMode(doc, 0, 0, DeviceAbsent);
  return false;
}

bool ReopenPort(CPacket& packet, int32_t port) {
  if (packet.IsOpen()) packet.Close();
  return packet.Open(port);
}

int32_t FindSessionPort(const CVeltroUpdateDoc& doc) {
  return static_cast<int32_t>(FindDiagPort(doc.m_strLocation));
}

std::string SessionPortSerial(const CVeltroUpdateDoc& doc) {
  std::vector<PortRecord> ports;
  ReadPortSnapshot(ports);
  const auto number = static_cast<uint32_t>(doc.m_nPort.load());
  for (const PortRecord& port : ports) {
    if (ComPortNumber(port.name) == number) return port.serial;
  }
  return {};
}

bool ReopenAndProbe(Reporter& reporter) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  for (int pass = 0; pass < kProbePasses; ++pass) {
    // At a location the tablet's number may have changed with its enumeration, and
    // another tablet may hold the old one now.
    if (!doc.m_strLocation.empty()) doc.m_nPort = FindSessionPort(doc);
    if (ReopenPort(packet, doc.m_nPort.load()) && packet.ProbeRaw()) return true;
    clock::Sleep(kProbePassPauseMs);
  }
  return false;
}

bool EnterDownloadMode(Reporter& reporter) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  // Held from the switch until the port is found again; released on every way out.
  std::unique_lock deviceLock(doc.m_csDevice, std::defer_lock);

  ReopenPort(packet, doc.m_nPort.load());
  packet.ProbeRaw();
  if (!packet.DiagSendSpc()) return false;
  clock::Sleep(kAfterSpcMs);
  if (!packet.DiagOffline()) clock::Sleep(kAfterFailedOfflineMs);

  std::array<uint8_t, kNvDataSize> item453{};
  item453[0] = doc.m_byItem453Value;
  uint16_t nvStatus = 0;
  packet.DiagNvWrite(kNvDownloadFlagItem, item453, nvStatus);
  clock::Sleep(kAfterItem453Ms);

  if (!WaitSubsystemIdle(packet)) return false;

  clock::Sleep(kBeforeSwitchMs);
  deviceLock.lock();
  if (!packet.DiagSwitchToDownloader()) return false;
  clock::Sleep(kAfterSwitchMs);

  // The device enumerates again, possibly under another number.
  bool found = false;
  for (int pass = 0; pass < kPortSearchPasses && !found; ++pass) {
    const int32_t port = FindSessionPort(doc);
    doc.m_nPort = port;
    if (port != 0) found = ReopenPort(packet, port);
    if (!found) clock::Sleep(kPortSearchPauseMs);
  }
  if (!found) {
    reporter.FinishSession(LoadString(IDS_DEVICE_NOT_FOUND), FinishFailed);
    return false;
  }
  deviceLock.unlock();

  if (!ReopenAndProbe(reporter)) return false;
  if (!packet.DloadGetFlashInfo(doc.m_flashInfo)) {
    clock::Sleep(kAfterFailedFlashInfoMs);
    if (packet.DiagCommunicate()) {
      // Still in normal mode: the switch did not take, so it is sent again.
      SwitchUnderLock(doc, [&] { packet.DiagSwitchToDownloader(); });
      packet.ProbeRaw();
      if (!packet.DloadNop()) return false;
    } else if (!packet.DloadNop()) {
      clock::Sleep(kGiveUpPauseMs);
      return false;
    }
  }
  reporter.ShowPortName();
  return true;
}

bool StartProgrammer(Reporter& reporter) {
  CVeltroUpdateDoc& doc = reporter.Document();
  SwitchUnderLock(doc, [&] { doc.m_pPacket->DloadGo(); });
  return GreetProgrammer(reporter);
}

namespace {

Greeting Greet(Reporter& reporter, bool goAgain) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  if (!ReopenAndProbe(reporter)) return Greeting::Failed;
  if (!Hello(packet)) {
    clock::Sleep(kAfterFailedHelloMs);
    if (packet.DloadNop()) {
      if (!goAgain) {
        SetMode(doc, 1, 0, DevicePresent);
        return Greeting::InBootRom;
      }
      // Still in the boot ROM: the go did not take, so it is sent again.
      SwitchUnderLock(doc, [&] { packet.DloadGo(); });
      packet.ProbeRaw();
      if (!Hello(packet)) return Greeting::Failed;
    } else if (!Hello(packet)) {
      clock::Sleep(kGiveUpPauseMs);
      return Greeting::Failed;
    }
  }
  return StreamRequest(packet, stream::Command::Nop, kNopTimeoutMs) ? Greeting::Greeted
                                                                     : Greeting::Failed;
}

}  // namespace

bool GreetProgrammer(Reporter& reporter) { return Greet(reporter, true) == Greeting::Greeted; }

Greeting GreetWithoutGo(Reporter& reporter) { return Greet(reporter, false); }

bool ResetAndWaitForDevice(Reporter& reporter, Tones& tones) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  bool back = false;
  {
    // Held from the reset to the end of the automatic wait.
    std::lock_guard deviceLock(doc.m_csDevice);
    StreamRequest(packet, stream::Command::Reset, kResetTimeoutMs);
    clock::Sleep(kAfterStreamResetMs);
    for (int pass = 0; pass < kAutomaticPasses; ++pass) {
      clock::Sleep(kAutomaticPauseMs);
      if (!ReopenAndProbe(reporter)) break;
      if (DetectMode(reporter)) {
        back = true;
        break;
      }
    }
  }
  if (back) return true;

  reporter.SetStatusText(LoadString(IDS_RESET_MANUALLY));
  for (int pass = 0; pass < kManualCallPasses; ++pass) {
    reporter.ShowStatePicture(IDB_BLANK);
    clock::Sleep(kBlankPictureMs);
    reporter.ShowStatePicture(IDB_RESET);
    for (const Tone& tone : kCallTones) {
      tones.Beep(tone.hz, tone.ms);
      if (tone.pauseAfterMs > 0) clock::Sleep(tone.pauseAfterMs);
    }
    if (ReopenAndProbe(reporter)) break;
  }
  reporter.SetStatusText(LoadString(IDS_SEARCHING_FOR_PORT));
  reporter.ShowStatePicture(IDB_RUNNING);
  for (int pass = 0; pass < kFinalPasses; ++pass) {
    clock::Sleep(kFinalPauseMs);
    if (!ReopenAndProbe(reporter)) return false;
    if (DetectMode(reporter)) return true;
  }
  return false;
}

}  // namespace k4
