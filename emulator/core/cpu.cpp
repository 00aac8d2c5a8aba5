#include "core/cpu.h"

#include <array>
#include <cstring>

#include "core/code_patches.h"
#include "core/module_loader.h"

// Defined where a program links mGBA's back ends (the module defines it too,
// and is looked up by name).
extern "C" __attribute__((weak)) const ev40::MgbaBackend* ev40_mgba_backend();

namespace ev40 {

extern const std::array<uint32_t, 256> g_no_memory;
const std::array<uint32_t, 256> g_no_memory = [] {
  std::array<uint32_t, 256> a{};
  a.fill(kUndefinedWord);
  return a;
}();

namespace {

#ifdef EV40_WITH_JIT
constexpr CpuKind kDefaultKind = CpuKind::Jit;
#else
constexpr CpuKind kDefaultKind = CpuKind::Interp;
#endif
// Constant-initialised: other files' initialisers may set it (the tests'
// harness reads EV40_CPU before main).
CpuKind g_default_kind = kDefaultKind;

// mGBA's back ends: linked into this program, else loaded from the module
// (once: a failure is remembered with its reason).
const MgbaBackend* mgba_backend(std::string& why) {
#ifdef EV40_WITH_MGBA
  static std::string failed;
  static const MgbaBackend* backend = [] {
    if (ev40_mgba_backend) return ev40_mgba_backend();
    using Entry = const MgbaBackend* (*)();
    auto entry = reinterpret_cast<Entry>(module_entry(kMgbaModule, "ev40_mgba_backend", failed));
    return entry ? entry() : nullptr;
  }();
  if (!backend) why = "mGBA's core: " + failed;
  return backend;
#else
  why = "built without mGBA's core";
  return nullptr;
#endif
}

}  // namespace

CpuKind cpu_kind_default() {
  return kDefaultKind;
}

bool cpu_kind_ready(CpuKind kind, std::string& why) {
  if (!cpu_kind_available(kind)) {
    why =
        kind == CpuKind::Mgba || kind == CpuKind::Check ? "built without mGBA's core" : "built without the translator";
    return false;
  }
  if (kind == CpuKind::Mgba || kind == CpuKind::Check) return mgba_backend(why) != nullptr;
  return true;
}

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
  // A core that cannot be had is our interpreter (the command line and the
  // bindings refuse it before a board is built).
  std::string why;
  if (!cpu_kind_ready(kind_, why)) kind_ = CpuKind::Interp;
  switch (kind_) {
    case CpuKind::Mgba:
      core_ = mgba_backend(why)->make_mgba(bus, sched);
      break;
    case CpuKind::Check:
      core_ = mgba_backend(why)->make_check(bus, sched);
      break;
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
