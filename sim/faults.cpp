/*
 * Turns fault texts such as drop:diag:0x26:n=3 into Fault records and hands them out when the
 * simulated tablet asks whether one applies. ParseFault finds the kind, takes a mode and default
 * value from it, lets ApplyField work through the fields from left to right, and then rejects
 * combinations that make no sense. FaultSet keeps the armed faults in order, and its Take
 * functions return a copy of a match while lowering its count. Asking therefore spends a fault, so
 * callers should ask only once a request has reached the point where the fault would act.
 */
#include "sim/faults.h"

#include <charconv>

namespace k4::sim {

std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "diag") return Mode::Diag;
  if (text == "dload") return Mode::Dload;
  if (text == "stream" || text == "streaming") return Mode::Streaming;
  return std::nullopt;
}

namespace {

// impliedMode does double duty: it is the mode a fault starts with, and ParseFault rejects a text
// whose fields move it to another one.
struct KindName {
  std::string_view name;
  FaultKind kind;
  std::optional<Mode> impliedMode;
};

// Names must be unique, because the lookup in ParseFault runs through the whole table and would
// keep the last match. A new kind needs an entry here and a line in FaultHelp.
constexpr KindName kKinds[] = {
    {"drop", FaultKind::Drop, std::nullopt},
    {"delay", FaultKind::Delay, std::nullopt},
    {"split", FaultKind::Split, std::nullopt},
    {"crc", FaultKind::Crc, std::nullopt},
    {"diagerr", FaultKind::DiagError, Mode::Diag},
    {"nak", FaultKind::DloadNak, Mode::Dload},
    {"streamerr", FaultKind::StreamError, Mode::Streaming},
    {"wrongaddr", FaultKind::WrongAddr, Mode::Streaming},
    {"status", FaultKind::Status, Mode::Streaming},
    {"override", FaultKind::Override, Mode::Streaming},
    {"tablerefused", FaultKind::TableRefused, Mode::Streaming},
    {"carrier", FaultKind::Carrier, Mode::Diag},
    {"notprepaid", FaultKind::NotPrepaid, Mode::Diag},
    {"zeroimei", FaultKind::ZeroImei, Mode::Diag},
    {"nv", FaultKind::Nv, Mode::Diag},
    {"renumber", FaultKind::Renumber, std::nullopt},
    {"noreturn", FaultKind::NoReturn, std::nullopt},
    {"busy", FaultKind::Busy, Mode::Diag},
    {"ignore", FaultKind::Ignore, std::nullopt},
    {"vanish", FaultKind::Vanish, std::nullopt},
    {"hold", FaultKind::Hold, std::nullopt},
    {"invalidesn", FaultKind::InvalidEsn, Mode::Diag},
    {"noserial", FaultKind::NoSerial, std::nullopt},
};

std::optional<long> ParseNumber(std::string_view text) {
  int base = 10;
  // std::from_chars does not accept a 0x prefix, so it is cut off here: 0x26 is parsed as 26 in
  // base 16, giving 38. A bare "0x" stays decimal and fails, as the x is left over.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up, so "12a" is no number. Overflow is reported through `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads a comma list of numbers and ranges, both ends included: "22,88,1000-1010" gives (22,22),
// (88,88) and (1000,1010). On failure the pairs read so far stay in `items`; ParseFault then
// discards the whole fault.
bool ParseItems(std::string_view text, std::vector<std::pair<uint32_t, uint32_t>>& items) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t dash = part.find('-');
    const auto first = ParseNumber(part.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : ParseNumber(part.substr(dash + 1));
    // Item numbers are 16 bits wide in an NV packet, hence the upper limit. A reversed range such
    // as 10-5 is refused.
    if (!first || !last || *first < 0 || *last < *first || *last > 0xFFFF) return false;
    items.emplace_back(static_cast<uint32_t>(*first), static_cast<uint32_t>(*last));
  }
  return !items.empty();
}

// `error` may be null. Returning false lets a caller report and give up in one statement.
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// One field after the kind; false with `error` set when it does not fit.
bool ApplyField(Fault& fault, std::string_view field, bool& seenPositional, std::string* error) {
  // Counts are recognised for every kind and ahead of all else, so a carrier cannot be called
  // "once". A later count replaces an earlier one; -1 means no limit.
  if (field == "once") {
    fault.remaining = 1;
    return true;
  }
  if (field == "always") {
    fault.remaining = -1;
    return true;
  }
  // Any field with an equals sign is a parameter, so neither a carrier name nor an image name can
  // contain one.
  const size_t eq = field.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view key = field.substr(0, eq);
    const auto value = ParseNumber(field.substr(eq + 1));
    // The limits make the cast to int below exact, also where long is wider than int.
    if (!value || *value < -0x7FFFFFFF || *value > 0x7FFFFFFF) {
      return Fail(error, "bad number in '" + std::string(field) + "'");
    }
    const int v = static_cast<int>(*value);
    if (key == "n") {
      if (v < 1) return Fail(error, "n must be 1 or more");
      fault.remaining = v;
    } else if (key == "ms" || key == "code" || key == "reason" || key == "delta" ||
               key == "detail" || key == "port") {
      fault.value = v;
    } else if (key == "status") {
      fault.status = v;
    } else if (key == "at" && fault.kind == FaultKind::Hold) {
      // Only a hold counts requests down before acting; for other kinds `at` falls through to the
      // unknown parameter error.
      if (v < 1) return Fail(error, "at must be 1 or more");
      fault.at = v;
    } else {
      return Fail(error, "unknown parameter '" + std::string(key) + "'");
    }
    return true;
  }
  // Has to come before the mode and command tests: in carrier:diag the word is the name, not a
  // mode.
  if (fault.kind == FaultKind::Carrier && fault.name.empty()) {
    fault.name = std::string(field);
    return true;
  }
  if (fault.kind == FaultKind::Nv) {
    // The first free field of an nv fault is its item list. Later ones must be write, keep or an
    // answer, and this branch returns on all of them, so an nv fault takes no mode or command.
    if (fault.items.empty()) {
      if (!ParseItems(field, fault.items))
        return Fail(error, "bad item list '" + std::string(field) + "'");
      return true;
    }
    if (field == "write" || field == "keep") {
      fault.nvWritesOnly = true;  // keep: of a write only
      // Or-ed so that the order does not matter: keep:write still keeps.
      fault.nvKeep = fault.nvKeep || field == "keep";
      return true;
    }
    if (field == "inactive")
      fault.nv = NvFault::Inactive;
    else if (field == "readonly")
      fault.nv = NvFault::ReadOnly;
    else if (field == "fail")
      fault.nv = NvFault::Fail;
    else if (field == "corrupt")
      fault.nv = NvFault::Corrupt;
    else
      return Fail(error, "nv fault must be inactive, readonly, fail or corrupt");
    // Records that an answer was named. ParseFault cannot tell that from fault.nv, which holds
    // some value in any case.
    seenPositional = true;
    return true;
  }
  if (const auto mode = ParseMode(field)) {
    fault.mode = mode;
    return true;
  }
  if (field == "any") {
    fault.command = kAnyCommand;
    return true;
  }
  // The raw blocks have no command byte, so they get pseudo-commands of their own, and naming one
  // also fixes the mode to streaming.
  if (field == "block" || field == "pblock") {
    fault.command = field == "block" ? kRawBlock : kPartitionBlock;
    fault.mode = Mode::Streaming;
    return true;
  }
  // A command is a single byte, so 256 is rejected. In drop:diag:0x26 this sets command 38.
  if (const auto number = ParseNumber(field); number && *number >= 0 && *number <= 0xFF) {
    fault.command = static_cast<int>(*number);
    return true;
  }
  // Last resort for a hold: the dot is what tells an image name such as system.img from a mistyped
  // mode or command.
  if (fault.kind == FaultKind::Hold && fault.name.empty() && field.find('.') != std::string_view::npos) {
    fault.name = std::string(field);
    return true;
  }
  return Fail(error, "unexpected field '" + std::string(field) + "'");
}

}  // namespace

// Gives nothing, with `error` set if provided, on the first problem. For nak:0x0F:reason=7:once
// the kind sets the download mode, and the fields then set command 15, value 7 and a count of one.
std::optional<Fault> ParseFault(std::string_view faultText, std::string* error) {
  Fault fault;
  fault.faultText = std::string(faultText);
  const size_t colon = faultText.find(':');
  const std::string_view kindText = faultText.substr(0, colon);
  const KindName* kind = nullptr;
  for (const auto& k : kKinds) {
    if (k.name == kindText) kind = &k;
  }
  if (kind == nullptr) {
    Fail(error, "unknown fault '" + std::string(kindText) + "'");
    return std::nullopt;
  }
  fault.kind = kind->kind;
  fault.mode = kind->impliedMode;
  // Defaults go in before the fields are read, so that ms= or delta= can replace them.
  switch (fault.kind) {
    case FaultKind::Delay: fault.value = 1000; break;
    case FaultKind::Split: fault.value = 100; break;
    case FaultKind::WrongAddr: fault.value = 1; break;
    case FaultKind::Renumber: fault.value = 0; break;
    default: break;
  }
  std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : faultText.substr(colon + 1);
  bool seenPositional = false;
  while (!rest.empty()) {
    const size_t next = rest.find(':');
    const std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // ApplyField writes its own message; only an empty field, as in drop::once, gets one here.
    if (field.empty() || !ApplyField(fault, field, seenPositional, error)) {
      if (field.empty()) Fail(error, "empty field");
      return std::nullopt;
    }
  }
  // Catches a mode field that contradicts the kind, such as busy:stream, and also nak:block, since
  // `block` switches the mode to streaming.
  if (kind->impliedMode && fault.mode != kind->impliedMode) {
    Fail(error, std::string(kindText) + " applies to " + std::string(ModeName(*kind->impliedMode)) +
                    " mode only");
    return std::nullopt;
  }
  const bool needsValue = fault.kind == FaultKind::DiagError || fault.kind == FaultKind::DloadNak ||
                          fault.kind == FaultKind::StreamError;
  if (needsValue && faultText.find('=') == std::string_view::npos) {
    Fail(error, std::string(kindText) + " needs code= or reason=");
    return std::nullopt;
  }
  // Looked up in the text because a detail of 0 is meaningful: the stored value alone would not
  // show whether it was given.
  if (fault.kind == FaultKind::Status && faultText.find("detail=") == std::string_view::npos) {
    Fail(error, "status needs detail=");
    return std::nullopt;
  }
  if (fault.kind == FaultKind::Carrier && fault.name.empty()) {
    Fail(error, "carrier needs a name");
    return std::nullopt;
  }
  if (fault.kind == FaultKind::Nv && (fault.items.empty() || !seenPositional)) {
    Fail(error, "nv needs items and inactive|readonly|fail");
    return std::nullopt;
  }
  // Such a fault could not act: `write` lets reads pass by, and only reads have data to corrupt.
  if (fault.kind == FaultKind::Nv && fault.nvWritesOnly && fault.nv == NvFault::Corrupt) {
    Fail(error, "corrupt applies to reads, not to write or keep");
    return std::nullopt;
  }
  // Image names belong to raw data blocks, so one without `block` is refused. The count is set
  // after the fields are applied and overrides n= and always.
  if (fault.kind == FaultKind::Hold) {
    if (!fault.name.empty() && fault.command != kRawBlock) {
      Fail(error, "an image name needs block");
      return std::nullopt;
    }
    fault.remaining = 1;  // a hold ends with its release
  }
  // The delay fields of Reply are unsigned, so a negative value would turn into a very long wait.
  if ((fault.kind == FaultKind::Delay || fault.kind == FaultKind::Split) && fault.value < 0) {
    Fail(error, "ms must not be negative");
    return std::nullopt;
  }
  return fault;
}

// Works on a copy because the entry may be erased. With n=2 the first call leaves 1 and the second
// removes the fault; a count of -1 is not touched. Erasing shifts later indexes, so callers must
// return right after it.
std::optional<Fault> FaultSet::Consume(size_t index) {
  Fault fault = m_faults[index];
  if (m_faults[index].remaining > 0 && --m_faults[index].remaining == 0) {
    m_faults.erase(m_faults.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return fault;
}

// A fault without a mode fits every mode. One without a command fits 0x26 but not a raw block.
bool FaultSet::Matches(const Fault& f, FaultKind kind, Mode mode, int command) {
  if (f.kind != kind) return false;
  if (f.mode && *f.mode != mode) return false;
  // A fault for any command does not reach the raw blocks: those are named explicitly.
  return f.command == kAnyCommand ? command < kRawBlock : f.command == command;
}

// The first match in order wins and the rest keep their counts. Of two drop faults for the same
// command, the second starts only when the first has run out.
std::optional<Fault> FaultSet::Take(FaultKind kind, Mode mode, int command) {
  for (size_t i = 0; i < m_faults.size(); ++i) {
    if (Matches(m_faults[i], kind, mode, command)) return Consume(i);
  }
  return std::nullopt;
}

// Counts this request against every matching hold, and so must be called once per request. With
// at=3 the first two calls lower `at` to 1 and the third returns the hold.
std::optional<Fault> FaultSet::TakeHold(Mode mode, int command, const std::string& image) {
  std::optional<size_t> reached;
  for (size_t i = 0; i < m_faults.size(); ++i) {
    Fault& f = m_faults[i];
    if (!Matches(f, FaultKind::Hold, mode, command) || (!f.name.empty() && f.name != image)) continue;
    if (f.at > 1) {
      // The loop goes on after a hold is reached, so that holds further down still count this
      // request.
      --f.at;
    } else if (!reached) {
      // Only noted here, since Consume may erase the entry and shift the ones still to be visited.
      // A second hold that is also due stays for the next matching request.
      reached = i;
    }
  }
  if (!reached) return std::nullopt;
  return Consume(*reached);
}

// Removes every fault of the kind whatever its count. StoreNv relies on this to end a zeroed IMEI
// once item 550 has been written.
void FaultSet::Drop(FaultKind kind) {
  std::erase_if(m_faults, [kind](const Fault& f) { return f.kind == kind; });
}

// Goes by item number alone; mode and command play no part. A fault limited to writes is skipped
// by a read without losing a count. If several cover the item, the first in order is used.
std::optional<Fault> FaultSet::TakeNv(uint32_t item, bool write) {
  for (size_t i = 0; i < m_faults.size(); ++i) {
    const Fault& f = m_faults[i];
    if (f.kind != FaultKind::Nv || (f.nvWritesOnly && !write)) continue;
    for (const auto& [first, last] : f.items) {
      if (item >= first && item <= last) return Consume(i);
    }
  }
  return std::nullopt;
}

std::string_view FaultHelp() {
  // A raw string, so line breaks and indentation are printed as they stand. The text is not
  // derived from kKinds or ApplyField and has to be changed along with them.
  return R"(Faults (--fault FAULT, repeatable, or `fault FAULT` on the control channel):
  FAULT is KIND[:FIELD]... ; FIELDs are a mode (diag, dload, stream), a command
  (0xNN or decimal; `any`; in stream mode `block` = a raw data block, `pblock` = the
  raw partition block; `any` and no command leave the raw blocks alone), key=value
  parameters, and a count: once, n=N or always (default always).
    drop[:MODE][:CMD]              no answer
    delay[:MODE][:CMD][:ms=N]      answer after N ms (default 1000, scaled)
    split[:MODE][:CMD][:ms=N]      answer in two writes, N ms apart (default 100)
    crc[:MODE][:CMD]               answer with a wrong CRC
    diagerr[:CMD]:code=N           DIAG error code N (e.g. 0x13, 0x14, 0x42) instead
    nak[:CMD]:reason=N             DLOAD NAK 03 with reason N instead
    streamerr[:CMD]:code=N         streaming error 0D with code N instead
    wrongaddr[:CMD][:delta=N]      acknowledge address + N (default 1)
    status[:CMD]:detail=N[:status=S]  status record 1E S N 00 00: before the answer
                                   when N != 0, instead of it when N == 0
    override                       the partition table always needs the override flag
    tablerefused                   the partition table is refused, with the override flag too
    carrier:NAME                   the second version text names NAME, not NORLA
    notprepaid                     the first version text lacks PREPAID
    zeroimei                       NV item 550 holds fifteen zero digits (until written)
    nv:ITEMS:inactive|readonly|fail  ITEMS like 22,88,1000-1010; answer status 5, 7
                                   (on write) or 4
    nv:ITEMS:inactive|readonly|fail:write[:keep]
                                   the same for writes only (reads of ITEMS pass by);
                                   keep: the refused write stores its data all the same
    nv:ITEMS:corrupt               a read of ITEMS answers its data with the last byte
                                   inverted (a write is answered as usual, but counts)
    renumber[:port=N]              after the switch to download mode, reappear under
                                   another number (N, or the next free one)
    noreturn                       after a reset, stay away until `manual-reset`
    busy                           the subsystem status poll (4B 04 0E 00) answers a
                                   non-zero status, so the modem never reads as idle
    ignore[:MODE][:CMD]            answer a mode-switch command (DIAG 0x3A, DLOAD go
                                   0x05, reset) but stay in the current mode: DIAG keeps
                                   answering after the switch, the boot ROM after the go
    vanish                         after the switch to download mode, stay away until
                                   `plug` (then attach in download mode)
    invalidesn                     the ESN request (0x01) answers 0xFFFFFFFF, as a tablet
                                   without a valid ESN (a refusal: diagerr:0x01:code=0x13)
    noserial[:MODE]                the port is announced without its USB serial number
                                   (at each enumeration the fault counts for)
    hold[:MODE][:CMD][:at=N]       stop taking input before the N-th matching request
                                   (default 1) until `release`; a note says so
    hold:block[:IMAGE][:at=N]      the same inside the N-th raw data block (of IMAGE,
                                   e.g. system.img), after its first bytes
  Examples: drop:diag:0x26:n=3   nak:0x0F:reason=7:once   status:block:detail=5
            ignore:diag:0x3A:once   ignore:dload:0x05:once   drop:stream:0x01:once
            hold:diag:0x27:at=250   hold:block:system.img
)";
}

}  // namespace k4::sim
