#include "board/loader.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "board/board.h"
#include "core/input_file.h"
#include "devices/clkpower.h"
#include "devices/ioports.h"
#include "devices/memctrl.h"
#include "devices/watchdog.h"

namespace ev40 {

namespace {

// The first word of a ROM image is the reset vector: a branch, or a load or
// move into the PC, always executed (condition AL).
bool looks_like_rom(const std::vector<uint8_t>& b) {
  if (b.size() < 8 * 4) return false;
  for (int i = 0; i < 1; ++i) {
    uint32_t w = b[i * 4] | b[i * 4 + 1] << 8 | b[i * 4 + 2] << 16 | static_cast<uint32_t>(b[i * 4 + 3]) << 24;
    bool branch = (w & 0xFF000000u) == 0xEA000000u;
    bool ldr_pc = (w & 0xFFFFF000u) == 0xE59FF000u;
    bool mov_pc = (w & 0xFFFFF000u) == 0xE3A0F000u || (w & 0xFFFFFFF0u) == 0xE1A0F000u;
    if (!branch && !ldr_pc && !mov_pc) return false;
  }
  return true;
}

bool lies_in_ram(uint32_t addr, uint64_t size) {
  uint64_t end = uint64_t{addr} + size;
  bool in_sdram = addr >= kSdramBase && end <= uint64_t{kSdramBase} + kSdramSize;
  bool in_sram = addr >= kSramBase && end <= uint64_t{kSramBase} + kSramSize;
  return in_sdram || in_sram;
}

// The bus address of a model's register, from its table (a name that is not
// there does not compile).
template <class Model>
consteval uint32_t register_address(std::string_view name) {
  for (const RegDef& r : Model::kRegs) {
    if (std::string_view(r.name) == name) return Model::kBase + r.offset;
  }
  throw "no such register";
}

}  // namespace

std::optional<LoadedImage> read_image(const std::string& path, std::string& error, std::vector<uint8_t>* raw) {
  std::vector<uint8_t> bytes;
  if (!read_input_file(path, "image", kMaxImageFile, bytes, error)) return std::nullopt;
  if (bytes.empty()) {
    error = path + " is empty";
    return std::nullopt;
  }
  LoadedImage img;
  if (ElfImage::looks_like_elf(bytes)) {
    auto elf = ElfImage::parse(bytes, path, error);  // the file is read once
    if (!elf) return std::nullopt;
    img.entry = elf->entry();
    img.elf = std::move(elf);
  } else {
    if (bytes.size() > kRomSize) {
      error = path + " is larger than the 2 MB ROM";
      return std::nullopt;
    }
    if (!looks_like_rom(bytes)) {
      error = path + " is not a firmware image (neither an ARM ELF nor a ROM image starting with a reset vector)";
      return std::nullopt;
    }
  }
  if (raw) *raw = std::move(bytes);
  return img;
}

void boot_ram_image(Board& board, const ElfImage& elf) {
  Bus& bus = board.bus();
  // What the resident start-up code leaves: watchdog off, PLL at 64 MHz,
  // all peripheral clocks, the board's memory-controller settings (BWSCON
  // to MRSRB7, in the order of the controller's window).
  const uint32_t memconf[13] = {0x01000000, 0x00000400, 0x00007FFC, 0,    0x00007FFC, 0, 0,
                                0x00018000, 0,          0x0086041B, 0x16, 0x20,       0};
  static_assert(std::size(MemoryController::kRegs) == std::size(memconf));
  bus.write(register_address<Watchdog>("WTCON"), 0, 4);
  bus.write(register_address<ClockPower>("LOCKTIME"), 0xFFF, 4);
  bus.write(register_address<ClockPower>("PLLCON"), 0x38021, 4);
  bus.write(register_address<ClockPower>("CLKSLOW"), 8, 4);
  bus.write(register_address<ClockPower>("CLKCON"), 0x7FF8, 4);
  for (size_t i = 0; i < std::size(memconf); ++i)
    bus.write(MemoryController::kBase + MemoryController::kRegs[i].offset, memconf[i], 4);
  // PCONE: PE1 TxD0, PE2 RxD0 (its console)
  bus.write(register_address<IoPorts>("PCONE"), 0x28, 4);
  // Each segment at its load address too, as a debugger's load puts it:
  // start-up code that copies initialised data from its load address (in
  // SDRAM) to its run address finds it there. The run addresses are
  // written last, so they win where the two overlap.
  for (const ElfSegment& s : elf.segments()) {
    bool stored_elsewhere = s.paddr != s.vaddr && !s.data.empty();
    if (stored_elsewhere && lies_in_ram(s.paddr, s.data.size())) bus.poke_block(s.paddr, s.data.data(), s.data.size());
  }
  for (const ElfSegment& s : elf.segments()) {
    bus.poke_block(s.vaddr, s.data.data(), s.data.size());
    bus.poke_block(s.vaddr + static_cast<uint32_t>(s.data.size()), nullptr, s.memsz - s.data.size());
  }
  Cpu& cpu = board.cpu();
  const struct {
    uint32_t mode, sp;
  } stacks[] = {{0x1B, 0x0C7FF200}, {0x17, 0x0C7FF300}, {0x12, 0x0C7FFF00}, {0x11, 0x0C7FF500}, {0x13, 0x0C7FF100}};
  for (auto s : stacks) {
    cpu.set_cpsr(s.mode | 0xC0);
    cpu.set_reg(13, s.sp);
  }
  cpu.set_cpsr(0x13);  // supervisor, IRQ and FIQ enabled at the core
  cpu.set_pc(elf.entry());
}

bool load_and_boot(Board& board, const std::string& path, BootMode mode, std::string& error, LoadedImage* out) {
  std::vector<uint8_t> raw;
  auto img = read_image(path, error, &raw);
  if (!img) return false;
  if (mode == BootMode::Ram && !img->elf) {
    error = "--boot ram needs an ELF image (a .bin has no run addresses)";
    return false;
  }
  auto in_rom = [](const ElfSegment& s) { return uint64_t{s.paddr} + s.data.size() <= kRomSize; };
  if (mode == BootMode::Rom && img->elf) {
    for (const ElfSegment& s : img->elf->segments()) {
      if (!s.data.empty() && !in_rom(s)) {
        error = path + " has a segment whose load address lies outside the 2 MB ROM (try --boot ram)";
        return false;
      }
    }
  }
  if (mode == BootMode::Ram) {
    for (const ElfSegment& s : img->elf->segments()) {
      uint64_t end = uint64_t{s.vaddr} + s.memsz;
      bool in_sdram = s.vaddr >= kSdramBase && end <= uint64_t{kSdramBase} + kSdramSize;
      bool in_sram = s.vaddr >= kSramBase && end <= uint64_t{kSramBase} + kSramSize;
      if (!in_sdram && !in_sram) {
        error = path + " has a segment that does not run from SDRAM (--boot ram)";
        return false;
      }
    }
  }
  Bus& bus = board.bus();
  // Erased flash: every byte 0xFF (one memset, not a loop over 512 K words).
  std::memset(bus.rom().data(), 0xFF, bus.rom().size() * sizeof bus.rom()[0]);
  if (img->elf) {
    // Flashed by load address; with --boot ram, segments stored elsewhere
    // only go to SDRAM.
    for (const ElfSegment& s : img->elf->segments()) {
      if (!in_rom(s)) continue;
      bus.poke_block(s.paddr, s.data.data(), s.data.size());
    }
  } else {
    bus.poke_block(0, raw.data(), raw.size());
  }
  board.power_on();
  if (mode == BootMode::Ram) boot_ram_image(board, *img->elf);
  if (out) *out = std::move(*img);
  return true;
}

}  // namespace ev40
