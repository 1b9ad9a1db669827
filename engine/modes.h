// The device's modes: the detection that tells them apart and the three moves between
// them (normal -> download -> programmer -> normal). All run on a worker thread with the
// watcher paused (or on the watcher itself, for DetectMode) and return true on success.
#pragma once

#include <cstdint>
#include <string>

namespace k4 {

class CPacket;
class CVeltroUpdateDoc;
class Reporter;
class Tones;

// Which mode answers: version strings (with the carrier check), build identification,
// DLOAD no-op, streaming hello, in that order. Leaves the mode flags, the device state
// and the version data in the document.
bool DetectMode(Reporter& reporter);

// Closes the packet's port when open and opens the port with this number; true when open.
// A port that does not open leaves the packet closed, so the next request fails: the
// answer every caller acts on.
bool ReopenPort(CPacket& packet, int32_t port);
// The session's port after a re-enumeration: the one diagnostic port at the document's
// location, or without a location the one diagnostic port there is; 0 when none.
int32_t FindSessionPort(const CVeltroUpdateDoc& doc);
// The USB serial number of the device behind port m_nPort as the ports show it now; empty
// when it has none or the port is gone.
std::string SessionPortSerial(const CVeltroUpdateDoc& doc);
// Reopens the port on m_nPort (first found again at the document's location, when it has
// one) and sends the raw probe; up to 5 passes.
bool ReopenAndProbe(Reporter& reporter);
// Normal mode to DMSS download mode; m_nPort then holds the (possibly new) port.
// Reports the lost device itself through FinishSession.
bool EnterDownloadMode(Reporter& reporter);
// Starts the uploaded programmer and greets it.
bool StartProgrammer(Reporter& reporter);
// Greets a programmer that runs already: reopen and probe, hello, no-operation. A tablet
// still in its boot ROM (the DLOAD no-operation answers) gets the go again: only after an
// upload of this run.
bool GreetProgrammer(Reporter& reporter);
// How a greeting without a go of its own went.
enum class Greeting { Greeted, InBootRom, Failed };
// GreetProgrammer for a programmer this run did not upload: a tablet that answers the
// DLOAD no-operation instead is in its boot ROM, with whatever its RAM holds, and gets
// no go (InBootRom, download mode set in the document).
Greeting GreetWithoutGo(Reporter& reporter);
// Resets the device and waits for it in normal mode, calling for a manual reset with
// pictures and `tones` when it does not come back by itself.
bool ResetAndWaitForDevice(Reporter& reporter, Tones& tones);

}  // namespace k4
