// k4-upgrade-cli --list: which tablet ports the tool would take, and why every other serial
// port is not taken. A bench lead learns from it which socket is which USB location.
#pragma once

#include <ostream>

#include "ports/port_listing.h"

namespace k4::cli {

// Prints the listing as a table, or with `json` one object per port. Returns the exit
// code: 0 with at least one tablet port, kExitNoDevice with none.
int PrintPortListing(const PortListing& listing, bool json, std::ostream& out);

// Lists the machine's ports. Opens and sends nothing; takes no lock.
int RunList(bool json);

}  // namespace k4::cli
