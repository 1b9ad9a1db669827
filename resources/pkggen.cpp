// k4-pkggen: writes the deterministic synthetic image package that the build embeds when
// no vendor package is given.
//
//   k4-pkggen full|small OUTDIR
//
// It writes the sixteen image files of resources/synthetic_package.h into OUTDIR under
// their names ("partition_XQR.mbn" with that case); the driver installer is copied by the
// build from its own source. The full package has the sizes of the real one (system.img
// is 199,353,792 bytes); the small one, for tests and sanitizer builds, keeps the names,
// ids and formats with smaller images: boot.img is exactly one 135,168-byte raw block,
// recovery.img one block and 1 byte, system.img two blocks and a 4,097-byte tail,
// cefs.mbn an odd size. The same arguments always give the same bytes.
//
// Formats (the layouts themselves are in package/image_format.h):
// - Images ("amss.mbn", "boot.img", ...): pseudo-random bytes (xoshiro256** seeded with
//   the resource id), so that a byte put in the wrong place shows up in a comparison.
// - Image headers ("oemsblhd.mbn", "amsshd.mbn", "appsboothd.mbn", and the first 40
//   bytes of "qcsblhd_cfgdata.mbn", which describe "qcsbl.mbn"): ten little-endian 32-bit
//   words {image id, header version 3, image source offset 0, destination address, image
//   size, code size, signature pointer, signature size 256, certificate-chain pointer,
//   certificate-chain size 6,144}. The image size word is the size of the image file
//   described; code + signature + chain = image size, signature pointer = destination +
//   code size, chain pointer = signature pointer + 256. The image id is the image's
//   open-multi-image type: 3 QCSBL, 4 OEMSBL, 5 AMSS, 10 APPSBOOT.
// - "qcsblhd_cfgdata.mbn": that header followed by pseudo-random configuration data.
// - "partition.mbn" (464 bytes): the flash partition table: head {0x55EE73AA,
//   0xE35EBDDB, version 3, count} and 16 entries of 28 bytes {name[16], offset and
//   length in 128 KiB erase blocks (0xFFFFFFFF: to the end), 4 attribute bytes}:
//   0:MIBIB, 0:SIM_SECURE, 0:QCSBL, 0:OEMSBL1, 0:OEMSBL2, 0:AMSS, 0:APPSBL, 0:APPS,
//   0:EFS2, 0:EFS2APPS (the rest of the flash, which holds the user partitions).
// - "partition_XQR.mbn" (280 bytes): the user partition table: head {0xAA7D1B9A,
//   0x1F7D48BC, version 1, count} and 11 entries of 24 bytes {name[16], size in KiB,
//   flags (bit 0: grows to the end)}: 0:boot, 0:system, 0:cache, 0:misc, 0:recovery,
//   0:splash, 0:persist, 0:userdata (grows).
// - "armprgXQR.bin": the flash programmer format of package/programmer_format.h
//   (signature "K4ARMPRG", length, CRC-32 of the code), around pseudo-random code.
// - "DriverInstaller.exe" is not written here: it is the driver installer script that the
//   build makes from resources/DriverInstaller.sh.in and the udev rules.
//
// Every file is written to a temporary name and renamed, so an interrupted run leaves no
// short file that a later build could take for a finished one.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "package/image_format.h"
#include "package/programmer_format.h"
#include "resources/synthetic_package.h"

namespace {

using k4::synthetic::File;
using k4::synthetic::Kind;

class Xoshiro256 {
 public:
  explicit Xoshiro256(uint64_t seed) {
    for (uint64_t& word : m_s) {  // splitmix64 spreads the seed
      seed += 0x9E3779B97F4A7C15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
  }
  uint64_t Next() {
    const uint64_t result = Rotl(m_s[1] * 5, 7) * 9;
    const uint64_t t = m_s[1] << 17;
    m_s[2] ^= m_s[0];
    m_s[3] ^= m_s[1];
    m_s[1] ^= m_s[2];
    m_s[0] ^= m_s[3];
    m_s[2] ^= t;
    m_s[3] = Rotl(m_s[3], 45);
    return result;
  }
  void Fill(uint8_t* out, size_t size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      const uint64_t v = Next();
      std::memcpy(out + i, &v, 8);  // the host is little-endian; the bytes are what count
    }
    if (i < size) {
      const uint64_t v = Next();
      std::memcpy(out + i, &v, size - i);
    }
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t m_s[4];
};

class Output {
 public:
  Output(const std::string& dir, std::string_view name)
      : m_final(dir + "/" + std::string(name)), m_temp(m_final + ".tmp") {
    m_file = std::fopen(m_temp.c_str(), "wb");
    if (m_file == nullptr) Fail("cannot create");
  }
  ~Output() {
    if (m_file != nullptr) std::fclose(m_file);
  }
  void Write(const uint8_t* data, size_t size) {
    if (std::fwrite(data, 1, size, m_file) != size) Fail("cannot write");
  }
  void Finish() {
    const int closed = std::fclose(m_file);
    m_file = nullptr;
    if (closed != 0) Fail("cannot write");
    if (std::rename(m_temp.c_str(), m_final.c_str()) != 0) Fail("cannot rename");
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "k4-pkggen: %s %s: %s\n", what, m_temp.c_str(), std::strerror(errno));
    std::remove(m_temp.c_str());
    std::exit(1);
  }
  std::string m_final;
  std::string m_temp;
  std::FILE* m_file = nullptr;
};

uint32_t SizeOf(const File& f, bool full) { return full ? f.fullSize : f.smallSize; }

// Large images are produced and written in pieces of this size.
constexpr size_t kChunk = size_t{8} << 20;

void WriteImage(const std::string& dir, const File& f, bool full) {
  Output out(dir, f.name);
  Xoshiro256 rng(static_cast<uint64_t>(f.id));
  std::vector<uint8_t> chunk(std::min<size_t>(kChunk, SizeOf(f, full)));
  for (size_t left = SizeOf(f, full); left > 0;) {
    const size_t n = std::min(left, chunk.size());
    rng.Fill(chunk.data(), n);
    out.Write(chunk.data(), n);
    left -= n;
  }
  out.Finish();
}

k4::image::ImageHeader HeaderFor(const File& f, bool full) {
  const File* image = k4::synthetic::FindFile(f.describes);
  return k4::image::MakeHeader(f.imageId, f.destination, SizeOf(*image, full),
                               k4::synthetic::kSignatureSize, k4::synthetic::kCertChainSize);
}

void WriteHeader(const std::string& dir, const File& f, bool full) {
  std::vector<uint8_t> bytes(SizeOf(f, full));
  const auto header = k4::image::EncodeHeader(HeaderFor(f, full));
  std::memcpy(bytes.data(), header.data(), header.size());
  if (bytes.size() > header.size()) {
    Xoshiro256 rng(static_cast<uint64_t>(f.id));
    rng.Fill(bytes.data() + header.size(), bytes.size() - header.size());
  }
  Output out(dir, f.name);
  out.Write(bytes.data(), bytes.size());
  out.Finish();
}

void WritePartitionTable(const std::string& dir, const File& f) {
  using k4::image::FlashPartition;
  const std::vector<FlashPartition> parts = {
      {"0:MIBIB", 0, 6, {0xFF, 0x01, 0, 0}},
      {"0:SIM_SECURE", 6, 3, {0xFF, 0x01, 0, 0}},
      {"0:QCSBL", 9, 4, {0xFF, 0x01, 0, 0}},
      {"0:OEMSBL1", 13, 5, {0xFF, 0x01, 0, 0}},
      {"0:OEMSBL2", 18, 5, {0xFF, 0x01, 0, 0}},
      {"0:AMSS", 23, 200, {0xFF, 0x01, 0, 0}},
      {"0:APPSBL", 223, 4, {0xFF, 0x01, 0, 0}},
      {"0:APPS", 227, 40, {0xFF, 0x01, 0, 0}},
      {"0:EFS2", 267, 40, {0x01, 0x01, 0, 0}},
      {"0:EFS2APPS", 307, k4::image::kGrowToEnd, {0x01, 0x01, 0, 0}},
  };
  const auto bytes = k4::image::EncodePartitionTable(parts);
  Output out(dir, f.name);
  out.Write(bytes.data(), bytes.size());
  out.Finish();
}

void WriteUserPartitionTable(const std::string& dir, const File& f) {
  using k4::image::UserPartition;
  const std::vector<UserPartition> parts = {
      {"0:boot", 5120, 0},     {"0:system", 204800, 0},
      {"0:cache", 40960, 0},   {"0:misc", 1024, 0},
      {"0:recovery", 5120, 0}, {"0:splash", 1024, 0},
      {"0:persist", 4096, 0},  {"0:userdata", 0, k4::image::kUserFlagGrow},
  };
  const auto bytes = k4::image::EncodeUserTable(parts);
  Output out(dir, f.name);
  out.Write(bytes.data(), bytes.size());
  out.Finish();
}

void WriteProgrammer(const std::string& dir, const File& f, bool full) {
  std::vector<uint8_t> bytes(SizeOf(f, full));
  Xoshiro256 rng(static_cast<uint64_t>(f.id));
  rng.Fill(bytes.data() + k4::programmer::kHeaderSize, bytes.size() - k4::programmer::kHeaderSize);
  k4::programmer::Seal(bytes);
  Output out(dir, f.name);
  out.Write(bytes.data(), bytes.size());
  out.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "full") != 0 && std::strcmp(argv[1], "small") != 0)) {
    std::fprintf(stderr, "usage: k4-pkggen full|small OUTDIR\n");
    return 2;
  }
  const bool full = std::strcmp(argv[1], "full") == 0;
  const std::string dir = argv[2];
  for (const File& f : k4::synthetic::kFiles) {
    switch (f.kind) {
      case Kind::Image: WriteImage(dir, f, full); break;
      case Kind::Header:
      case Kind::HeaderAndData: WriteHeader(dir, f, full); break;
      case Kind::PartitionTable: WritePartitionTable(dir, f); break;
      case Kind::UserPartitionTable: WriteUserPartitionTable(dir, f); break;
      case Kind::Programmer: WriteProgrammer(dir, f, full); break;
      case Kind::DriverInstaller: break;  // copied by the build from its source
    }
  }
  return 0;
}
