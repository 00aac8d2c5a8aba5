// Puts a firmware image on the board.
//
// A raw .bin is a ROM image: it goes to ROM from address 0 and the board
// starts from reset. An ELF goes to ROM by its load addresses (as if
// flashed) and starts from reset; with BootMode::Ram it is also placed in
// SDRAM by its run addresses (.bss zeroed) and started at its entry point in
// supervisor mode, with clocks, memory controller and mode stacks as the
// board's resident start-up code leaves them. Anything else is refused with
// a one-line reason.
#pragma once

#include <optional>
#include <string>

#include "core/elf_image.h"

namespace ev40 {

class Board;

enum class BootMode { Rom, Ram };

struct LoadedImage {
  std::optional<ElfImage> elf;  // when the image was an ELF
  uint32_t entry = 0;
};

// Reads and checks the file; nothing is written to the board on failure.
std::optional<LoadedImage> read_image(const std::string& path, std::string& error, std::vector<uint8_t>* raw);

// Loads into ROM (and SDRAM for BootMode::Ram), powers the board on, and
// for BootMode::Ram sets the CPU at the entry point. Returns false with a
// reason on failure.
bool load_and_boot(Board& board, const std::string& path, BootMode mode, std::string& error,
                   LoadedImage* out = nullptr);

// The SDRAM half of BootMode::Ram: what the resident start-up code leaves
// (watchdog, clocks, memory controller, mode stacks), the ELF placed by its
// run addresses (.bss zeroed), the CPU at its entry point. ROM is untouched.
void boot_ram_image(Board& board, const ElfImage& elf);

}  // namespace ev40
