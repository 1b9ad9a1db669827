#include "cli/list_program.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/json_events.h"
#include "cli/options.h"

namespace k4::cli {
namespace {

std::string Shown(const std::string& text) { return text.empty() ? "-" : text; }

std::string JsonPort(const ListedPort& port, bool taken) {
  std::string object = "{\"event\":\"port\",\"taken\":";
  object += taken ? "true" : "false";
  const std::pair<const char*, const std::string*> fields[] = {
      {"port", &port.name},   {"device", &port.devnode}, {"location", &port.location},
      {"serial", &port.serial}, {"usb_id", &port.usbId}, {"mode", &port.mode}};
  for (const auto& [key, value] : fields) {
    object += ",\"" + std::string(key) + "\":" + (value->empty() ? "null" : JsonString(*value));
  }
  if (!taken) object += ",\"reason\":" + JsonString(port.reason);
  return object + "}";
}

// Columns padded to their widest cell, the last one left as it is.
void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size(), ' ');
    }
    out << line << "\n";
  }
}

}  // namespace

int PrintPortListing(const PortListing& listing, bool json, std::ostream& out) {
  const int code = listing.tablets.empty() ? kExitNoDevice : kExitPassed;
  if (json) {
    for (const ListedPort& port : listing.tablets) out << JsonPort(port, true) << "\n";
    for (const ListedPort& port : listing.others) out << JsonPort(port, false) << "\n";
    out.flush();
    return code;
  }
  const std::vector<std::string> header = {"PORT", "DEVICE", "LOCATION", "SERIAL", "USB ID", "MODE"};
  if (listing.tablets.empty()) {
    out << "No tablet port found.\n";
  } else {
    out << "Tablet ports:\n";
    std::vector<std::vector<std::string>> rows = {header};
    for (const ListedPort& p : listing.tablets) {
      rows.push_back({Shown(p.name), p.devnode, Shown(p.location), Shown(p.serial), Shown(p.usbId),
                      Shown(p.mode)});
    }
    PrintTable(rows, out);
  }
  if (!listing.others.empty()) {
    out << "Other serial ports, not taken:\n";
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "DEVICE", "LOCATION", "SERIAL", "USB ID", "NOT TAKEN BECAUSE"}};
    for (const ListedPort& p : listing.others) {
      rows.push_back({Shown(p.name), p.devnode, Shown(p.location), Shown(p.serial), Shown(p.usbId),
                      p.reason});
    }
    PrintTable(rows, out);
  }
  out.flush();
  return code;
}

int RunList(bool json) {
  PortListing listing;
  if (!ListPorts(listing)) std::fputs("k4-upgrade-cli: the serial ports cannot be listed\n", stderr);
  return PrintPortListing(listing, json, std::cout);
}

}  // namespace k4::cli
