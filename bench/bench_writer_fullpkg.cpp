// The image writer at the speed of the link: the full-size "system.img" (199,353,792
// bytes, 1,475 blocks) over a pty, three ways.
//
//   (a) a bare loop that writes each raw block and reads its acknowledgement, against a
//       minimal peer that reads each block and answers at once: the link's limit;
//   (b) the tool's writer (HSDLmainFunc) against the same peer, which also answers the
//       image-size request and the partition block;
//   (c) the tool's writer against k4-sim, the simulated tablet (flash kept in its state
//       folder, as in every end-to-end run).
//
// Prints the rate of each (best of the runs; MB = 10^6 bytes) and the ratios b/a and
// c/a, and the CPU time the sending side spent (its thread only), which a busy machine
// disturbs less than the wall clock. Run: out/rel/bench/bench_writer_fullpkg [runs], from a tree configured with
// -DK4_FULL_PACKAGE=ON.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "context/document.h"
#include "context/reporting.h"
#include "package/resources.h"
#include "protocol/streaming/image_writer.h"
#include "sim/wire.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = k4::kRawBlockSize;
constexpr int kSystemImageId = 191;
constexpr int kUserPartitionId = 186;

// ---- a few bytes on a file descriptor ----

bool WriteAll(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads through a buffer of its own, so that small frames cost no system call each.
class Reader {
 public:
  // `stop`, when given, ends a wait for bytes that no longer come.
  explicit Reader(int fd, const std::atomic<bool>* stop = nullptr)
      : m_fd(fd), m_stop(stop), m_buffer(1 << 18) {}
  bool Get(uint8_t* out, size_t n) {
    while (n > 0) {
      if (m_pos == m_end && !Fill()) return false;
      const size_t take = std::min(n, m_end - m_pos);
      std::memcpy(out, m_buffer.data() + m_pos, take);
      m_pos += take;
      out += take;
      n -= take;
    }
    return true;
  }
  // The payload of the next frame (7E ... 7E), unstuffed, without its CRC.
  std::optional<Bytes> Frame() {
    Bytes body;
    uint8_t byte = 0;
    do {
      if (!Get(&byte, 1)) return std::nullopt;
    } while (byte == 0x7E);
    for (;;) {
      if (byte == 0x7D) {
        if (!Get(&byte, 1)) return std::nullopt;
        byte ^= 0x20;
      }
      body.push_back(byte);
      if (!Get(&byte, 1)) return std::nullopt;
      if (byte == 0x7E) break;
    }
    if (body.size() >= 2) body.resize(body.size() - 2);
    return body;
  }

 private:
  bool Fill() {
    for (;;) {
      if (m_stop != nullptr) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) == 0) {
          if (m_stop->load()) return false;
          continue;
        }
      }
      const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      m_pos = 0;
      m_end = static_cast<size_t>(n);
      return true;
    }
  }
  int m_fd;
  const std::atomic<bool>* m_stop;
  Bytes m_buffer;
  size_t m_pos = 0;
  size_t m_end = 0;
};

// A programmer's answer: the simulated tablet's own framing, with its leading flag.
Bytes Framed(const Bytes& payload) { return k4::sim::EncodeFrame(payload, true); }

Bytes Ack(uint32_t address) {
  return Framed({0x08, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)});
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- the minimal programmer ----

// Writes one image: with `length` given it takes data blocks at once, else it waits for
// the image-size request (answered ready) and the partition block (working, ready). Each
// block is answered with its acknowledgement as soon as it has been read whole.
class MinimalPeer {
 public:
  explicit MinimalPeer(uint32_t length) {
    char name[128] = {};
    // The slave stays open here, so the master never sees a hang-up before the writer
    // has opened it by name.
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) std::abort();
    m_slavePath = name;
    m_thread = std::thread([this, length] { Run(length); });
  }
  ~MinimalPeer() {
    m_stop = true;
    m_thread.join();
    ::close(m_slave);
    ::close(m_master);
  }
  const std::string& SlavePath() const { return m_slavePath; }

 private:
  void Run(uint32_t length) {
    Reader in(m_master, &m_stop);
    if (length == 0) {
      const auto size = in.Frame();
      if (!size || size->size() < 10 || (*size)[0] != 0x1D) return;
      length = static_cast<uint32_t>((*size)[5]) << 24 | (*size)[6] << 16 | (*size)[7] << 8 | (*size)[8];
      if (!WriteAll(m_master, Framed({0x1E, 0x01, 0x00, 0x00, 0x00}))) return;
      Bytes partition(k4::kPartitionBlockSize);
      if (!in.Get(partition.data(), partition.size())) return;
      const Bytes answers = [] {
        Bytes both = Framed({0x1E, 0x00, 0x01, 0x00, 0x00});
        const Bytes ready = Framed({0x1E, 0x01, 0x00, 0x00, 0x00});
        both.insert(both.end(), ready.begin(), ready.end());
        return both;
      }();
      if (!WriteAll(m_master, answers)) return;
    }
    Bytes block(kBlock + 4);
    for (uint32_t done = 0; done < length;) {
      uint8_t offset[4];
      if (!in.Get(offset, 4)) return;
      const uint32_t o = Le32(offset);
      const uint32_t t = std::min(length - o, kBlock);
      if (!in.Get(block.data(), t + 4)) return;
      if (!WriteAll(m_master, Ack(o + t))) return;
      done = o + t;
    }
  }

  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// ---- the three contenders ----

class NullView : public k4::ViewPrimitives {
 public:
  void SetStatusLine(const std::string&) override {}
  int GetBarPosition() override { return m_bar; }
  void SetBarPosition(int position) override { m_bar = position; }
  void SetRatioLabel(const std::string&) override {}
  bool ShowPicture(int) override { return true; }
  void ShowMessageBox(const std::string&, const std::string&, k4::MessageIcon) override {}
  bool AskQuestion(const std::string&, const std::string&) override { return false; }
  void SetPortBox(const std::string&, const std::string&) override {}
  void SetVersionBox(const std::string&) override {}
  void EnableStart(bool) override {}
  void EnableStartIf(const std::function<bool()>&) override {}

 private:
  int m_bar = 0;
};

using Seconds = std::chrono::duration<double>;

std::optional<double> BareLoop(std::span<const uint8_t> image) {
  MinimalPeer peer(static_cast<uint32_t>(image.size()));
  const int fd = ::open(peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || ::tcgetattr(fd, &tio) != 0) return std::nullopt;
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  Bytes block(kBlock + 8);
  Reader in(fd);
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t o = 0; ok && o < image.size(); o += kBlock) {
    const uint32_t t = std::min<uint32_t>(static_cast<uint32_t>(image.size()) - o, kBlock);
    std::memcpy(block.data(), &o, 4);
    std::memcpy(block.data() + 4, image.data() + o, t);
    std::memset(block.data() + 4 + t, 0, 4);
    ok = WriteAll(fd, {block.data(), t + 8u});
    const auto ack = ok ? in.Frame() : std::nullopt;
    ok = ack && ack->size() == 5 && (*ack)[0] == 0x08 && Le32(ack->data() + 1) == o + t;
  }
  const Seconds took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  if (!ok) return std::nullopt;
  return took.count();
}

// The writer on an open packet; the programmer is ready for an image.
std::optional<double> Writer(k4::CVeltroUpdateDoc& doc, const std::string& image) {
  NullView view;
  k4::Reporter reporter(doc, view);
  doc.m_bBlockChecksum = 1;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = k4::HSDLmainFunc(reporter, image, 28, 84, "system.img");
  const Seconds took = std::chrono::steady_clock::now() - start;
  if (!ok) {
    std::fprintf(stderr, "writer failed: %s\n", doc.m_pPacket->m_strLastError.c_str());
    return std::nullopt;
  }
  return took.count();
}

std::optional<double> WriterMinimalPeer(const std::string& image) {
  MinimalPeer peer(0);
  k4::CVeltroUpdateDoc doc;
  if (!doc.m_pPacket->OpenPath(peer.SlavePath())) return std::nullopt;
  return Writer(doc, image);
}

// k4-sim as a child in streaming mode; its "attached COMn <path> streaming" line names the pty.
class SimChild {
 public:
  SimChild(const fs::path& binary, const fs::path& folder) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string state = folder / "state";
    const std::string ports = folder / "ports";
    const std::string bin = binary;
    std::vector<std::string> args = {bin, "--mode", "streaming", "--state", state, "--ports-dir", ports};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_out = out[0];
  }
  ~SimChild() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }
  // The pty path of the first attach, or nothing within 10 s.
  std::optional<std::string> AttachedPath() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{m_out, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(m_out, &c, 1) != 1) return std::nullopt;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("attached ", 0) == 0) {
        const size_t first = line.find(' ', 9);
        const size_t second = line.find(' ', first + 1);
        return line.substr(first + 1, second - first - 1);
      }
      line.clear();
    }
    return std::nullopt;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

std::optional<double> WriterSim(const fs::path& simBinary, const fs::path& folder,
                                const std::string& image) {
  fs::remove_all(folder / "sim");
  fs::create_directories(folder / "sim");
  SimChild sim(simBinary, folder / "sim");
  const auto path = sim.AttachedPath();
  if (!path) return std::nullopt;
  k4::CVeltroUpdateDoc doc;
  if (!doc.m_pPacket->OpenPath(*path) || !doc.m_pPacket->EnterSecurityMode()) return std::nullopt;
  return Writer(doc, image);
}

double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void WriteFile(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto system = k4::FindResource(k4::kResourceType, kSystemImageId);
  const auto table = k4::FindResource(k4::kResourceType, kUserPartitionId);
  if (!system || !table) {
    std::fprintf(stderr, "no system.img in the embedded package\n");
    return 1;
  }
  // The benchmark lives in <build>/bench/; k4-sim in <build>/sim/.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path folder = build / "bench-writer-scratch";
  fs::remove_all(folder);
  fs::create_directories(folder / "work");
  const std::string image = folder / "work" / "system.img";
  WriteFile(image, *system);
  WriteFile(folder / "work" / "partition_XQR.mbn", *table);
  ::setenv("K4_PORTS_DIR", (folder / "sim" / "ports").c_str(), 1);

  const double megabytes = static_cast<double>(system->size()) / 1e6;
  struct Row {
    const char* name;
    std::function<std::optional<double>()> run;
    double best = 0;
    double cpu = 1e9;  // least CPU seconds of the sending thread
  } rows[] = {
      {"(a) bare loop, minimal peer", [&] { return BareLoop(*system); }},
      {"(b) HSDLmainFunc, minimal peer",
       [&] { return WriterMinimalPeer(image); }},
      {"(c) HSDLmainFunc, k4-sim", [&] { return WriterSim(build / "sim" / "k4-sim", folder, image); }},
  };
  std::printf("system.img: %zu bytes, %u blocks; best of %d runs each\n", system->size(),
              static_cast<unsigned>((system->size() + kBlock - 1) / kBlock), runs);
  for (int run = 0; run < runs; ++run) {
    for (Row& row : rows) {
      const double cpuBefore = ThreadCpuSeconds();
      const auto seconds = row.run();
      const double cpu = ThreadCpuSeconds() - cpuBefore;
      if (!seconds) {
        std::fprintf(stderr, "%s: failed\n", row.name);
        return 1;
      }
      row.best = std::max(row.best, megabytes / *seconds);
      row.cpu = std::min(row.cpu, cpu);
      std::printf("  run %d  %-32s %8.3f s  %8.1f MB/s  %6.3f s CPU\n", run + 1, row.name,
                  *seconds, megabytes / *seconds, cpu);
    }
  }
  std::printf("\n%-34s %10s %12s\n", "", "best MB/s", "least CPU s");
  for (const Row& row : rows) std::printf("%-34s %10.1f %12.3f\n", row.name, row.best, row.cpu);
  std::printf("b/a = %.3f   c/a = %.3f   (goal: both at least 0.9)\n", rows[1].best / rows[0].best,
              rows[2].best / rows[0].best);
  fs::remove_all(folder);
  return 0;
}
