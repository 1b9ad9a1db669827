// CVeltroUpdateDoc: the session context shared by the watcher, the session and the form.
// One per tablet engine (a program drives one tablet); it owns that tablet's CPacket.
//
// Threads: the watcher and the session hand the device members over through the
// watcher's counted pause (one runs while the other waits), so those need no lock. The
// version record is also read by the UI thread (START) and by ShowSwVersion, so it is
// published and copied under its own short lock, never held across a request or a view
// update.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

  // The version record: a worker decodes into a record of its own and publishes it here;
  // readers take a copy.
  void PublishVersions(const VersionStrings& versions) {
    std::lock_guard lock(m_csVersions);
    m_versions = versions;
  }
  VersionStrings CopyVersions() const {
    std::lock_guard lock(m_csVersions);
    return m_versions;
  }

  uint8_t m_byItem453Value = 1;
  std::mutex m_csDevice;  // taken by the session thread across each mode switch
  // The mode flags of the last detection; the console program reads them at START.
  std::atomic<int32_t> m_bDloadMode{0};
  std::atomic<int32_t> m_bArmprgMode{0};
  std::unique_ptr<CPacket> m_pPacket;
  std::atomic<int32_t> m_nPort{0};  // read by the UI thread at START
  // The USB location of the port the watcher found (empty when it has none): the session
  // looks for its tablet only there after each re-enumeration. Watcher and session only.
  std::string m_strLocation;
  // Written by the UI thread (START) and the session thread (FinishSession).
  std::atomic<int32_t> m_bBusy{0};
  DeviceState m_nDeviceState = DeviceUnknown;
  // What a passed session adds after its success text (empty: nothing); the session
  // thread writes it before its ending, the UI thread reads it after that ending.
  std::string m_passNote;
  // How many items the passed session's backup could not save (kept with the backup).
  int32_t m_nUnsavedNvItems = 0;
  // The backup of an unfinished session whose restore the operator did not confirm at
  // START ("path (IMEI digits)"; empty: none), written and read as m_passNote is.
  std::string m_declinedRestore;

 private:
  mutable std::mutex m_csVersions;
  VersionStrings m_versions{};  // through PublishVersions / CopyVersions only

 public:
  std::array<uint8_t, 256> m_buildId{};
  FlashInfo m_flashInfo{};
  int32_t m_bBlockChecksum = 0;
};

}  // namespace k4
