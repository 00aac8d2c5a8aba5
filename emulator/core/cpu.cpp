#include "core/cpu.h"

#include <array>
#include <cstring>

#include "core/code_patches.h"

namespace ev40 {

extern const std::array<uint32_t, 256> g_no_memory;
const std::array<uint32_t, 256> g_no_memory = [] {
  std::array<uint32_t, 256> a{};
  a.fill(kUndefinedWord);
  return a;
}();

namespace {
#ifdef EV40_WITH_MGBA
CpuKind g_default_kind = CpuKind::Mgba;
#else
CpuKind g_default_kind = CpuKind::Interp;
#endif
}  // namespace

bool cpu_kind_from_name(const char* name, CpuKind& kind) {
  if (std::strcmp(name, "mgba") == 0)
    kind = CpuKind::Mgba;
  else if (std::strcmp(name, "interp") == 0)
    kind = CpuKind::Interp;
  else if (std::strcmp(name, "jit") == 0)
    kind = CpuKind::Jit;
  else if (std::strcmp(name, "check") == 0)
    kind = CpuKind::Check;
  else if (std::strcmp(name, "jit-check") == 0)
    kind = CpuKind::JitCheck;
  else
    return false;
  return true;
}

const char* cpu_kind_name(CpuKind kind) {
  switch (kind) {
    case CpuKind::Mgba:
      return "mgba";
    case CpuKind::Interp:
      return "interp";
    case CpuKind::Jit:
      return "jit";
    case CpuKind::JitCheck:
      return "jit-check";
    default:
      return "check";
  }
}

bool cpu_kind_available(CpuKind kind) {
  switch (kind) {
    case CpuKind::Mgba:
    case CpuKind::Check:
#ifdef EV40_WITH_MGBA
      return true;
#else
      return false;
#endif
    case CpuKind::Jit:
    case CpuKind::JitCheck:
#ifdef EV40_WITH_JIT
      return true;
#else
      return false;
#endif
    default:
      return true;
  }
}

void Cpu::set_default_kind(CpuKind kind) {
  g_default_kind = kind;
}
CpuKind Cpu::default_kind() {
  return g_default_kind;
}

Cpu::Cpu(Bus& bus, Scheduler& sched, CpuKind kind) : kind_(kind) {
  if (!cpu_kind_available(kind_)) kind_ = CpuKind::Interp;
  switch (kind_) {
#ifdef EV40_WITH_MGBA
    case CpuKind::Mgba:
      core_ = make_mgba_core(bus, sched);
      break;
    case CpuKind::Check:
      core_ = make_check_core(bus, sched);
      break;
#endif
#ifdef EV40_WITH_JIT
    case CpuKind::Jit:
      core_ = make_jit_core(bus, sched);
      break;
    case CpuKind::JitCheck:
      core_ = make_jit_check_core(bus, sched);
      break;
#endif
    default:
      core_ = make_interp_core(bus, sched);
      break;
  }
}

Cpu::~Cpu() = default;

}  // namespace ev40
