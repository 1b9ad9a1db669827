// The simulated tablet's request parsers on any bytes. The first input byte picks the
// mode, whether the rest is sent raw or as payloads (separated by 0xFF) that the harness
// frames, whether a programmer session first enters the raw image transfer, and whether
// the rest is a fault description instead.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/device.h"

using namespace k4::sim;

namespace {

// The small image that the raw transfer announces, and its one data block on the wire:
// offset, the image's bytes, checksum.
constexpr size_t kImageLength = 10;
constexpr size_t kDataBlockSize = 4 + kImageLength + 4;

// The partition block was taken: the last status record (0x1E) reads status 1, "ready".
bool ReadyForData(const Outcome& out) {
  int status = -1;
  for (const Reply& reply : out.replies) {
    for (size_t i = 0; i + 2 < reply.bytes.size(); ++i) {
      if (reply.bytes[i] == 0x7E && reply.bytes[i + 1] == 0x1E) status = reply.bytes[i + 2];
    }
  }
  return status == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state = std::move(*State::Open("", nullptr));
  static FaultSet faults;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((control & 0x10) != 0) {
    std::string error;
    (void)ParseFault(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), &error);
    return 0;
  }
  const Mode mode = control % 3 == 0 ? Mode::Diag : control % 3 == 1 ? Mode::Dload : Mode::Streaming;
  Device device(state, faults, static_cast<VersionLayout>((control >> 5) & 3));
  Outcome out;
  device.Start(mode, out);
  uint64_t now = 1000;
  // Raw bytes that begin with a whole block at offset 0: the programmer must judge it.
  bool wholeBlock = false;
  if (mode == Mode::Streaming && (control & 0x08) != 0) {
    // Into the data blocks of a small image: security, image size, a good partition block.
    // The image (10 bytes, big-endian in the request) is one data block of 18 bytes with
    // its offset and checksum, inside the short inputs that a smoke run grows to, and it
    // ends in a partial word; a larger image's first block would be longer than any input.
    for (const Bytes& p : {Bytes{0x17, 0x01}, Bytes{0x1D, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x01}}) {
      device.Feed(EncodeFrame(p, true), now, out);
    }
    // Type 0x13 and zeros: the words sum to 0x13, the checksum after 135,168 bytes.
    Bytes block(kPartitionBlockSize);
    block[0] = 0x13;
    block[kRawBlockSize] = 0x13;
    Outcome judged;
    device.Feed(block, now, judged);
    // The rest must reach the data blocks, or this branch fuzzes nothing of them.
    if (!ReadyForData(judged)) __builtin_trap();
    wholeBlock = (control & 0x04) == 0 && rest.size() >= kDataBlockSize && rest[0] == 0 && rest[1] == 0 &&
                 rest[2] == 0 && rest[3] == 0;
  }
  const size_t repliesBefore = out.replies.size();
  if ((control & 0x04) != 0) {
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == 0xFF) {
        if (i > start) device.Feed(EncodeFrame(rest.subspan(start, i - start), mode != Mode::Diag), now, out);
        start = i + 1;
        now += 7;
      }
    }
  } else {
    device.Feed(rest, now, out);
    // An acknowledgement, or a status record for a wrong checksum: never silence.
    if (wholeBlock && out.replies.size() == repliesBefore) __builtin_trap();
  }
  device.OnTimer(now + 100000, out);
  return 0;
}
