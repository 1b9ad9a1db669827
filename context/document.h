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

// What one session or recovery learns on its way, for its outcome. Each run writes only
// its own record (its session thread), and the engine reads it on that thread once the
// run has returned, so a next run never shares one.
struct RunRecord {
  uint64_t startTick = 0;  // when the run began (0: it did not begin)
  uint64_t endTick = 0;    // when its ending was shown (0: not yet), before any ending box
  std::string imei;        // the tablet's, as read (a session) or confirmed (a recovery)
  std::string backupPath;  // the NV backup made or confirmed (empty: none)
  bool reachedReset = false;  // the reset after the image writes was sent
  int32_t unsavedNvItems = 0;  // items a passed run's backup could not save
  std::string passNote;    // what a passed run adds after its success text
  // The backup of an unfinished session whose restore the operator did not confirm at
  // START ("path (IMEI digits)"; empty: none).
  std::string declinedRestore;
  // The session found the tablet that has just passed at its slot, back after its
  // restart: nothing started.
  bool sameTablet = false;

  // From the run's beginning to its ending, or to `now` when it has none yet.
  uint64_t ElapsedMs(uint64_t now) const {
    return startTick == 0 ? 0 : (endTick != 0 ? endTick : now) - startTick;
  }
};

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
  // The USB serial number of that port's device (empty when it has none). Watcher and
  // session only.
  std::string m_strSerial;
  // Written by the UI thread (START) and the session thread (FinishSession).
  std::atomic<int32_t> m_bBusy{0};
  DeviceState m_nDeviceState = DeviceUnknown;
  // The record for the run that the calling session thread begins: the one handed in by
  // BeginRunRecord on that thread, or a new one when none was (a run without an engine).
  std::shared_ptr<RunRecord> CurrentRunRecord() {
    std::lock_guard lock(m_csRun);
    if (!m_run) m_run = std::make_shared<RunRecord>();
    return m_run;
  }
  // On the session thread before its run: the record that run writes.
  void BeginRunRecord(std::shared_ptr<RunRecord> record) {
    std::lock_guard lock(m_csRun);
    m_run = std::move(record);
  }

 private:
  mutable std::mutex m_csVersions;
  VersionStrings m_versions{};  // through PublishVersions / CopyVersions only
  std::mutex m_csRun;
  std::shared_ptr<RunRecord> m_run;  // under m_csRun

 public:
  std::array<uint8_t, 256> m_buildId{};
  FlashInfo m_flashInfo{};
  int32_t m_bBlockChecksum = 0;
};

}  // namespace k4
