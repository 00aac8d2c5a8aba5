/*
 * Builds one XML string in the CMSIS-SVD layout from the devices on a bus: a fixed header, then
 * for each device its address window, its registers and the bit fields that apply to each of them.
 * Names taken from the models go through identifier() and descriptions through xml_escaped(), so
 * neither can break the markup. write_svd() hands the finished string to the file writer in one
 * piece.
 */
#include "frontends/svd.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "core/bus.h"
#include "core/device.h"
#include "core/output_file.h"
#include "frontends/version.h"

namespace ev40 {

namespace {

std::string xml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// SVD names are C identifiers: "pwm-timers" becomes PWM_TIMERS.
std::string identifier(const std::string& s) {
  std::string out;
  for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  // An empty name or one that starts with a digit gets a leading underscore, as C identifiers
  // need: "7seg" becomes _7SEG.
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "_" + out;
  return out;
}

// Fixed width, so 0x20 gives 0x00000020; those ten characters and the terminator fit the 16-byte
// buffer.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

const char* access_name(Access a) {
  switch (a) {
    case Access::RO:
      return "read-only";
    case Access::WO:
      return "write-only";
    default:
      return "read-write";
  }
}

}  // namespace

std::string svd_text(const Bus& bus) {
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n";
  x += "  <name>S3CEV40</name>\n";
  x += "  <version>" + xml_escaped(version_line()) + "</version>\n";
  x += "  <description>The S3C44B0X's registers and those of the S3CEV40 board's devices, as ev40sim models "
       "them</description>\n";
  x += "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n";
  x += "  <access>read-write</access>\n  <resetValue>0x00000000</resetValue>\n  <resetMask>0xFFFFFFFF</resetMask>\n";
  x += "  <peripherals>\n";
  std::set<std::string> names;
  for (const Device* d : bus.devices()) {
    std::string name = identifier(d->name());
    // Devices whose names give the same identifier are told apart by a suffix: the first keeps the
    // plain name, the next gets _2, then _3. Each candidate is checked against all names taken so
    // far, so a suffixed name cannot clash with an earlier device that already has it.
    for (unsigned n = 2; names.count(name); ++n) name = identifier(d->name()) + "_" + std::to_string(n);
    names.insert(name);
    x += "    <peripheral>\n      <name>" + name + "</name>\n";
    x += "      <description>" + xml_escaped(d->name()) + "</description>\n";
    x += "      <baseAddress>" + hex(d->base()) + "</baseAddress>\n";
    x += "      <addressBlock>\n        <offset>0x0</offset>\n        <size>" + hex(d->size()) +
         "</size>\n        <usage>registers</usage>\n      </addressBlock>\n";
    x += "      <registers>\n";
    for (const RegDef& r : d->registers()) {
      x += "        <register>\n          <name>" + identifier(r.name) + "</name>\n";
      x += "          <addressOffset>" + hex(r.offset) + "</addressOffset>\n";
      // The table gives widths in bytes and SVD wants bits: a width of 2 is written as 16.
      x += "          <size>" + std::to_string(8 * r.width) + "</size>\n";
      x += std::string("          <access>") + access_name(r.access) + "</access>\n";
      x += "          <resetValue>" + hex(r.reset) + "</resetValue>\n";
      // One set bit in the mask is enough to mark the whole register, as this element is written
      // per register and not per field.
      if (r.w1c_bits) x += "          <modifiedWriteValues>oneToClear</modifiedWriteValues>\n";
      if (r.read_effects) x += "          <readAction>modify</readAction>\n";
      // Collected apart from x so that the enclosing element is left out when no field applies to
      // this register.
      std::string fields;
      for (const FieldDef& f : d->fields()) {
        if (!field_applies(f.reg, r.name)) continue;
        fields += "            <field>\n              <name>" + identifier(f.name) + "</name>\n";
        fields += "              <bitOffset>" + std::to_string(f.field.lo) + "</bitOffset>\n";
        fields += "              <bitWidth>" + std::to_string(f.field.bits) + "</bitWidth>\n            </field>\n";
      }
      if (!fields.empty()) x += "          <fields>\n" + fields + "          </fields>\n";
      x += "        </register>\n";
    }
    x += "      </registers>\n    </peripheral>\n";
  }
  x += "  </peripherals>\n</device>\n";
  return x;
}

bool write_svd(const Bus& bus, const std::string& path, std::string& error) {
  std::string text = svd_text(bus);
  return write_whole_file(path, "the register description", text.data(), text.size(), error);
}

}  // namespace ev40
