// How late the UI thread's event loop gets during a full session in the window: a
// precise 5 ms timer on the UI thread, its lateness sampled all session long. The START
// handler's own sleeps (300 ms by design) are left out. Prints the figures; asserts
// nothing. K4_BENCH_TIME_SCALE scales the tool's and the simulator's waits (default 0.05).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "window_session.h"

using namespace k4::app::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  PrivateEnvironment environment;
  QApplication application(argc, argv);
  const double scale = qEnvironmentVariableIsSet("K4_BENCH_TIME_SCALE")
                           ? qEnvironmentVariable("K4_BENCH_TIME_SCALE").toDouble()
                           : 0.05;

  WindowSession session(environment, scale);
  if (!session.Open()) {
    std::fprintf(stderr, "the window found no ready tablet\n");
    return 1;
  }

  struct Sample {
    Clock::time_point at;
    double lateMs;
  };
  std::vector<Sample> samples;
  constexpr int kIntervalMs = 5;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(kIntervalMs);
  Clock::time_point last = Clock::now();
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last).count();
    samples.push_back({now, std::max(0.0, gap - kIntervalMs)});
    last = now;
  });
  probe.start();
  last = Clock::now();

  const Clock::time_point begin = Clock::now();
  const auto ending = session.RunSession();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  probe.stop();
  if (!ending || *ending != k4::SessionEnding::Passed) {
    std::fprintf(stderr, "the session did not pass\n");
    return 1;
  }

  // A sample that ends inside the START handler (or right after it) measures its sleeps.
  std::vector<double> late;
  for (const Sample& s : samples) {
    const bool inStart = s.at >= session.clickBegin &&
                         s.at <= session.clickEnd + std::chrono::milliseconds(kIntervalMs * 2);
    if (!inStart) late.push_back(s.lateMs);
  }
  std::sort(late.begin(), late.end());
  const auto at = [&](double q) { return late.empty() ? 0.0 : late[static_cast<size_t>(q * (late.size() - 1))]; };
  const double startMs = std::chrono::duration<double, std::milli>(session.clickEnd - session.clickBegin).count();
  std::printf("UI thread delay during a full session in the window (time scale %.3g, %.1f s, %zu samples)\n",
              scale, seconds, late.size());
  std::printf("  largest %.1f ms, 99.9th percentile %.1f ms, 99th %.1f ms, median %.2f ms\n", at(1.0),
              at(0.999), at(0.99), at(0.5));
  std::printf("  START handler (its own sleeps, left out): %.1f ms\n", startMs);
  return 0;
}
