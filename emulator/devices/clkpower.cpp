/*
 * Derives MCLK and the scheduler's cycle period from the clock registers and tells gated devices
 * when their clocks may have changed. Register writes, reset and loading all go through
 * apply_clock(), while stopped_ records STOP separately from the register bits until wake() or
 * set_stopped() ends it.
 */
#include "devices/clkpower.h"

#include "core/state.h"

namespace ev40 {

ClockPower::ClockPower(Scheduler& sched) : Device("clkpower", kBase, kSize, kRegs), sched_(sched) {
  reset();
}

void ClockPower::on_reset() {
  stopped_ = false;
  // Zero makes apply_clock() see a change, so it sets the period again.
  mclk_ = 0;
  apply_clock();
}

ClockPower::Rate ClockPower::compute_rate(uint32_t pllcon, uint32_t clkslow) {
  if (CLKSLOW_SLOW_BIT.in(clkslow)) {
    uint32_t slow_val = CLKSLOW_SLOW_VAL.get(clkslow);
    return {kFinHz, slow_val == 0 ? 1u : 2u * slow_val};
  }
  uint64_t mdiv = PLLCON_MDIV.get(pllcon), pdiv = PLLCON_PDIV.get(pllcon), sdiv = PLLCON_SDIV.get(pllcon);
  // MDIV 56, PDIV 2 and SDIV 1 give 64 * Fin over 4 << 1 = 8, so 8 * Fin.
  return {(mdiv + 8) * kFinHz, (pdiv + 2) << sdiv};
}

void ClockPower::apply_clock() {
  Rate r = compute_rate(stored(PLLCON), stored(CLKSLOW));
  uint64_t hz = r.num / r.den;
  Picos period = period_of(r);
  if (hz == mclk_ && period == sched_.cycle_period()) return;
  mclk_ = hz;
  sched_.set_cycle_period(period);
}

// Every register may change MCLK or a clock gate.
void ClockPower::on_write(const RegDef& reg, uint32_t old, uint32_t written) {
  apply_clock();
  if (reg.id != CLKCON) return;
  bool gates = ((old ^ stored(CLKCON)) & kGateBits) != 0;
  // STOP wins over IDLE when a write asks for both.
  bool stop = CLKCON_STOP.in(written);
  if (stop && !stopped_) {
    stopped_ = true;
    gates = true;
  }
  if (gates) tell_gates();
  // This comes last, so the new rate and gates are in place before the power-down callback runs.
  if ((CLKCON_IDLE.in(written) || stop) && power_down_) power_down_();
}

void ClockPower::set_stopped(bool stopped) {
  if (stopped == stopped_) return;
  stopped_ = stopped;
  tell_gates();
}

void ClockPower::tell_gates() {
  for (Device* d : gated_) d->gates_changed();
}

void ClockPower::wake() {
  // Both bits are cleared before the devices are told, so they find CLKCON already updated.
  stored(CLKCON) = CLKCON_STOP.put(CLKCON_IDLE.put(stored(CLKCON), 0), 0);
  set_stopped(false);
}

void ClockPower::save_state(StateWriter& w) const {
  w.boolean(stopped_);
}

void ClockPower::load_state(StateReader& r) {
  stopped_ = r.boolean();
  mclk_ = 0;  // MCLK and the cycle period follow from the registers
  apply_clock();
}

}  // namespace ev40
