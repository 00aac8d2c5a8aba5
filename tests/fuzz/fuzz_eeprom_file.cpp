// The EEPROM file loader: a file of any content or size is either taken as
// the part's 512 bytes or refused with a one-line reason, leaving the part
// as it was.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/scheduler.h"
#include "devices/at24c04.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ev40::Scheduler sched;
  ev40::At24c04 eeprom(sched);
  const std::string& path = ev40::fuzz::input_file(data, size, "eeprom");
  std::string error;
  if (eeprom.open_file(path, error)) {
    if (size != ev40::At24c04::kSize || !std::equal(data, data + size, eeprom.data().begin())) __builtin_trap();
  } else {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    if (!std::all_of(eeprom.data().begin(), eeprom.data().end(), [](uint8_t b) { return b == 0xFF; })) __builtin_trap();
  }
  return 0;
}
