/*
 * Turns the accesses that the Bus recorded as unimplemented into text, either the whole report or
 * one line for an error message. Both look an address up in the same order: first the device whose
 * window holds it, then the table of unmodelled blocks, and failing both they say there is nothing
 * there. The functions read the Bus and keep no state of their own.
 */
#include "frontends/access_report.h"

#include <cstdio>

#include "core/output_file.h"

namespace ev40 {

namespace {

// Blocks of the S3C44B0X that ev40sim does not model, so that an access to
// them is named in the report.
struct Block {
  const char* name;
  uint32_t base, size;
};
constexpr Block kUnmodelled[] = {
    {"SIO", 0x01D14000, 0x14},
    {"IIS", 0x01D18000, 0x14},
};

const Block* unmodelled_block(uint32_t addr) {
  // The subtraction is unsigned, so one compare tests both ends of a block. 0x01D14010 gives 0x10,
  // below 0x14, a hit; 0x01D13FFC wraps to 0xFFFFFFFC, a miss.
  for (const Block& b : kUnmodelled)
    if (addr - b.base < b.size) return &b;
  return nullptr;
}

std::string where(const Bus& bus, uint32_t addr) {
  Device* d = bus.device_at(addr);
  if (!d) {
    const Block* b = unmodelled_block(addr);
    if (!b) return "-";
    char name[96];
    std::snprintf(name, sizeof name, "%s+0x%03x (not modelled)", b->name, addr - b->base);
    return name;
  }
  char b[96];
  std::snprintf(b, sizeof b, "%s+0x%03x", d->name().c_str(), addr - d->base());
  return b;
}

}  // namespace

std::string format_access_report(const Bus& bus) {
  const auto& all = bus.unknown_accesses();
  std::string out = "# ev40sim access report: addresses accessed that no model implements\n";
  out += "# address   where                           access  count       first pc\n";
  // Room for the longest address line: where() gives at most 95 characters, and the other columns,
  // with a 20-digit count, add 55.
  char line[160];
  for (const auto& [addr, a] : all) {
    std::snprintf(line, sizeof line, "0x%08x  %-30s  %-6s  %-10llu  0x%08x\n", addr, where(bus, addr).c_str(),
                  a.write ? "write" : "read", static_cast<unsigned long long>(a.count), a.first_pc);
    out += line;
  }
  std::snprintf(line, sizeof line, "# %zu address%s\n", all.size(), all.size() == 1 ? "" : "es");
  out += line;
  // Misuses come after the address count and are not part of it.
  for (const auto& [what, m] : bus.misuses()) {
    std::snprintf(line, sizeof line, "# %s: %llu time%s, first at pc 0x%08x\n", what.c_str(),
                  static_cast<unsigned long long>(m.count), m.count == 1 ? "" : "s", m.first_pc);
    out += line;
  }
  return out;
}

std::string describe_unknown_access(const Bus& bus, const UnknownAccess& a) {
  Device* d = bus.device_at(a.addr);
  const Block* block = d ? nullptr : unmodelled_block(a.addr);
  std::string in = d       ? "in " + d->name() + ", not implemented"
                   : block ? std::string(block->name) + ", not modelled"
                           : "no device";
  char b[192];
  std::snprintf(b, sizeof b, "%s of unimplemented address 0x%08x (%s) at pc 0x%08x", a.write ? "write" : "read", a.addr,
                in.c_str(), a.first_pc);
  return b;
}

bool write_access_report(const Bus& bus, const std::string& path, std::string& error) {
  std::string text = format_access_report(bus);
  return write_whole_file(path, "the access report", text.data(), text.size(), error);
}

}  // namespace ev40
