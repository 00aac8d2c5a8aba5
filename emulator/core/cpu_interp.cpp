// The glue over our own interpreter: the core calls the bus and the glue
// directly (no callbacks through pointers).
#include "core/arm_interp.h"
#include "core/cpu_glue.h"

namespace ev40 {

namespace {

// Binds the ArmInterp template to the CPU glue in both directions. The glue steers the core
// through the static functions of InterpOps, while the core reaches memory and the exception
// handlers through its Host. Each type names the other, so both are declared up front, and the
// Host members that call into the glue are defined only once InterpOps is complete.
struct InterpOps;
struct Host;
using Core = ArmInterp<Host>;

struct Host {
  CpuGlue<InterpOps>* glue = nullptr;
  Bus* bus = nullptr;
  uint32_t load(uint32_t addr, unsigned width, int* cycles) { return bus->load(addr, width, cycles); }
  void store(uint32_t addr, uint32_t value, unsigned width, int* cycles) { bus->store(addr, value, width, cycles); }
  void set_active_region(uint32_t addr);
  void process_events();
  void swi();
  void undefined(uint32_t opcode);
  void cpsr_written();
};

struct InterpCore : Core {
  // Lives inside the core object, so the host pointer set in create() stays valid exactly as long
  // as the core does.
  Host the_host;
};

struct InterpOps {
  using Core = ev40::Core;
  static Core* create(CpuGlue<InterpOps>* glue) {
    auto* c = new InterpCore;
    c->the_host.glue = glue;
    c->the_host.bus = &glue->bus();
    c->host = &c->the_host;
    return c;
  }
  // create() allocated an InterpCore, so the pointer is cast back before the delete; this does not
  // rely on the base having a virtual destructor.
  static void destroy(Core* c) { delete static_cast<InterpCore*>(c); }
  static void reset(Core* c) { c->reset(); }
  static void run(Core* c) { c->run(); }
  static void run_loop(Core* c, uint64_t& count, uint64_t limit) { c->run_counted(count, limit); }
  static void raise_irq(Core* c) { c->raise_irq(); }
  static void raise_swi(Core* c) { c->raise_swi(); }
  static void raise_undefined(Core* c) { c->raise_undefined(); }
  static void set_privilege_mode(Core* c, uint32_t mode) { c->set_privilege_mode(mode); }
  static uint32_t cpsr(const Core* c) { return c->cpsr; }
  static void write_cpsr(Core* c, uint32_t v) { c->cpsr = v; }
  static uint32_t spsr(const Core* c) { return c->spsr; }
  static void write_spsr(Core* c, uint32_t v) { c->spsr = v; }
  static bool thumb(const Core* c) { return c->thumb; }
  static void set_thumb_field(Core* c, bool on) { c->thumb = on; }
  static uint32_t privilege_mode(const Core* c) { return c->privilegeMode; }
  // Assigns the field alone, whereas set_privilege_mode() goes through the core's own function.
  static void set_privilege_mode_field(Core* c, uint32_t m) { c->privilegeMode = m; }
};

void Host::set_active_region(uint32_t addr) {
  glue->set_active_region(addr);
}
void Host::process_events() {
  glue->on_process_events();
}
void Host::swi() {
  glue->on_swi();
}
void Host::undefined(uint32_t opcode) {
  glue->on_undefined(opcode);
}
void Host::cpsr_written() {
  glue->on_cpsr_written();
}

}  // namespace

std::unique_ptr<CpuCore> make_interp_core(Bus& bus, Scheduler& sched) {
  return std::make_unique<CpuGlue<InterpOps>>(bus, sched);
}

}  // namespace ev40
