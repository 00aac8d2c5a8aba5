// The image loader: any file is either refused with a one-line reason, with
// nothing written to the board, or loaded (ROM, and SDRAM when an ELF is
// started from RAM). The first byte chooses the boot mode; the rest is the
// file.
#include <cstdint>
#include <string>

#include "board/board.h"
#include "board/loader.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static ev40::Board board;
  const ev40::BootMode mode = data[0] & 1 ? ev40::BootMode::Ram : ev40::BootMode::Rom;
  const std::string& path = ev40::fuzz::input_file(data + 1, size - 1, "image");
  std::string error;
  if (!ev40::load_and_boot(board, path, mode, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
