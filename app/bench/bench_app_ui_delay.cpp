// How late the UI thread's event loop gets during full sessions: a precise 5 ms timer on
// the UI thread, its lateness sampled all along. First one session in the one-tablet
// window (the START handler's own sleeps, 300 ms by design, are left out), then four
// tablets at once in the station window, from the press of "START every Ready tablet" to
// the last ending (nothing left out: START's work runs off the UI thread there).
// Prints the figures; asserts nothing. K4_BENCH_TIME_SCALE scales the tool's and the
// simulator's waits (default 0.05); K4_BENCH_TABLETS sets the station's tablets (default 4).
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/station_window.h"
#include "station_session.h"
#include "window_session.h"

using namespace k4::app::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIntervalMs = 5;

// The lateness of a 5 ms timer on the UI thread, sample by sample.
class Probe {
 public:
  Probe() {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kIntervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const Clock::time_point now = Clock::now();
      const double gap = std::chrono::duration<double, std::milli>(now - m_last).count();
      m_samples.push_back({now, std::max(0.0, gap - kIntervalMs)});
      m_last = now;
    });
    m_timer.start();
    m_last = Clock::now();
  }
  void Stop() { m_timer.stop(); }

  // Prints the figures of the samples outside [skipFrom, skipTo].
  void Print(const char* what, double scale, double seconds, Clock::time_point skipFrom = {},
             Clock::time_point skipTo = {}) const {
    std::vector<double> late;
    for (const Sample& s : m_samples) {
      if (!(s.at >= skipFrom && s.at <= skipTo)) late.push_back(s.lateMs);
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double q) { return late.empty() ? 0.0 : late[static_cast<size_t>(q * (late.size() - 1))]; };
    std::printf("UI thread delay, %s (time scale %.3g, %.1f s, %zu samples)\n", what, scale, seconds, late.size());
    std::printf("  largest %.1f ms, 99.9th percentile %.1f ms, 99th %.1f ms, median %.2f ms\n", at(1.0),
                at(0.999), at(0.99), at(0.5));
  }

 private:
  struct Sample {
    Clock::time_point at;
    double lateMs;
  };
  QTimer m_timer;
  Clock::time_point m_last;
  std::vector<Sample> m_samples;
};

int OneTablet(PrivateEnvironment& environment, double scale) {
  WindowSession session(environment, scale);
  if (!session.Open()) {
    std::fprintf(stderr, "the window found no ready tablet\n");
    return 1;
  }
  Probe probe;
  const Clock::time_point begin = Clock::now();
  const auto ending = session.RunSession();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  probe.Stop();
  if (!ending || *ending != k4::SessionEnding::Passed) {
    std::fprintf(stderr, "the session did not pass\n");
    return 1;
  }
  // A sample that ends inside the START handler (or right after it) measures its sleeps.
  probe.Print("a full session in the one-tablet window", scale, seconds, session.clickBegin,
              session.clickEnd + std::chrono::milliseconds(kIntervalMs * 2));
  const double startMs = std::chrono::duration<double, std::milli>(session.clickEnd - session.clickBegin).count();
  std::printf("  START handler (its own sleeps, left out): %.1f ms\n", startMs);
  return 0;
}

int Station(PrivateEnvironment& environment, double scale, int tablets) {
  std::vector<std::pair<std::string, std::vector<std::string>>> at;
  for (int i = 0; i < tablets; ++i) at.push_back({"1-1." + std::to_string(i + 2), {}});
  StationSession station(environment, at, scale);
  if (!station.Open(static_cast<size_t>(tablets))) {
    std::fprintf(stderr, "the station window found no %d ready tablets\n", tablets);
    return 1;
  }
  Probe probe;
  const Clock::time_point begin = Clock::now();
  QTest::mouseClick(station.Window()->findChild<QPushButton*>("startAll"), Qt::LeftButton);
  const double clickMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  bool passed = true;
  for (int i = 0; i < tablets; ++i) {
    const std::string slot = i == 0 ? "left" : "1-1." + std::to_string(i + 2);
    passed = station.WaitForEnding(slot) && station.Ending(slot) == k4::SessionEnding::Passed && passed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  probe.Stop();
  if (!passed) {
    std::fprintf(stderr, "not every session passed\n");
    return 1;
  }
  const std::string what = std::to_string(tablets) + " tablets at once in the station window";
  probe.Print(what.c_str(), scale, seconds);
  std::printf("  START every Ready tablet (its click, counted above): %.1f ms\n", clickMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  PrivateEnvironment environment;
  QApplication application(argc, argv);
  const double scale = qEnvironmentVariableIsSet("K4_BENCH_TIME_SCALE")
                           ? qEnvironmentVariable("K4_BENCH_TIME_SCALE").toDouble()
                           : 0.05;
  const int tablets = qEnvironmentVariableIsSet("K4_BENCH_TABLETS") ? qEnvironmentVariableIntValue("K4_BENCH_TABLETS")
                                                                    : 4;
  if (const int code = OneTablet(environment, scale); code != 0) return code;
  return Station(environment, scale, tablets);
}
