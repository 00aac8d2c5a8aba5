#include "core/disasm.h"

#include <cstdio>
#include <cstring>

#include "core/module_loader.h"

// Defined where a program links the part over capstone (the module defines
// it too, and is looked up by name).
extern "C" __attribute__((weak)) const ev40::DisasmBackend* ev40_disasm_backend();

namespace ev40 {

namespace {

// Linked, else loaded (once: a failure is remembered with its reason).
const DisasmBackend* backend(std::string& why) {
  static std::string failed;
  static const DisasmBackend* linked_or_loaded = [] {
    if (ev40_disasm_backend) return ev40_disasm_backend();
    using Entry = const DisasmBackend* (*)();
    auto entry = reinterpret_cast<Entry>(module_entry(kDisasmModule, "ev40_disasm_backend", failed));
    return entry ? entry() : nullptr;
  }();
  if (!linked_or_loaded) why = "the disassembler: " + failed;
  return linked_or_loaded;
}

}  // namespace

Disassembler::~Disassembler() {
  if (!backend_) return;
  if (arm_) backend_->close(arm_);
  if (thumb_) backend_->close(thumb_);
}

bool Disassembler::ready(std::string& why) {
  if (!tried_) {
    tried_ = true;
    backend_ = backend(why_);
    if (backend_) {
      arm_ = backend_->open(false);
      thumb_ = backend_->open(true);
      if (!arm_ || !thumb_) why_ = "the disassembler (capstone) does not start";
    }
  }
  if (backend_ && arm_ && thumb_) return true;
  why = why_;
  return false;
}

bool Disassembler::text(uint32_t pc, uint32_t word, bool thumb, std::string& out) {
  std::string why;
  if (!ready(why)) return false;
  const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  return backend_->one(thumb ? thumb_ : arm_, pc, bytes, thumb ? 2 : 4, out);
}

std::string Disassembler::describe(uint32_t pc, uint32_t word, bool thumb) {
  char buf[16];
  std::snprintf(buf, sizeof buf, thumb ? "%04X" : "%08X", word);
  std::string out = buf, insn;
  if (text(pc, word, thumb, insn)) out += " " + insn;
  return out;
}

}  // namespace ev40
