/*
 * Carries the tool's reports from worker threads to the view and keeps the pause levels that a
 * session holds on the watcher. View calls are preceded by a test of Live(), so after Shutdown
 * they do nothing and questions answer No or nothing. Status text, progress, ending hook and holds
 * each have their own mutex. FinishSession ties these together and depends on the order of its
 * steps.
 */
#include "context/reporting.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "context/string_table.h"

namespace k4 {

void Reporter::SetStatusText(std::string_view text) {
  {
    // The inner scope frees the lock before the view is called, which may wait for the UI thread.
    // The text is kept even after Shutdown.
    std::lock_guard lock(m_statusMutex);
    m_statusText = text;
  }
  if (Live()) m_view.SetStatusLine(std::string(text));
}

std::string Reporter::StatusText() {
  std::lock_guard lock(m_statusMutex);
  return m_statusText;
}

void Reporter::SetProgress(int percent) {
  std::lock_guard lock(m_progressMutex);
  // From 90, a percent of 130 shows 100; a repeated 90 changes nothing.
  if (!Live() || percent <= m_view.GetBarPosition()) return;
  // The bar's range ends at 100; a view must not be asked for more.
  const int shown = std::min(percent, 100);
  m_view.SetBarPosition(shown);
  m_view.SetRatioLabel(Format("%d/100", shown));
}

void Reporter::ShowStatePicture(int pictureId) {
  if (Live() && !m_view.ShowPicture(pictureId)) ShowInfoBox(kTextCannotLoadBitmap);
}

void Reporter::ShowInfoBox(std::string_view text) {
  if (!Live()) return;
  m_view.ShowMessageBox(std::string(text), std::string(LoadString(IDS_APP_TITLE)),
                        MessageIcon::Information);
}

void Reporter::ShowErrorBox(std::string_view text) {
  if (!Live()) return;
  m_view.ShowMessageBox(std::string(text), std::string(LoadString(IDS_APP_TITLE)),
                        MessageIcon::Error);
}

bool Reporter::AskYesNo(std::string_view text) {
  if (!Live()) return false;
  return m_view.AskQuestion(std::string(text), std::string(LoadString(IDS_APP_TITLE)));
}

bool Reporter::AskNoYes(std::string_view text) {
  if (!Live()) return false;
  return m_view.AskQuestionDefaultNo(std::string(text), std::string(LoadString(IDS_APP_TITLE)));
}

bool Reporter::AskOperator(std::string_view text) {
  if (!Live()) return false;
  return m_view.AskOperatorDefaultNo(std::string(text), std::string(LoadString(IDS_APP_TITLE)));
}

std::optional<std::string> Reporter::AskTyped(std::string_view text) {
  if (!Live()) return std::nullopt;
  return m_view.AskTypedAnswer(std::string(text), std::string(LoadString(IDS_APP_TITLE)));
}

void Reporter::EnableStart(bool enable) {
  if (!Live()) return;
  if (!enable) {
    m_view.EnableStart(false);
    return;
  }
  // The level is asked for later, when the button is about to change, not here where the answer
  // could be out of date by then.
  m_view.EnableStartIf([this] { return PauseLevel() == 0; });
}

void Reporter::ShowPortName() {
  if (!Live()) return;
  const int32_t port = m_doc.m_nPort.load();
  if (port == 0) {
    m_view.SetPortBox("NULL", "");
    return;
  }
  // Only the open port's own path: a view update must never look anything up (the port
  // table may take a lock or rewrite the port map).
  m_view.SetPortBox(Format("COM%d", port), m_doc.m_pPacket->DevicePath());
}

std::string SoftwareVersionText(const CVeltroUpdateDoc& doc) {
  const VersionStrings versions = doc.CopyVersions();
  const auto& field = versions.text[0];
  // The field need not end in a zero byte; its size bounds the search.
  const size_t length = strnlen(field.data(), field.size());
  return Windows1252ToUtf8(std::string_view(field.data(), length));
}

void Reporter::ShowSwVersion() {
  if (!Live()) return;
  m_view.SetVersionBox(SoftwareVersionText(m_doc));
}

void Reporter::FinishSession(std::string_view text, FinishOutcome outcome, bool releaseLevel) {
  // A run that is ended twice keeps its first end time.
  SetStatusText(text);
  // The run's time ends with its ending, not once its boxes are closed.
  if (const auto record = m_doc.CurrentRunRecord(); record->endTick == 0) {
    record->endTick = clock::TickMs();
  }
  std::function<void()> give;
  {
    std::lock_guard lock(m_endingMutex);
    // Taking the hook out under the lock makes it run once, and calling it after the lock is freed
    // lets it use AtEnding itself.
    give = std::exchange(m_atEnding, nullptr);
  }
  if (give) give();
  const bool inDload = m_doc.m_pPacket->m_nMode == ModeDload;
  if (outcome == FinishPassed) {
    ShowStatePicture(IDB_PASS);
  } else {
    ShowStatePicture(IDB_FAIL);
    if (inDload) ShowInfoBox(kTextResetModemManually);
  }
  // Cleared only after the boxes above have returned, so the tool counts as busy until the
  // operator has closed them.
  m_doc.m_bBusy = 0;
  {
    std::lock_guard lock(m_progressMutex);
    // SetProgress refuses to lower the bar, so the view is called directly, under the same mutex
    // to keep a raise from slipping in between.
    if (Live()) m_view.SetBarPosition(0);
  }
  if (releaseLevel) EndSessionHold();
}

void Reporter::AtEnding(std::function<void()> give) {
  std::lock_guard lock(m_endingMutex);
  m_atEnding = std::move(give);
}

void Reporter::HoldForStart() {
  std::lock_guard lock(m_holdsMutex);
  // The new level is taken before the old hold is replaced, so a repeated call does not let the
  // watcher run in between.
  m_startHold = HoldWatcher();
}

void Reporter::HoldForSession() {
  std::lock_guard lock(m_holdsMutex);
  m_sessionHold = HoldWatcher();
}

void Reporter::EndStartHold() {
  std::lock_guard lock(m_holdsMutex);
  m_startHold.Release();
}

void Reporter::EndSessionHold() {
  std::lock_guard lock(m_holdsMutex);
  m_sessionHold.Release();
}

void Reporter::WatchAgain() {
  std::lock_guard lock(m_holdsMutex);
  m_sessionHold.Release();
  m_startHold.Release();
}

void Reporter::Shutdown() {
  // Set before the gate opens, so a worker released by it already finds the view silenced.
  m_closed.store(true, std::memory_order_release);
  m_gate.Shutdown();
}

bool Reporter::IsShuttingDown() { return m_gate.IsShutDown(); }

}  // namespace k4
