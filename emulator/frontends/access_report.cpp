#include "frontends/access_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ev40 {

namespace {

std::string where(const Bus& bus, uint32_t addr) {
  Device* d = bus.device_at(addr);
  if (!d) return "-";
  char b[96];
  std::snprintf(b, sizeof b, "%s+0x%03x", d->name().c_str(), addr - d->base());
  return b;
}

}  // namespace

std::string format_access_report(const Bus& bus) {
  const auto& all = bus.unknown_accesses();
  std::string out = "# ev40sim access report: addresses accessed that no model implements\n";
  out += "# address   where                 access  count       first pc\n";
  char line[160];
  for (const auto& [addr, a] : all) {
    std::snprintf(line, sizeof line, "0x%08x  %-20s  %-6s  %-10llu  0x%08x\n", addr, where(bus, addr).c_str(),
                  a.write ? "write" : "read", static_cast<unsigned long long>(a.count), a.first_pc);
    out += line;
  }
  std::snprintf(line, sizeof line, "# %zu address%s\n", all.size(), all.size() == 1 ? "" : "es");
  out += line;
  return out;
}

std::string describe_unknown_access(const Bus& bus, const UnknownAccess& a) {
  Device* d = bus.device_at(a.addr);
  std::string in = d ? "in " + d->name() + ", not implemented" : "no device";
  char b[192];
  std::snprintf(b, sizeof b, "%s of unimplemented address 0x%08x (%s) at pc 0x%08x", a.write ? "write" : "read", a.addr,
                in.c_str(), a.first_pc);
  return b;
}

bool write_access_report(const Bus& bus, const std::string& path, std::string& error) {
  std::string text = format_access_report(bus);
  if (path == "-") {
    std::fputs(text.c_str(), stdout);
    return true;
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    error = "cannot write the access report " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) error = "cannot write the access report " + path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace ev40
