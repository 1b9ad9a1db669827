// CRC-16 and the frame codec on a full 1,024-byte payload.
#include <benchmark/benchmark.h>

#include <random>

#include "link/crc16.h"
#include "link/packet.h"

namespace {

// The fixed seed gives every run the same bytes, so figures from separate runs stay comparable.
// The cast keeps the low 8 bits of each generated number.
std::vector<uint8_t> Payload(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

void BM_Crc16(benchmark::State& state) {
  const auto data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(k4::Crc16(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The short size matches the frame benchmarks' payload. The long one is 132 times as large, so the
// cost of the call itself hardly shows in it.
BENCHMARK(BM_Crc16)->Arg(1024)->Arg(135168);

void BM_EncodeFrame1024(benchmark::State& state) {
  const auto data = Payload(1024);
  k4::CPacket packet;
  packet.m_nMode = k4::ModeRaw;
  for (auto _ : state) {
    // EncodeFrame leaves its frame in m_txBuffer and the frame's size in m_txLength, so payload
    // and length must both be put back before each pass. Without that, the next pass would encode
    // the previous frame. The copy is part of the measured time.
    std::copy(data.begin(), data.end(), packet.m_txBuffer.begin());
    packet.m_txLength = 1024;
    benchmark::DoNotOptimize(packet.EncodeFrame());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_EncodeFrame1024);

void BM_DecodeFrame1024(benchmark::State& state) {
  // A DIAG-mode frame of a 1,024-byte payload, as it would arrive.
  k4::CPacket encoder;
  encoder.m_nMode = k4::ModeRaw;
  const auto data = Payload(1024);
  std::copy(data.begin(), data.end(), encoder.m_txBuffer.begin());
  encoder.m_txLength = 1024;
  encoder.EncodeFrame();
  const std::vector<uint8_t> frame(encoder.m_txBuffer.begin(),
                                   encoder.m_txBuffer.begin() + encoder.m_txLength);
  k4::CPacket packet;
  packet.m_nMode = k4::ModeDiag;
  for (auto _ : state) {
    // Each pass starts from the same received bytes and count, whatever the previous decode left
    // in the packet. This copy is timed too.
    std::copy(frame.begin(), frame.end(), packet.m_rxBuffer.begin());
    packet.m_rxCount = static_cast<uint16_t>(frame.size());
    benchmark::DoNotOptimize(packet.DecodeFrame());
  }
  // Counts payload bytes, not the longer frame, so the rate compares directly with the encoder's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_DecodeFrame1024);

}  // namespace

BENCHMARK_MAIN();
