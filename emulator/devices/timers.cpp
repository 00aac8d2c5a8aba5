/*
 * Models the six timers as down-counters driven by scheduler events. A TCON write loads, starts or
 * stops a counter; run_from() gives it a count and a tick length, and its end comes back through
 * end_of_count(), which requests the interrupt and reloads or stops. Clock register writes and
 * gate changes restart the affected counters from their present value. The ran_out flag tells a
 * finished one-shot timer from one that was never started.
 */
#include "devices/timers.h"

#include "core/state.h"

namespace ev40 {

namespace {
constexpr unsigned kTcntb[PwmTimers::kCount] = {PwmTimers::TCNTB0, PwmTimers::TCNTB1, PwmTimers::TCNTB2,
                                                PwmTimers::TCNTB3, PwmTimers::TCNTB4, PwmTimers::TCNTB5};
// Timer 5 has no compare buffer, so this table is one shorter and users must check n < 5 before
// indexing it.
constexpr unsigned kTcmpb[PwmTimers::kCount - 1] = {PwmTimers::TCMPB0, PwmTimers::TCMPB1, PwmTimers::TCMPB2,
                                                    PwmTimers::TCMPB3, PwmTimers::TCMPB4};
}  // namespace

PwmTimers::PwmTimers(Scheduler& sched, const ClockTree& clock, IrqSink& irq)
    : Device("pwm-timers", kBase, kSize, kRegs),
      clock_(clock),
      irq_(irq),
      sched_(sched),
      counters_{{DownCounter(sched, [this](Picos w) { end_of_count(0, w); }),
                 DownCounter(sched, [this](Picos w) { end_of_count(1, w); }),
                 DownCounter(sched, [this](Picos w) { end_of_count(2, w); }),
                 DownCounter(sched, [this](Picos w) { end_of_count(3, w); }),
                 DownCounter(sched, [this](Picos w) { end_of_count(4, w); }),
                 DownCounter(sched, [this](Picos w) { end_of_count(5, w); })}} {
  gate_by(clock, kClkconBit, "PWM timers");
}

void PwmTimers::on_reset() {
  for (unsigned n = 0; n < kCount; ++n) {
    counters_[n].hold(0);
    timers_[n] = Timer{};
  }
}

// Returns the MCLK cycles in one tick of timer n, or 0 when the timer has no modelled clock. The
// old register values can be passed in, which lets clock_changed() compare before and after. With
// prescaler 255 and mux 1 a tick is 256 * 4 = 1024 cycles.
uint64_t PwmTimers::tick_cycles(unsigned n, uint32_t tcfg0, uint32_t tcfg1) {
  uint32_t prescaler = TCFG0_PRESCALER[n / 2].get(tcfg0);
  uint32_t mux = TCFG1_MUX[n].get(tcfg1);
  uint32_t divider;
  if (mux < 4) {
    divider = 2u << mux;
  } else if (mux == 4 || n < 4) {
    // Timers 0 to 3 take every mux value from 4 up as 1/32; timers 4 and 5 only the value 4.
    divider = 32;
  } else {
    return 0;  // external clock input of timer 4 or 5: not modelled
  }
  return static_cast<uint64_t>(prescaler + 1) * divider;
}

uint32_t PwmTimers::counter(unsigned n) const {
  return counters_.at(n).value(sched_.now());
}

// Each start, reload and reconfiguration passes here, so the tick always reflects the registers,
// MCLK and gate of this moment.
void PwmTimers::run_from(unsigned n, uint32_t count, Picos from) {
  Timer& t = timers_[n];
  t.ran_out = false;
  t.mclk = clock_.mclk_hz();
  uint64_t cycles = tick_cycles(n, stored(TCFG0), stored(TCFG1));
  // The tick length is kept as a fraction, picoseconds times cycles over MCLK, so no rounding is
  // needed here.
  DownCounter::Tick tick{cycles * kPsPerSecond, t.mclk};
  if (cycles == 0 || t.mclk == 0 || !clock_on()) tick = {};  // no clock: the counter stands still
  // A count of N ends one tick after it reached 0.
  counters_[n].start(count, from, tick, uint64_t{count} + 1);
}

void PwmTimers::end_of_count(unsigned n, Picos when) {
  Timer& t = timers_[n];
  request_interrupt(n);
  if (TCON_RELOAD(n).in(stored(TCON))) {
    if (n < 5) t.tcmp = stored(kTcmpb[n]);
    // Counting on from the nominal end, not from now(), keeps a periodic timer from drifting when
    // the event runs late.
    run_from(n, stored(kTcntb[n]), when);
  } else {
    counters_[n].hold(0);
    t.ran_out = true;
  }
}

// The block's only interrupt decision: an ended count requests its source
// unless the timer is the one TCFG1 hands to DMA.
void PwmTimers::request_interrupt(unsigned n) {
  // The field holds the timer number plus one, so 0 matches no timer.
  if (TCFG1_DMA.get(stored(TCFG1)) == n + 1) return;
  // Source numbers run downwards: timer 2 raises kTimer0 - 2.
  irq_.raise(irq::kTimer0 - n);
}

void PwmTimers::clock_changed(uint32_t old_tcfg0, uint32_t old_tcfg1) {
  for (unsigned n = 0; n < kCount; ++n) {
    DownCounter& c = counters_[n];
    if (!c.counting()) continue;
    uint64_t before = tick_cycles(n, old_tcfg0, old_tcfg1);
    // A timer whose tick is unchanged keeps its phase: rewriting the prescaler of timers 0/1 does
    // not disturb timers 2 to 5, unless MCLK has changed since they were started.
    if (tick_cycles(n, stored(TCFG0), stored(TCFG1)) == before && timers_[n].mclk == clock_.mclk_hz()) continue;
    run_from(n, c.value(sched_.now()), sched_.now());
  }
}

// The block's clock went off or came back: a counting timer holds its
// count, and counts on from it (a fresh tick) when the clock returns.
void PwmTimers::gates_changed() {
  uint32_t tcon = stored(TCON);
  for (unsigned n = 0; n < kCount; ++n) {
    // Only timers that TCON has running are touched; stopped, updating or run-out ones keep their
    // held count.
    if (!TCON_START(n).in(tcon) || TCON_UPDATE(n).in(tcon) || timers_[n].ran_out) continue;
    bool ticking = counters_[n].clocked();
    if (ticking == clock_on()) continue;
    run_from(n, counters_[n].value(sched_.now()), sched_.now());
  }
}

void PwmTimers::tcon_changed(uint32_t old) {
  uint32_t tcon = stored(TCON);
  for (unsigned n = 0; n < kCount; ++n) {
    Timer& t = timers_[n];
    DownCounter& c = counters_[n];
    // Manual update is tested first, so it wins over a start bit set in the same write.
    if (TCON_UPDATE(n).in(tcon)) {
      // Manual update: load the buffers; the counter holds until the bit is cleared.
      c.hold(stored(kTcntb[n]));
      if (n < 5) t.tcmp = stored(kTcmpb[n]);
      t.ran_out = false;
    } else if (TCON_START(n).in(tcon)) {
      bool was_on = TCON_START(n).in(old) && !TCON_UPDATE(n).in(old);
      // A one-shot timer that ran out stays at 0 while TCON is rewritten with its start bit still
      // 1. Clearing the bit resets ran_out below, so the next start counts again.
      if (!c.counting() && !(t.ran_out && was_on)) run_from(n, c.value(sched_.now()), sched_.now());
    } else {
      // Stopping freezes the count where it is, and a later start without an update goes on from
      // there.
      c.hold(c.value(sched_.now()));
      t.ran_out = false;
    }
  }
}

uint32_t PwmTimers::value(const RegDef& reg) const {
  switch (reg.id) {
    case TCNTO0:
    case TCNTO1:
    case TCNTO2:
    case TCNTO3:
    case TCNTO4:
    case TCNTO5:
      return counter(reg.unit);
    default:
      return stored(reg);
  }
}

void PwmTimers::on_write(const RegDef& reg, uint32_t old, uint32_t /*written*/) {
  switch (reg.id) {
    case TCFG0:
      clock_changed(old, stored(TCFG1));
      break;
    case TCFG1:
      clock_changed(stored(TCFG0), old);
      break;
    case TCON:
      tcon_changed(old);
      break;
    default:
      break;  // the buffers take effect at the next load
  }
}

uint64_t PwmTimers::stable_until(const RegDef& reg) const {
  switch (reg.id) {
    case TCNTO0:
    case TCNTO1:
    case TCNTO2:
    case TCNTO3:
    case TCNTO4:
    case TCNTO5:
      return counters_[reg.unit].stable_until(sched_.now());
    default:
      return kNever;  // every other register changes only when written
  }
}

// The order of the fields must match load_state(), which reads them back one by one without tags.
void PwmTimers::save_state(StateWriter& w) const {
  for (unsigned n = 0; n < kCount; ++n) {
    w.u32(timers_[n].tcmp);
    w.u64(timers_[n].mclk);
    w.boolean(timers_[n].ran_out);
    counters_[n].save(w);
  }
}

void PwmTimers::load_state(StateReader& r) {
  for (unsigned n = 0; n < kCount; ++n) {
    timers_[n].tcmp = r.u32();
    timers_[n].mclk = r.u64();
    timers_[n].ran_out = r.boolean();
    counters_[n].load(r);
  }
}

}  // namespace ev40
