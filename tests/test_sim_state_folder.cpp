// k4-sim's state folder is private: made 0700, refused when it is a link, not ours or
// writable by others, and nothing inside it is written through a link that someone
// planted there. Its nv.txt keeps a flash's wipe across a restart, loads as older
// simulators wrote it, and is refused, naming the line, when its hex is bad.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "sim/state.h"
#include "support/cli_process.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;

// Each refused folder breaks one rule, and the same Open call judges them all. After that the
// simulator binary is run on one of them, to show that the refusal reaches the user as a failing
// exit and a message.
TEST(SimStateFolder, MadePrivateAndRefusedWhenNotPrivate) {
  SimTempDir dir;
  {
    std::string error;
    // Neither "new" nor "tablet" exists yet, so Open has to make the missing parent as well.
    auto state = sim::State::Open(dir / "new/tablet", &error);
    ASSERT_TRUE(state) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new/tablet").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode
    // must be exactly 0700; a plain mkdir under umask 022 would give 0755 and fail here.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The modes create_directories gives depend on the umask, so the chmod after it is what really
  // makes the folder writable by others.
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  fs::create_directories(dir / "group");
  ::chmod((dir / "group").c_str(), 0770);
  // Here the loose mode sits one level down, on flash, so checking the state folder alone would
  // not catch it.
  fs::create_directories(dir / "openflash/flash");
  ::chmod((dir / "openflash/flash").c_str(), 0777);
  fs::create_directories(dir / "linkedflash");
  fs::create_directory_symlink(dir / "real", dir / "linkedflash/flash");
  std::vector<std::string> refused = {"link", "open", "group", "openflash", "linkedflash"};
  // Without root the ownership rule goes untested, as "foreign" is then never added to the list.
  if (::geteuid() == 0) {
    // Only root can hand a folder to someone else.
    fs::create_directories(dir / "foreign");
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    refused.push_back("foreign");
  }
  // The error string is fresh for each folder, so a message left from an earlier refusal cannot
  // satisfy the search for this name.
  for (const std::string& name : refused) {
    std::string error;
    EXPECT_FALSE(sim::State::Open(dir / name, &error)) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
  // Both "link" and "linkedflash/flash" lead here, so an empty folder shows that Open created
  // nothing through either link before it refused.
  EXPECT_TRUE(fs::is_empty(dir / "real"));

  // The program says so and ends.
  CliProcess sim(K4_SIM_BINARY, {"--state", dir / "open", "--ports-dir", dir / "ports"}, {});
  EXPECT_NE(sim.Wait(30000), 0);
  EXPECT_NE(sim.Err().find(dir / "open"), std::string::npos) << sim.Err() << sim.Out();
}

// Links planted inside the folder point at canaries: every write replaces the link.
TEST(SimStateFolder, LinksInsideAreNeverWrittenThrough) {
  SimTempDir dir;
  const std::string state = dir / "tablet";
  // Both folders are set to 0700 because Open refuses ones that others can write to, and the
  // planted links would then never be put to the test.
  fs::create_directories(state + "/flash");
  ::chmod(state.c_str(), 0700);
  ::chmod((state + "/flash").c_str(), 0700);
  // Each name is written by a different call below: boot.img by the BeginFlash, WriteFlash,
  // EndFlash sequence, splash.img by StoreFlashFile, nv.txt by WriteNv and ram.bin by SaveRam.
  const std::array<std::string, 4> planted = {"flash/boot.img", "flash/splash.img", "nv.txt",
                                              "ram.bin"};
  for (const std::string& name : planted) {
    // Only the last path component is used, so flash/boot.img gets canary-boot.img, which lies
    // outside the state folder.
    const std::string canary = dir / ("canary-" + fs::path(name).filename().string());
    std::ofstream(canary) << "canary";
    fs::create_symlink(canary, state + "/" + name);
  }
  std::string error;
  // Open has to succeed although nv.txt is at this point a link to a file that holds no NV line.
  auto tablet = sim::State::Open(state, &error);
  ASSERT_TRUE(tablet) << error;
  const std::vector<uint8_t> image = {1, 2, 3, 4};
  ASSERT_TRUE(tablet->BeginFlash("boot.img"));
  ASSERT_TRUE(tablet->WriteFlash(0, image));
  tablet->EndFlash();
  ASSERT_TRUE(tablet->StoreFlashFile("splash.img", image));
  ASSERT_TRUE(tablet->SaveRam(image));
  std::array<uint8_t, sim::kNvItemSize> data{};
  data.fill(0x42);
  ASSERT_TRUE(tablet->WriteNv(22, data));
  for (const std::string& name : planted) {
    // is_symlink looks at the entry itself without following it. It is also false for a missing
    // file, so the reads at the end confirm that the two flash images really exist with their new
    // content.
    EXPECT_FALSE(fs::is_symlink(state + "/" + name)) << name;
    EXPECT_EQ(ReadAll(dir / ("canary-" + fs::path(name).filename().string())), "canary") << name;
  }
  EXPECT_EQ(tablet->ReadFlashFile("boot.img"), image);
  EXPECT_EQ(tablet->ReadFlashFile("splash.img"), image);
}

// Tablets differ: each new state draws its own ESN and USB serial and keeps them; an
// identity file that lacks one gets its own, added to the file, and loads otherwise as
// written; a bad serial is refused naming its line.
TEST(SimStateFolder, EachNewStateIsATabletOfItsOwnAndOlderIdentityFilesGetWhatTheyLack) {
  SimTempDir dir;
  std::string error;
  std::vector<sim::Identity> fresh;
  for (const char* name : {"a", "b"}) {
    auto tablet = sim::State::Open(dir / name, &error);
    ASSERT_TRUE(tablet) << error;
    // The identity is copied out, as the tablet is destroyed at the end of each pass.
    fresh.push_back(tablet->identity());
  }
  for (const sim::Identity& id : fresh) {
    EXPECT_NE(id.esn, 0u);
    // All ones is what the simulator's invalidesn fault answers, so a drawn ESN must not look like
    // it.
    EXPECT_NE(id.esn, 0xFFFFFFFFu);
    EXPECT_EQ(id.serial.size(), 16u) << id.serial;
  }
  EXPECT_NE(fresh[0].esn, fresh[1].esn);
  EXPECT_NE(fresh[0].serial, fresh[1].serial);
  {
    auto again = sim::State::Open(dir / "a", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->identity().esn, fresh[0].esn) << "kept in identity.txt";
    EXPECT_EQ(again->identity().serial, fresh[0].serial);
  }

  // A missing serial key and an empty one differ: nothing means a serial is drawn, while "serial="
  // is kept as a tablet with an empty serial.
  const struct {
    const char* what;
    std::string text;
    std::optional<uint32_t> esn;          // nothing: one drawn
    std::optional<std::string> serial;    // nothing: one drawn
  } cases[] = {
      {"an older simulator's file: no serial", "# k4-sim identity\nesn=0x8A1C0F3E\nimei=356938035643809\n",
       0x8A1C0F3E, std::nullopt},
      {"a hand-written file without either, no last line break", "spc=314159", std::nullopt, std::nullopt},
      {"a tablet without a serial number", "esn=0x12345678\nserial=\n", 0x12345678, ""},
      {"both given", "serial=K4-0042\nesn=7\n", 7, "K4-0042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = dir / "old";
    fs::remove_all(state);
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state + "/identity.txt") << c.text;
    sim::Identity first;
    {
      auto tablet = sim::State::Open(state, &error);
      ASSERT_TRUE(tablet) << error;
      first = tablet->identity();
    }
    // For a drawn value, value_or compares the field with itself and proves nothing; the length
    // check and the second Open below cover that case.
    EXPECT_EQ(first.esn, c.esn.value_or(first.esn));
    EXPECT_EQ(first.serial, c.serial.value_or(first.serial));
    EXPECT_EQ(first.serial.size(), c.serial ? c.serial->size() : 16u);
    const std::string text = ReadAll(state + "/identity.txt");
    const bool drawn = !c.esn || !c.serial;
    // Added keys must start on their own line. For "spc=314159" the file has to begin
    // "spc=314159\n", or the next key would run into the value.
    EXPECT_EQ(text.starts_with(c.text + (drawn && !c.text.ends_with("\n") ? "\n" : "")), true)
        << "what was written stays: " << text;
    // A file that already has both keys must stay byte for byte the same, and one that lacks
    // either must have changed.
    EXPECT_EQ(text == c.text, !drawn) << text;
    auto again = sim::State::Open(state, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->identity().esn, first.esn) << "drawn once, then kept";
    EXPECT_EQ(again->identity().serial, first.serial);
    // 271828 is the code a tablet gets when its file has no spc line.
    EXPECT_EQ(again->identity().spc, c.text == "spc=314159" ? "314159" : "271828");
  }

  for (const std::string& bad : std::vector<std::string>{"serial=a b", "serial=" + std::string(127, 'x')}) {
    const std::string state = dir / "bad";
    fs::remove_all(state);
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state + "/identity.txt") << "esn=1\n" << bad << "\n";
    EXPECT_FALSE(sim::State::Open(state, &error)) << bad;
    EXPECT_NE(error.find("identity.txt line 2"), std::string::npos) << error;
  }
}

// Builds one nv.txt line without checking it, so callers can pass bad hex; a valid item needs 256
// digits for its 128 bytes.
std::string NvLine(int item, const std::string& flag, const std::string& hex) {
  return std::to_string(item) + " " + flag + " " + hex + "\n";
}

TEST(SimStateFolder, TheWipeOfAFlashSurvivesARestartAndOlderNvFilesLoad) {
  SimTempDir dir;
  const std::string state = dir / "tablet";
  {
    std::string error;
    auto tablet = sim::State::Open(state, &error);
    ASSERT_TRUE(tablet) << error;
    ASSERT_TRUE(tablet->ReplaceNvByFlash());
  }
  {
    std::string error;
    auto tablet = sim::State::Open(state, &error);
    ASSERT_TRUE(tablet) << error;
    // The wipe leaves these items present but zeroed and flagged Wiped, whereas item 571 keeps its
    // ReadOnly flag. The first tablet is gone by now, so all of this was read back from the
    // folder.
    for (uint16_t item : {22, 88, 550}) {
      EXPECT_EQ(tablet->FindNv(item)->flag, sim::NvFlag::Wiped) << item;
      EXPECT_EQ(tablet->FindNv(item)->data, (std::array<uint8_t, sim::kNvItemSize>{})) << item;
    }
    EXPECT_EQ(tablet->FindNv(571)->flag, sim::NvFlag::ReadOnly);
  }
  // As a simulator without the wipe wrote it: rw, inactive and readonly lines only.
  fs::remove_all(state);
  fs::create_directories(state);
  ::chmod(state.c_str(), 0700);
  // Hex digits are accepted in either case: 256 times 'a' loads as 128 bytes of 0xAA, and 256
  // times 'B' as 0xBB.
  std::ofstream(state + "/nv.txt") << "# k4-sim NV items: <item> <rw|inactive|readonly> <128 bytes in hex>\n"
                                   << NvLine(22, "rw", std::string(256, 'a'))
                                   << NvLine(550, "rw", std::string(256, '7'))
                                   << NvLine(571, "readonly", std::string(256, 'B'))
                                   << NvLine(2521, "inactive", std::string(256, '0'));
  std::string error;
  auto tablet = sim::State::Open(state, &error);
  ASSERT_TRUE(tablet) << error;
  std::array<uint8_t, sim::kNvItemSize> data{};
  data.fill(0xAA);
  EXPECT_EQ(tablet->FindNv(22)->data, data);
  EXPECT_EQ(tablet->FindNv(22)->flag, sim::NvFlag::ReadWrite);
  data.fill(0xBB);
  EXPECT_EQ(tablet->FindNv(571)->data, data);
  EXPECT_EQ(tablet->FindNv(2521)->flag, sim::NvFlag::Inactive);
}

// Each bad line after a comment and a good line: refused as line 3, by the program too.
TEST(SimStateFolder, AnNvFileWithBadHexIsRefusedNamingTheLine) {
  const std::string good = std::string(256, '0');
  // Every entry is two characters long, so the line keeps its full length and only its digits are
  // wrong. The last four are forms that strtoul in base 16 would take, with its sign, prefix and
  // leading blanks, so a parser built on it alone would let them through.
  for (const std::string bad : {"zz", "0g", "-1", "+1", "0x", " 1"}) {
    SCOPED_TRACE(bad);
    SimTempDir dir;
    const std::string state = dir / "tablet";
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state + "/nv.txt") << "# items\n"
                                     << NvLine(22, "rw", good)
                                     << NvLine(23, "rw", good.substr(0, 100) + bad + good.substr(102));
    std::string error;
    EXPECT_FALSE(sim::State::Open(state, &error));
    EXPECT_NE(error.find("nv.txt line 3"), std::string::npos) << error;
    // Only the first value is also run through the program; the others end with the check on Open.
    if (bad != "zz") continue;
    CliProcess sim(K4_SIM_BINARY, {"--state", state, "--ports-dir", dir / "ports"}, {});
    EXPECT_EQ(sim.Wait(30000), 1);
    EXPECT_NE(sim.Err().find("nv.txt line 3"), std::string::npos) << sim.Err();
    // The refusal must come before the simulator announces a port as attached.
    EXPECT_EQ(sim.Out().find("attached"), std::string::npos) << sim.Out();
  }
}

}  // namespace
}  // namespace k4::test
