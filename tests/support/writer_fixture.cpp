/*
 * Prepares a working folder and a simulator session for each test, and reads back what the
 * simulator stored and the view recorded. SetUp fills the folder; a test then calls
 * StartProgrammer before Arm, which needs the running simulator. The simulator and the tool's
 * packet share one ports folder, through an argument and K4_PORTS_DIR.
 */
#include "support/writer_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace k4::test {

std::string PackageFolder() { return std::string(K4_BUILD_DIR) + "/package/small"; }

std::optional<Bytes> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file gives nothing, while an empty one gives an empty Bytes.
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

Bytes PatternBytes(size_t size, uint8_t seed) {
  Bytes bytes(size);
  // Adding 1 keeps seed 0 from giving a zero state, which the shifts below would never leave. The
  // multiplier is odd, so each seed starts from a different state, and the same seed repeats the
  // same bytes.
  uint32_t x = 0x9E3779B9U * (seed + 1U);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void SimSession::SetUp() {
  ::setenv("K4_PORTS_DIR", (m_dir / "ports").c_str(), 1);
  namespace fs = std::filesystem;
  fs::create_directories(WorkFolder());
  if (!fs::exists(PackageFolder())) GTEST_SKIP() << "no generated package in " << PackageFolder();
  fs::copy(PackageFolder(), WorkFolder(), fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

void SimSession::TearDown() {
  // Closes the port while the simulator still runs. TearDown also follows a skipped SetUp, when
  // m_sim is still null, which reset accepts.
  Packet().Close();
  m_sim.reset();
  ::unsetenv("K4_PORTS_DIR");
}

void SimSession::StartProgrammer(std::vector<std::string> args) {
  // The mode goes first, so the caller's own arguments follow it.
  args.insert(args.begin(), {"--mode", "streaming"});
  m_sim = std::make_unique<SimProcess>(K4_SIM_BINARY, m_dir / "state", m_dir / "ports",
                                       std::move(args), kScale);
  const auto at = m_sim->WaitAttached(10000);
  // A failed assertion leaves only this method; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_TRUE(at);
  ASSERT_TRUE(Packet().Open(static_cast<int>(at->number)));
  ASSERT_TRUE(Packet().EnterSecurityMode()) << Packet().m_strLastError;
}

void SimSession::Arm(const std::string& faultText) {
  ASSERT_EQ(m_sim->Control("fault " + faultText), "ok") << faultText;
}

std::optional<Bytes> SimSession::Flash(const std::string& name) const {
  return ReadBytes(FlashFolder() + "/" + name);
}

std::vector<std::string> SimSession::StatusTexts() const { return m_view.StatusLines(); }

// Positions come in the order of the calls, repeats included.
std::vector<int> SimSession::BarPositions() const {
  std::vector<int> positions;
  for (const ViewCall& call : m_view.Calls()) {
    if (call.op == "SetBarPosition") positions.push_back(call.value);
  }
  return positions;
}

}  // namespace k4::test
