// The full-size package that the shipped programs carry: every embedded resource, its
// size, its bytes against the package files of the build tree, and its 40-byte header.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/image_format.h"
#include "package/image_set.h"
#include "package/programmer_format.h"
#include "package/resources.h"
#include "resources/synthetic_package.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

// K4_BUILD_DIR must expand to a string literal, because adjacent literals are joined here at
// compile time. The tests open this directory at run time, so the build tree has to exist then.
const std::string kFullPackageDir = K4_BUILD_DIR "/package/full";
// Present when the build embeds a vendor package instead of the synthetic one.
const std::string kVendorMarker = K4_BUILD_DIR "/package/full.vendor";

// A missing resource records a failure but does not stop the test: the caller gets an empty span
// and goes on to its own size checks.
std::span<const uint8_t> Resource(int id) {
  const auto data = FindResource(kResourceType, id);
  EXPECT_TRUE(data.has_value()) << id;
  return data.value_or(std::span<const uint8_t>());
}

bool SameAsFile(std::span<const uint8_t> data, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads go through one 8 MiB buffer. A 199353792-byte file takes 24 of them: 23 full ones, then
  // 6415808 bytes, where the short read sets the stream's fail state and ends the loop.
  std::vector<char> buffer(size_t{8} << 20);
  size_t offset = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<size_t>(in.gcount());
    // The length test comes first, so a file longer than the resource returns false before memcmp
    // can read past the span.
    if (offset + n > data.size() || std::memcmp(buffer.data(), data.data() + offset, n) != 0) {
      return false;
    }
    offset += n;
  }
  // Catches a file that is a strict prefix of the resource. A file that cannot be opened leaves
  // offset at 0, so it matches nothing but an empty resource.
  return offset == data.size();
}

TEST(FullPackage, EveryResourceHasItsSizeAndBytes) {
  const bool vendor = fs::exists(kVendorMarker);
  for (const synthetic::File& f : synthetic::kFiles) {
    const auto data = Resource(f.id);
    const std::string path = kFullPackageDir + "/" + std::string(f.name);
    EXPECT_EQ(data.size(), fs::file_size(path)) << f.name;
    if (!vendor && f.kind != synthetic::Kind::DriverInstaller) {
      EXPECT_EQ(data.size(), f.fullSize) << f.name;
    }
    EXPECT_TRUE(SameAsFile(data, path)) << f.name;
  }
  if (!vendor) {
    EXPECT_EQ(Resource(191).size(), 199353792U);  // system.img
  }
  EXPECT_FALSE(FindResource(kResourceType, 178).has_value());
  EXPECT_FALSE(FindResource(kResourceType, 188).has_value());
}

TEST(FullPackage, TheImageSetIsEmbedded) {
  for (const ImageFileEntry& file : kImageSet) EXPECT_GE(Resource(file.id).size(), 2U) << file.name;
  EXPECT_FALSE(Resource(kDriverInstaller.id).empty());
}

TEST(FullPackage, HeadersDescribeTheirImages) {
  for (const synthetic::File& f : synthetic::kFiles) {
    if (f.kind != synthetic::Kind::Header && f.kind != synthetic::Kind::HeaderAndData) continue;
    const auto bytes = Resource(f.id);
    ASSERT_GE(bytes.size(), image::kHeaderSize) << f.name;
    const auto header = image::DecodeHeader(bytes);
    ASSERT_TRUE(header.has_value()) << f.name;
    // `describes` is the resource id of the image that this header belongs to, so the header is
    // checked against the embedded image's real size.
    EXPECT_TRUE(image::IsConsistent(*header, Resource(f.describes).size()))
        << f.name << " image size word " << header->imageSize << ", image "
        << Resource(f.describes).size();
  }
  for (int headerOnly : {177, 180, 184}) EXPECT_EQ(Resource(headerOnly).size(), image::kHeaderSize);
}

TEST(FullPackage, TablesAndProgrammer) {
  EXPECT_EQ(Resource(185).size(), image::kPartitionTableSize);
  EXPECT_EQ(Resource(186).size(), image::kUserTableSize);
  // GTEST_SKIP returns from the test, so the two size checks above still apply to a vendor
  // package.
  if (fs::exists(kVendorMarker)) GTEST_SKIP() << "vendor package: its own formats";
  EXPECT_TRUE(image::DecodePartitionTable(Resource(185)).has_value());
  EXPECT_TRUE(image::DecodeUserTable(Resource(186)).has_value());
  EXPECT_TRUE(programmer::IsValid(Resource(194)));
}

}  // namespace
}  // namespace k4
