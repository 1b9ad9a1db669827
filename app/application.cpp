/*
 * Brings the program up and takes it down again. InitInstance goes from the lock to the settings
 * and then splits: a station gets its window through InitStation, otherwise a frame, a bridge and
 * an engine are built in that order and joined by callbacks. Those callbacks hold raw pointers, so
 * they rely on the members outliving their use. Both paths share the lock, and ExitInstance gives
 * it up once the sessions have been shut down.
 */
#include "app/application.h"

#include <QMessageBox>
#include <cstdio>

#include "app/form_view.h"
#include "app/main_frame.h"
#include "app/program_signals.h"
#include "app/station_window.h"
#include "app/tablet_bridge.h"
#include "app/texts.h"
#include "base/instance_lock.h"
#include "context/string_table.h"
#include "engine/uninstall.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "system/settings.h"

namespace k4::app {

namespace {

void ShowOwnerlessBox(const QString& text) {
  QMessageBox box(QMessageBox::Information, Text(IDS_APP_TITLE), text, QMessageBox::Ok);
  box.exec();
}

}  // namespace

CVeltroUpdateApp::CVeltroUpdateApp(AppOptions options) : m_options(std::move(options)) {}

CVeltroUpdateApp::~CVeltroUpdateApp() {
  // After a normal run ExitInstance has already made these calls, so they must bear repeating.
  // After an early return from InitInstance the pointers are still null and are skipped.
  if (m_station) m_station->ShutdownAll();
  if (m_engine) m_engine->Shutdown();
  if (m_bridge) m_bridge->Detach();
}

CVeltroUpdateView* CVeltroUpdateApp::View() { return m_frame ? &m_frame->View() : nullptr; }

bool CVeltroUpdateApp::InitInstance() {
  m_lock = std::make_unique<InstanceLock>(std::string(LoadString(IDS_APP_TITLE)));
  // Then the working folder's own lock: a copy with another runtime folder works there too.
  if (m_lock->GetState() == InstanceLock::State::Acquired) m_lock->LockFolder(GetWorkFolder());
  // The state is read again here, so whatever LockFolder leaves in it goes through the same cases
  // as the first lock.
  switch (m_lock->GetState()) {
    case InstanceLock::State::Held:
      ShowOwnerlessBox(Text(IDS_ALREADY_RUNNING));
      return false;
    case InstanceLock::State::Unusable:
      // Without the lock a second copy could take the released files from under a session.
      std::fprintf(stderr, "k4-upgrade: %s\n", m_lock->Error().c_str());
      ShowOwnerlessBox(QString::fromStdString("The tool cannot start: " + m_lock->Error() + "."));
      return false;
    case InstanceLock::State::Acquired:
      break;
  }

  std::string error;
  const std::optional<Settings> settings = LoadSettings(SettingsPath(), &error);
  if (!settings) {
    ShowOwnerlessBox(QString::fromStdString(error));
    return false;
  }
  // A warning does not stop the start, unlike a load that yields no settings.
  if (!settings->warning.empty()) std::fprintf(stderr, "k4-upgrade: %s\n", settings->warning.c_str());
  if (m_options.station || settings->station) return InitStation(*settings);

  m_frame = std::make_unique<CMainFrame>();
  CVeltroUpdateView& view = m_frame->View();
  // The bridge is made before the engine that uses it and, by the member order, destroyed after
  // it, so the raw pointer in onOutcome stays valid for the engine's lifetime.
  m_bridge = std::make_unique<UiBridge>(view, &view);

  EngineOptions engineOptions;
  engineOptions.session = m_options.session;
  engineOptions.drivers = m_options.drivers;
  // The ending is drawn before onSessionEnd hears of it (onOutcome comes just before it).
  engineOptions.onOutcome = [bridge = m_bridge.get()](const Outcome& outcome) { bridge->Ended(outcome); };
  engineOptions.onSessionEnd = m_options.onSessionEnd;
  engineOptions.recovery = m_options.recovery;
  m_engine = std::make_unique<Engine>(*m_bridge, std::move(engineOptions));
  m_engine->Doc().m_pPacket->SetSpc(settings->spc);

  Engine* engine = m_engine.get();
  // The actions have to be in place before OnInitialUpdate below, which runs initialUpdate and so
  // starts the watcher.
  view.SetActions({
      .initialUpdate =
          [engine] {
            engine->Report().ShowPortName();
            engine->Report().ShowSwVersion();
            engine->StartWatcher();
          },
      // START's rules, questions and waits run on the engine's press worker: the UI thread
      // only shows their boxes. A click while an earlier press is handled adds nothing.
      .start = [engine, onPressed = m_options.onPressed] { engine->PressStart(onPressed); },
      .isBusy = [engine] { return engine->IsBusy(); },
  });
  // The files go while the lock is still held; the bridge is detached only after the engine has
  // shut down.
  m_frame->SetOnClosing([this, engine] {
    DeleteReleasedFiles(*m_lock);
    engine->Shutdown();
    m_bridge->Detach();
  });

  auto uninstall = m_options.uninstall ? m_options.uninstall : [](Engine& e) { OnUninstallRequest(e); };
  CMainFrame* frame = m_frame.get();
  m_signals = std::make_unique<ProgramSignals>(SignalActions{
      .uninstall = [engine, uninstall] { uninstall(*engine); },
      .close = [frame] { frame->close(); },
      .isBusy = [engine] { return engine->IsBusy(); },
  });

  view.OnInitialUpdate();
  m_frame->FitAndCentre();
  m_frame->show();
  m_frame->repaint();
  return true;
}

// On this path m_frame, m_bridge and m_engine stay null, so View() and GetEngine() return nullptr
// and the shut-down code skips them. The session, recovery, onPressed, onSessionEnd and uninstall
// options are not used.
bool CVeltroUpdateApp::InitStation(const Settings& settings) {
  StationWindowOptions options;
  options.station = StationOptions{settings.writeLimit, m_options.drivers, settings.slotNames, settings.spc};
  options.makeTones = m_options.makeTones;
  options.onSessionEnd = m_options.onSlotSessionEnd;
  options.onClosing = [this] { DeleteReleasedFiles(*m_lock); };
  m_station = std::make_unique<StationWindow>(std::move(options));
  StationWindow* window = m_station.get();
  m_signals = std::make_unique<ProgramSignals>(SignalActions{
      .uninstall =
          [] {
            std::fprintf(stderr,
                         "k4-upgrade: the uninstall request is taken by the one-tablet window, not by a station\n");
          },
      .close = [window] { window->close(); },
      .isBusy = [window] { return window->BusyCount() > 0; },
  });
  window->show();
  window->Begin();
  return true;
}

int CVeltroUpdateApp::ExitInstance(int eventLoopCode) {
  // Sessions end before their files are deleted, and the lock is released last, so a second copy
  // cannot start while files are still being removed.
  if (m_station) m_station->ShutdownAll();
  if (m_engine) m_engine->Shutdown();
  if (m_bridge) m_bridge->Detach();
  if (m_lock) {
    DeleteReleasedFiles(*m_lock);
    m_lock->Release();
  }
  return eventLoopCode;
}

}  // namespace k4::app
