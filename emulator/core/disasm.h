// ARM and Thumb instructions as text, in the syntax of Debian's capstone
// library: for the execution trace and the lockstep checks' reports.
//
// Capstone is large (its tables are some 77 000 relocations the dynamic
// loader applies at start-up, 3 MB of the process), and most runs never
// disassemble: it is part of the module ev40sim-disasm.so
// (core/module_loader.h), loaded the first time a disassembler is used,
// unless the program links that part itself (the tests, the Python module,
// the benchmark).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ev40 {

// The part over capstone (core/disasm_capstone.cpp).
struct DisasmBackend {
  // A capstone handle for ARM or Thumb code; 0 when capstone does not start.
  size_t (*open)(bool thumb);
  void (*close)(size_t handle);
  // One instruction at `pc` as "mnemonic operands"; false when the bytes do
  // not decode.
  bool (*one)(size_t handle, uint32_t pc, const uint8_t* bytes, size_t n, std::string& text);
};
inline constexpr const char* kDisasmModule = "ev40sim-disasm.so";

class Disassembler {
 public:
  Disassembler() = default;
  ~Disassembler();
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // Whether instructions can be decoded (capstone loaded and started, on
  // the first call); else the reason, one line.
  bool ready(std::string& why);
  // The instruction's "mnemonic operands"; false when it does not decode
  // or there is no disassembler.
  bool text(uint32_t pc, uint32_t word, bool thumb, std::string& out);
  // The word in hex (four digits in Thumb state), followed by " mnemonic
  // operands" when it decodes.
  std::string describe(uint32_t pc, uint32_t word, bool thumb);

 private:
  const DisasmBackend* backend_ = nullptr;
  bool tried_ = false;
  std::string why_;
  size_t arm_ = 0, thumb_ = 0;
};

}  // namespace ev40

extern "C" const ev40::DisasmBackend* ev40_disasm_backend();
