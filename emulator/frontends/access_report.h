// The access report: every address the firmware touched that no model
// implements (a register missing from a model's table, or nothing at all),
// with the PC of the first access, the number of accesses and whether the
// first one was a read or a write. Empty for firmware that keeps to the
// modelled registers.
#pragma once

#include <string>

#include "core/bus.h"

namespace ev40 {

// The report as text: a comment header, one line per address in address
// order, and a closing count.
//   # address   where            access  count  first pc
//   0x01d40000  -                read    3      0x0c100234
//   0x01d3000c  watchdog+0x00c   write   1      0x0c1000f0
std::string format_access_report(const Bus& bus);

// One line for an error message: "read of unimplemented address
// 0x01d40000 (no device) at pc 0x0c100234".
std::string describe_unknown_access(const Bus& bus, const UnknownAccess& a);

// Writes the report to `path` ("-" = standard output). False with a
// one-line reason when the file cannot be written.
bool write_access_report(const Bus& bus, const std::string& path, std::string& error);

}  // namespace ev40
