// A firmware ELF read with libelf: its loadable segments (load and run
// addresses), its entry point and its symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ev40 {

// Largest image file read (an ELF carries symbols and debug information
// besides what is loaded, which is at most ROM, SDRAM and SRAM).
inline constexpr size_t kMaxImageFile = size_t{64} << 20;

struct ElfSegment {
  uint32_t vaddr;  // run address
  uint32_t paddr;  // load address (where it is stored in ROM)
  uint32_t memsz;
  std::vector<uint8_t> data;  // filesz bytes; the rest up to memsz is zero
};

struct ElfSymbol {
  uint32_t addr;
  uint32_t size;
  bool is_function;
};

class ElfImage {
 public:
  // Reads an ARM 32-bit little-endian executable (a regular file of at most
  // kMaxImageFile bytes, read once). On failure returns nullopt and sets
  // `error` to a one-line reason.
  static std::optional<ElfImage> load(const std::string& path, std::string& error);
  // The same from the file's bytes; `name` is used in the reasons. The
  // loadable segments may add up to at most `max_loaded` bytes (what the
  // memories they can go to hold), which bounds the work of any file.
  static std::optional<ElfImage> parse(std::vector<uint8_t> file, const std::string& name, std::string& error,
                                       uint64_t max_loaded = kMaxLoaded);
  static constexpr uint64_t kMaxLoaded = (2u << 20) + (8u << 20) + (8u << 10);  // ROM + SDRAM + SRAM
  // True when the file starts with the ELF magic.
  static bool looks_like_elf(const std::vector<uint8_t>& head);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  std::optional<ElfSymbol> symbol(const std::string& name) const;
  const std::map<std::string, ElfSymbol>& symbols() const { return symbols_; }
  // Bytes at a run address taken from the file's segments (for constant
  // tables such as the font), or empty if not all inside one segment.
  std::vector<uint8_t> bytes_at(uint32_t vaddr, uint32_t n) const;

 private:
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::map<std::string, ElfSymbol> symbols_;
};

}  // namespace ev40
