// The simulated tablet's raw image transfer: how fast the device judges and stores
// 135,168-byte blocks (checksum, write, acknowledgement) without any port in between.
#include <benchmark/benchmark.h>

#include "sim/device.h"

namespace {

using namespace k4::sim;

// The block checksum: the sum of the little-endian 32-bit words (whole words only here).
uint32_t WordSum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    sum += bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
  }
  return sum;
}

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Acknowledgements (0x08) among the frames of an outcome.
int Acks(const Outcome& out) {
  int acks = 0;
  for (const Reply& reply : out.replies) {
    for (size_t i = 0; i + 1 < reply.bytes.size(); ++i) {
      if (reply.bytes[i] == 0x7E && reply.bytes[i + 1] == 0x08) ++acks;
    }
  }
  return acks;
}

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
  // The partition block (type, user table, zeros) with its checksum after 135,168 bytes.
  Bytes partition(kPartitionBlockSize);
  partition[0] = 0x14;
  PutLe32(partition.data() + kRawBlockSize, WordSum(std::span(partition).first(kRawBlockSize)));
  device.Feed(partition, 0, out);
  // Offset, data, checksum of the data; sent again and again, as a resent block is.
  Bytes block(4 + kRawBlockSize + 4);
  for (size_t i = 4; i < 4 + kRawBlockSize; ++i) block[i] = static_cast<uint8_t>(i * 31);
  PutLe32(block.data() + 4 + kRawBlockSize, WordSum(std::span(block).subspan(4, kRawBlockSize)));
  int64_t acks = 0;
  for (auto _ : st) {
    Outcome result;
    device.Feed(block, 0, result);
    acks += Acks(result);
    benchmark::DoNotOptimize(result.replies.data());
  }
  // Every block must be judged good, written and acknowledged, or the figure means nothing.
  if (acks != st.iterations()) st.SkipWithError("data blocks were not acknowledged");
  st.counters["acks"] = static_cast<double>(acks);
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
