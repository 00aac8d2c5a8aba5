// The glue over our interpreter with the dynamic translator in front of it
// (--cpu jit): the run loop enters translated blocks where it can and lets
// the interpreter execute everything else (the first instruction after a
// vectored IRQ, code the translator declines, single steps, stepping runs).
#include <cstdio>
#include <memory>
#include <string>

#include "core/arm_interp.h"
#include "core/cpu_glue.h"
#include "core/jit/translator.h"

namespace ev40 {

namespace {

struct JitOps;
struct JitHost;
struct JitCore;
using Interp = ArmInterp<JitHost>;

struct JitHost {
  CpuGlue<JitOps>* glue = nullptr;
  Bus* bus = nullptr;
  uint32_t load(uint32_t addr, unsigned width, int* cycles) { return bus->load(addr, width, cycles); }
  void store(uint32_t addr, uint32_t value, unsigned width, int* cycles) { bus->store(addr, value, width, cycles); }
  void set_active_region(uint32_t addr);
  void process_events();
  void swi();
  void undefined(uint32_t opcode);
  void cpsr_written();
};

struct JitCore : Interp {
  JitHost the_host;
  uint8_t jit_exit = 0;     // set when a write dropped translated code
  uint64_t jit_insns = 0;   // instructions run in translated blocks
  uint64_t interp_insns = 0;  // instructions the run loop left to the interpreter
  std::unique_ptr<jit::Translator<JitCore>> jit;

  void jit_run_loop() {
    while (cycles < nextEvent) {
      if (auto fn = jit->block_for_state()) {
        jit_exit = 0;
        fn(this);
      } else {
        step();
        ++interp_insns;
      }
    }
    host->process_events();
  }
};

struct JitOps {
  using Core = JitCore;
  static Core* create(CpuGlue<JitOps>* glue) {
    auto* c = new JitCore;
    c->the_host.glue = glue;
    c->the_host.bus = &glue->bus();
    c->host = &c->the_host;
    c->jit = std::make_unique<jit::Translator<JitCore>>(c, glue->bus());
    return c;
  }
  static void destroy(Core* c) { delete c; }
  static void reset(Core* c) {
    c->jit->flush();
    c->reset();
  }
  // After a snapshot load: memory was replaced behind the bus.
  static void loaded(Core* c) { c->jit->flush(); }
  static void run(Core* c) { c->run(); }
  static void run_loop(Core* c) {
    if (c->jit->usable())
      c->jit_run_loop();
    else
      c->run_loop();
  }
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
  static void set_privilege_mode_field(Core* c, uint32_t m) { c->privilegeMode = m; }
  static std::string stats(const Core* c, uint64_t stepped) {
    const jit::Stats& s = c->jit->stats();
    const uint64_t total = c->jit_insns + c->interp_insns + stepped;
    char line[320];
    std::snprintf(line, sizeof line,
                  "jit: %llu instructions executed, %llu (%.1f %%) in translated blocks; %llu blocks translated "
                  "(%llu instructions), %llu dropped by writes, %llu flushes; %.1f ms translating",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(c->jit_insns),
                  total ? 100.0 * static_cast<double>(c->jit_insns) / static_cast<double>(total) : 0.0,
                  static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.instructions),
                  static_cast<unsigned long long>(s.invalidated), static_cast<unsigned long long>(s.flushes),
                  s.translate_seconds * 1e3);
    return line;
  }
};

void JitHost::set_active_region(uint32_t addr) {
  glue->set_active_region(addr);
}
void JitHost::process_events() {
  glue->on_process_events();
}
void JitHost::swi() {
  glue->on_swi();
}
void JitHost::undefined(uint32_t opcode) {
  glue->on_undefined(opcode);
}
void JitHost::cpsr_written() {
  glue->on_cpsr_written();
}

}  // namespace

std::unique_ptr<CpuCore> make_jit_core(Bus& bus, Scheduler& sched) {
  return std::make_unique<CpuGlue<JitOps>>(bus, sched);
}

}  // namespace ev40
