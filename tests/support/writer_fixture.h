// A session context with a recording view whose packet talks to k4-sim over its pty, and
// a working folder with the generated image package, for the writer and plan tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "context/document.h"
#include "context/reporting.h"
#include "support/recording_view.h"
#include "support/sim_process.h"

namespace k4::test {

// The generated small package of the build tree.
std::string PackageFolder();
std::optional<Bytes> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
// Bytes that differ from block to block and from image to image.
Bytes PatternBytes(size_t size, uint8_t seed);

class SimSession : public ::testing::Test {
 protected:
  static constexpr double kScale = 0.01;

  void SetUp() override;
  void TearDown() override;
  // Starts k4-sim in streaming mode (plus `args`), opens its port and enters the
  // security mode, as the plan's first step leaves the programmer.
  void StartProgrammer(std::vector<std::string> args = {});
  void Arm(const std::string& faultText);
  std::optional<Bytes> Flash(const std::string& name) const;
  std::string FlashFolder() const { return m_dir / "state/flash"; }
  // A working folder with every file of the package (partition_XQR.mbn in its letter case).
  std::string WorkFolder() const { return m_dir / "work"; }
  std::string Work(const std::string& name) const { return WorkFolder() + "/" + name; }

  CPacket& Packet() { return *m_doc.m_pPacket; }
  std::vector<std::string> StatusTexts() const;
  std::vector<int> BarPositions() const;

  clock::ScopedTimeScale m_scale{kScale};
  SimTempDir m_dir;
  CVeltroUpdateDoc m_doc;
  RecordingView m_view;
  Reporter m_reporter{m_doc, m_view};
  std::unique_ptr<SimProcess> m_sim;
};

}  // namespace k4::test
