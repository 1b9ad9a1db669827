// The tablet's persistent state, kept in one directory so that it survives mode
// switches, restarts of the simulator and lets tests inspect a finished session:
//   identity.txt  ESN, USB serial, IMEI, SPC, carrier, prepaid, version texts, build id
//                 (key=value); a new state draws its own ESN and serial, as tablets differ
//   nv.txt        NV items: "<item> <rw|inactive|readonly|wiped> <256 hex digits>" per line
//   flash/        one file per written partition, under the package's file names
//   ram.bin       the RAM image last written in download mode
//   lock          held while a simulator uses the directory
//   control       the control socket (see the simulator)
// Files other than flash images are replaced atomically (write + rename), so a kill
// never leaves a torn identity or NV file. An empty directory path keeps all in memory.
// The directory is private: created 0700, refused when it is a link, not ours, or
// writable by others; nothing inside is reached through a link.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace k4::sim {

inline constexpr size_t kNvItemSize = 128;
inline constexpr uint16_t kImeiItem = 550;
inline constexpr size_t kVersionTexts = 11;  // T0..T10

struct Identity {
  uint32_t esn = 0x8A1C0F3E;  // a new state draws its own (RandomEsn)
  std::string serial;         // the USB serial number; empty: the port has none
  std::string imei = "356938035643809";
  std::string spc = "271828";
  std::string carrier = "NORLA";  // replaces NORLA in the second version text
  bool prepaid = true;            // false removes PREPAID from the first version text
  std::array<std::string, kVersionTexts> versions;
  std::string buildId;

  Identity();
  // The texts as the device reports them, with carrier and prepaid applied.
  std::string VersionText(size_t index, const std::string& carrierOverride, bool notPrepaid) const;
};

// Wiped: a read-write item that writing the modem's file system (cefs.mbn) replaced; it
// reads as not active until a write brings it back. Item 550 reads the IMEI of
// identity.txt while ReadWrite, its own data while ReadOnly (another IMEI written into
// it), and takes a write only while Wiped.
enum class NvFlag { ReadWrite, Inactive, ReadOnly, Wiped };

struct NvItem {
  std::array<uint8_t, kNvItemSize> data{};
  NvFlag flag = NvFlag::ReadWrite;
};

// A random ESN, never 0 or 0xFFFFFFFF (which read as no valid ESN), and a random USB
// serial number of 16 hex digits.
uint32_t RandomEsn();
std::string RandomSerial();

// Item 550 as the device stores an IMEI: byte 0 the length 8, byte 1 the first digit in
// its high nibble (low nibble 0xA), then two digits per byte, low nibble first.
std::array<uint8_t, kNvItemSize> EncodeImei(const std::string& digits);

// The items the tablet carries: every item of the tool's backup list, 88 and 453.
const std::vector<uint16_t>& KnownNvItems();

class State {
 public:
  // Opens (creating when missing) the state in `dir`; empty `dir` keeps all in memory.
  // On failure returns nothing and sets `error`.
  static std::optional<State> Open(const std::string& dir, std::string* error);
  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  ~State();

  const std::string& Dir() const { return m_dir; }
  const Identity& identity() const { return m_identity; }
  // Reads identity.txt again (after a restart of the tablet); keeps the old on error.
  // An ESN or serial the file lacks keeps its value and is added to the file.
  bool ReloadIdentity(std::string* error);

  NvItem* FindNv(uint16_t item);
  // Stores the data of a writable item with the flag it has afterwards and persists the
  // NV file.
  bool WriteNv(uint16_t item, std::span<const uint8_t, kNvItemSize> data, NvFlag flag = NvFlag::ReadWrite);

  // Writing cefs.mbn replaces the tablet's NV file system: every read-write item of the
  // backup list (item 550 too, 453 not) becomes Wiped with zero data. False when the NV
  // file could not be persisted. Callers leave it out while FlashKeepsNv().
  bool ReplaceNvByFlash();
  bool FlashKeepsNv() const { return m_flashKeepsNv; }
  void SetFlashKeepsNv(bool keep) { m_flashKeepsNv = keep; }

  // Flash: one partition file at a time is open for streamed writes.
  bool BeginFlash(const std::string& name);
  bool WriteFlash(uint64_t offset, std::span<const uint8_t> data);
  void EndFlash();
  bool StoreFlashFile(const std::string& name, std::span<const uint8_t> data);
  std::optional<std::vector<uint8_t>> ReadFlashFile(const std::string& name) const;

  bool SaveRam(std::span<const uint8_t> ram);
  std::string ControlSocketPath() const { return m_dir.empty() ? std::string() : m_dir + "/control"; }

 private:
  State() = default;
  // Parses identity.txt's `text` into m_identity; a key for the ESN or serial that it
  // lacks (files of older simulators have no serial) keeps m_identity's value and is
  // appended to the file, so the tablet stays the same tablet. Nothing changes on error.
  bool TakeIdentity(const std::string& text, std::string* error);
  bool SaveNv();
  bool LoadNv(std::string* error);
  void CloseFolders();

  std::string m_dir;
  int m_dirFd = -1;       // the state directory, opened once without following a link
  int m_flashDirFd = -1;  // its flash folder
  int m_lockFd = -1;
  int m_flashFd = -1;
  Identity m_identity;
  std::map<uint16_t, NvItem> m_nv;
  bool m_flashKeepsNv = false;
  std::map<std::string, std::vector<uint8_t>> m_memoryFlash;  // without a directory
};

}  // namespace k4::sim
