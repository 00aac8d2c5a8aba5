// The EEPROM file loader: a file of any content or size is either taken as
// the part's 512 bytes or refused with a one-line reason, leaving the
// contents as they were.
#include <algorithm>
#include <cstdint>
#include <string>

#include "board/eeprom_file.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ev40::EepromFile file;
  ev40::EepromFile::Contents contents;
  contents.fill(0xFF);
  const std::string& path = ev40::fuzz::input_file(data, size, "eeprom");
  std::string error;
  if (file.open(path, contents, error)) {
    if (size != ev40::EepromFile::kSize || !std::equal(data, data + size, contents.begin())) __builtin_trap();
  } else {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    if (!std::all_of(contents.begin(), contents.end(), [](uint8_t b) { return b == 0xFF; })) __builtin_trap();
  }
  return 0;
}
