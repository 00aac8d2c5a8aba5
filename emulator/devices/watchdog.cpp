#include "devices/watchdog.h"

#include "core/state.h"

namespace ev40 {

Watchdog::Watchdog(Scheduler& sched, const ClockTree& clock, IrqSink& irq, std::function<void()> reset_board)
    : Device("watchdog", kBase, kSize, kRegs),
      sched_(sched),
      clock_(clock),
      irq_(irq),
      reset_board_(std::move(reset_board)),
      counter_(sched, [this](Picos when) { expire(when); }) {
  clock.notify_gates(this);  // STOP holds the count
  reset();
}

void Watchdog::on_reset() {
  anchor(row(WTCNT).reset, sched_.now());
}

Picos Watchdog::tick_period() const {
  uint32_t wtcon = stored(WTCON);
  uint64_t prescaler = WTCON_PRESCALER.get(wtcon);
  uint64_t division = 16u << WTCON_CLKSEL.get(wtcon);
  uint64_t cycles = (prescaler + 1) * division;
  uint64_t hz = clock_.mclk_hz();
  if (hz == 0 || !clock_.mclk_running()) return kNever;
  return (cycles * kPsPerSecond + hz / 2) / hz;
}

uint32_t Watchdog::count() const {
  // The counter runs under the setting it was anchored with.
  if (!counter_.clocked()) return counter_.start_count();
  uint64_t elapsed = counter_.ticks_done(sched_.now());
  uint32_t start = counter_.start_count();
  uint64_t first = start == 0 ? 1 : start;
  if (elapsed < first) return static_cast<uint32_t>(start - elapsed);
  // Past an expiry whose event has not run yet: count on from WTDAT.
  uint32_t wtdat = stored(WTDAT);
  uint64_t period = wtdat == 0 ? 1 : wtdat;
  uint64_t after = (elapsed - first) % period;
  return static_cast<uint32_t>(wtdat - after) & 0xFFFF;
}

void Watchdog::anchor(uint32_t count, Picos at) {
  count &= 0xFFFF;
  Picos tick = tick_period();
  if (!running() || tick == kNever) {
    counter_.hold(count);
    return;
  }
  counter_.start(count, at, DownCounter::Tick{tick, 1}, count == 0 ? 1 : count);
}

void Watchdog::expire(Picos when) {
  // Reload at the moment of expiry, so the next period does not drift.
  anchor(stored(WTDAT), when);
  uint32_t wtcon = stored(WTCON);
  if (WTCON_INTEN.in(wtcon)) irq_.raise(irq::kWdt);
  if (WTCON_RSTEN.in(wtcon) && reset_board_) reset_board_();  // may reset this model
}

uint32_t Watchdog::value(const RegDef& reg) const {
  return reg.id == WTCNT ? count() : stored(reg);
}

void Watchdog::on_write(const RegDef& reg, uint32_t old, uint32_t written) {
  switch (reg.id) {
    case WTCON: {
      // Fold the count under the old setting, then count on under the new.
      (void)old;
      anchor(count(), sched_.now());
      break;
    }
    case WTCNT:
      anchor(written, sched_.now());
      break;
    default:
      break;  // WTDAT is used by the next reload
  }
}

// STOP mode stops MCLK: the count holds, and goes on from where it stood.
void Watchdog::gates_changed() {
  if (running()) anchor(count(), sched_.now());
}

uint64_t Watchdog::stable_until(const RegDef& reg) const {
  if (reg.id != WTCNT) return kNever;
  return counter_.next_tick(sched_.now());
}

void Watchdog::save_state(StateWriter& w) const {
  counter_.save(w);
}

void Watchdog::load_state(StateReader& r) {
  counter_.load(r);
}

}  // namespace ev40
