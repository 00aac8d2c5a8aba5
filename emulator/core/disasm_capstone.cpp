// The disassembler's part over capstone (core/disasm.h), linked or loaded
// as a module.
#include <capstone/capstone.h>

#include "core/disasm.h"

namespace {

size_t open(bool thumb) {
  csh h = 0;
  return cs_open(CS_ARCH_ARM, thumb ? CS_MODE_THUMB : CS_MODE_ARM, &h) == CS_ERR_OK ? h : 0;
}

void close(size_t handle) {
  csh h = handle;
  cs_close(&h);
}

bool one(size_t handle, uint32_t pc, const uint8_t* bytes, size_t n, std::string& text) {
  cs_insn* insn = nullptr;
  size_t count = cs_disasm(handle, bytes, n, pc, 1, &insn);
  if (count == 1) text = std::string(insn->mnemonic) + " " + insn->op_str;
  if (insn) cs_free(insn, count);
  return count == 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const ev40::DisasmBackend* ev40_disasm_backend() {
  static constexpr ev40::DisasmBackend backend{open, close, one};
  return &backend;
}
