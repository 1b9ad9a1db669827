// What the synthetic image package holds: every file with its name, resource id, role and
// size in the full and the small package. Shared by the generator (k4-pkggen) and the
// tests that read the package back. The formats are described in pkggen.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace k4::synthetic {

enum class Kind {
  Image,          // device image: deterministic pseudo-random bytes
  Header,         // 40-byte header of the image `describes`
  HeaderAndData,  // 40-byte header of `describes`, then configuration data
  PartitionTable,
  UserPartitionTable,
  Programmer,  // flash programmer, package/programmer_format.h
  DriverInstaller,
};

struct File {
  std::string_view name;
  int id;
  Kind kind;
  uint32_t fullSize;
  uint32_t smallSize;
  int describes;         // for headers: the resource id of the image they describe
  uint32_t imageId;      // for headers: the image id word
  uint32_t destination;  // for headers: the destination address word
};

// Signature and certificate chain at the end of every image that has a header.
inline constexpr uint32_t kSignatureSize = 256;
inline constexpr uint32_t kCertChainSize = 3 * 2048;

// The raw block of the streaming writer; the small package's images are sized around it.
inline constexpr uint32_t kBlock = 135168;

// The driver installer is our own small program in both packages; its size is whatever
// its source is, so it carries 0 here.
inline constexpr std::array<File, 17> kFiles = {{
    {"amss.mbn", 176, Kind::Image, 17494016, kBlock + 64832, 0, 0, 0},
    {"amsshd.mbn", 177, Kind::Header, 40, 40, 176, 5, 0x00200000},
    {"appsboot.mbn", 179, Kind::Image, 45656, 45656, 0, 0, 0},
    {"appsboothd.mbn", 180, Kind::Header, 40, 40, 179, 10, 0x00F00000},
    {"boot.img", 181, Kind::Image, 3407872, kBlock, 0, 0, 0},  // exactly one block
    {"cefs.mbn", 182, Kind::Image, 577536, 12345, 0, 0, 0},    // odd size
    {"oemsbl.mbn", 183, Kind::Image, 428588, 60001, 0, 0, 0},
    {"oemsblhd.mbn", 184, Kind::Header, 40, 40, 183, 4, 0x00100000},
    {"partition.mbn", 185, Kind::PartitionTable, 464, 464, 0, 0, 0},
    {"partition_XQR.mbn", 186, Kind::UserPartitionTable, 280, 280, 0, 0, 0},
    {"qcsbl.mbn", 187, Kind::Image, 57328, 57328, 0, 0, 0},
    {"qcsblhd_cfgdata.mbn", 192, Kind::HeaderAndData, 11412, 11412, 187, 3, 0xFFFF0000},
    {"recovery.img", 189, Kind::Image, 3692544, kBlock + 1, 0, 0, 0},  // a 1-byte last block
    {"splash.img", 190, Kind::Image, 770048, 20480, 0, 0, 0},
    {"system.img", 191, Kind::Image, 199353792, 2 * kBlock + 4097, 0, 0, 0},  // 2 blocks + tail
    {"armprgXQR.bin", 194, Kind::Programmer, 174488, 174488, 0, 0, 0},
    {"DriverInstaller.exe", 193, Kind::DriverInstaller, 0, 0, 0, 0, 0},
}};

inline constexpr const File* FindFile(int id) {
  for (const File& f : kFiles) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

}  // namespace k4::synthetic
