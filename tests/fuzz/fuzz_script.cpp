// The script parser: any text either parses into actions that each fit the
// clock (a hold or an expectation ends after it starts, within the longest
// run; a fault may last to the end) or is refused with a "NAME:LINE: reason"
// line.
#include <cstdint>
#include <string>

#include "frontends/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto script = ev40::parse_script(text, "fuzz", error);
  if (!script) {
    if (error.rfind("fuzz:", 0) != 0 || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  ev40::Picos last = 0;
  for (const auto& a : script->actions) {
    if (a.at < last) __builtin_trap();  // time order
    last = a.at;
    if (a.at > ev40::kMaxRunTime) __builtin_trap();
    if (a.hold != ev40::kNever && a.hold > ev40::kMaxRunTime - a.at) __builtin_trap();
    if (a.expect.within > ev40::kMaxRunTime - a.at) __builtin_trap();
  }
  (void)script->end();
  return 0;
}
