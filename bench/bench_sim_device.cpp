// The simulated tablet's raw image transfer: how fast the device judges and stores
// 135,168-byte blocks (checksum, write, acknowledgement) without any port in between.
#include <benchmark/benchmark.h>

#include "sim/device.h"

namespace {

using namespace k4::sim;

void BM_RawBlocks(benchmark::State& st) {
  State state = std::move(*State::Open("", nullptr));
  FaultSet faults;
  Device device(state, faults, VersionLayout::Long291);
  Outcome out;
  device.Start(Mode::Streaming, out);
  const uint32_t length = 0x40000000;
  Bytes size = {0x1D, 0x00, 0x60, 0x00, 0x00, static_cast<uint8_t>(length >> 24), 0, 0, 0, 1};
  device.Feed(EncodeFrame(Bytes{0x17, 0x01}, true), 0, out);
  device.Feed(EncodeFrame(size, true), 0, out);
  Bytes partition(kPartitionBlockSize);
  partition[0] = 0x14;
  device.Feed(partition, 0, out);
  Bytes block(4 + kRawBlockSize + 4);
  for (size_t i = 4; i < 4 + kRawBlockSize; ++i) block[i] = static_cast<uint8_t>(i * 31);
  const uint32_t sum = BlockChecksum(std::span(block).subspan(4, kRawBlockSize));
  for (int i = 0; i < 4; ++i) block[4 + kRawBlockSize + i] = static_cast<uint8_t>(sum >> (8 * i));
  for (auto _ : st) {
    Outcome result;
    device.Feed(block, 0, result);
    benchmark::DoNotOptimize(result.replies.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_RawBlocks);

void BM_DiagNvRead(benchmark::State& st) {
  State state = std::move(*State::Open("", nullptr));
  FaultSet faults;
  Device device(state, faults, VersionLayout::Long291);
  Outcome out;
  device.Start(Mode::Diag, out);
  Bytes request(133);
  request[0] = 0x26;
  request[1] = 22;
  const Bytes frame = EncodeFrame(request, false);
  for (auto _ : st) {
    Outcome result;
    device.Feed(frame, 0, result);
    benchmark::DoNotOptimize(result.replies.data());
  }
}
BENCHMARK(BM_DiagNvRead);

}  // namespace

BENCHMARK_MAIN();
