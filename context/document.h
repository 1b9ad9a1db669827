// CVeltroUpdateDoc: the session context shared by the watcher, the session and the form.
// One per process; it owns the one CPacket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/packet.h"

namespace k4 {

enum class DeviceState : int32_t { DeviceUnknown = 0, DeviceAbsent = 1, DevicePresent = 2 };
using enum DeviceState;

class CVeltroUpdateDoc {
 public:
  CVeltroUpdateDoc() : m_pPacket(std::make_unique<CPacket>()) {}
  CVeltroUpdateDoc(const CVeltroUpdateDoc&) = delete;
  CVeltroUpdateDoc& operator=(const CVeltroUpdateDoc&) = delete;

  // What a new document does; also done once at start-up.
  void OnNewDocument() { m_nDeviceState = DeviceUnknown; }

  uint8_t m_byItem453Value = 1;
  std::mutex m_csDevice;  // taken by the session thread across each mode switch
  int32_t m_bDloadMode = 0;
  int32_t m_bArmprgMode = 0;
  std::unique_ptr<CPacket> m_pPacket;
  std::atomic<int32_t> m_nPort{0};  // read by the UI thread at START
  // Written by the UI thread (START) and the session thread (FinishSession).
  std::atomic<int32_t> m_bBusy{0};
  DeviceState m_nDeviceState = DeviceUnknown;
  VersionStrings m_versions{};
  std::array<uint8_t, 256> m_buildId{};
  FlashInfo m_flashInfo{};
  int32_t m_bBlockChecksum = 0;
};

}  // namespace k4
