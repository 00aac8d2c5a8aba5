#include "devices/timers.h"

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {

constexpr uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08;
constexpr uint32_t kTconMask = 0x07FFFF1Fu;  // fields of timers 0-5 and timer 0's dead zone
constexpr uint32_t kTcfg1Mask = 0x0FFFFFFFu;

// Offsets of TCNTBn, TCMPBn (timers 0-4) and TCNTOn.
constexpr uint32_t kTcntb[6] = {0x0C, 0x18, 0x24, 0x30, 0x3C, 0x48};
constexpr uint32_t kTcmpb[5] = {0x10, 0x1C, 0x28, 0x34, 0x40};
constexpr uint32_t kTcnto[6] = {0x14, 0x20, 0x2C, 0x38, 0x44, 0x4C};

constexpr RegDef kRegs[] = {
    {"TCFG0", 0x00, 0, Access::RW},  {"TCFG1", 0x04, 0, Access::RW},  {"TCON", 0x08, 0, Access::RW},
    {"TCNTB0", 0x0C, 0, Access::RW}, {"TCMPB0", 0x10, 0, Access::RW}, {"TCNTO0", 0x14, 0, Access::RO},
    {"TCNTB1", 0x18, 0, Access::RW}, {"TCMPB1", 0x1C, 0, Access::RW}, {"TCNTO1", 0x20, 0, Access::RO},
    {"TCNTB2", 0x24, 0, Access::RW}, {"TCMPB2", 0x28, 0, Access::RW}, {"TCNTO2", 0x2C, 0, Access::RO},
    {"TCNTB3", 0x30, 0, Access::RW}, {"TCMPB3", 0x34, 0, Access::RW}, {"TCNTO3", 0x38, 0, Access::RO},
    {"TCNTB4", 0x3C, 0, Access::RW}, {"TCMPB4", 0x40, 0, Access::RW}, {"TCNTO4", 0x44, 0, Access::RO},
    {"TCNTB5", 0x48, 0, Access::RW}, {"TCNTO5", 0x4C, 0, Access::RO},
};

// Position of timer n's field in TCON and the bits within it.
constexpr unsigned field_shift(unsigned n) {
  return n == 0 ? 0 : 4 * n + 4;
}
constexpr bool bit_start(unsigned n, uint32_t tcon) {
  return (tcon >> field_shift(n)) & 1u;
}
constexpr bool bit_manual(unsigned n, uint32_t tcon) {
  return (tcon >> field_shift(n)) & 2u;
}
constexpr bool bit_reload(unsigned n, uint32_t tcon) {
  return (tcon >> field_shift(n)) & (n == 5 ? 4u : 8u);  // timer 5 has no inverter bit
}

int index_of(const uint32_t* offsets, unsigned count, uint32_t off) {
  for (unsigned i = 0; i < count; ++i)
    if (offsets[i] == off) return static_cast<int>(i);
  return -1;
}

}  // namespace

PwmTimers::PwmTimers(Scheduler& sched, const ClockTree& clock, IrqSink& irq)
    : Device("pwm-timers", kBase, kSize), sched_(sched), clock_(clock), irq_(irq) {}

PwmTimers::~PwmTimers() {
  for (Timer& t : timers_) sched_.cancel(t.end_event);
}

std::span<const RegDef> PwmTimers::registers() const {
  return kRegs;
}

void PwmTimers::reset() {
  for (Timer& t : timers_) {
    sched_.cancel(t.end_event);
    t = Timer{};
  }
  tcfg0_ = tcfg1_ = tcon_ = 0;
}

uint64_t PwmTimers::tick_cycles(unsigned n) const {
  uint32_t prescaler = (tcfg0_ >> (8 * (n / 2))) & 0xFFu;
  uint32_t mux = (tcfg1_ >> (4 * n)) & 0xFu;
  uint32_t divider;
  if (mux < 4) {
    divider = 2u << mux;
  } else if (mux == 4 || n < 4) {
    divider = 32;
  } else {
    return 0;  // external clock input of timer 4 or 5: not modelled
  }
  return static_cast<uint64_t>(prescaler + 1) * divider;
}

Picos PwmTimers::tick_time(const Timer& t, uint64_t k) const {
  unsigned __int128 ps = static_cast<unsigned __int128>(k) * t.tick_cycles * kPsPerSecond / t.mclk;
  return t.epoch + static_cast<Picos>(ps);
}

uint64_t PwmTimers::ticks_done(const Timer& t, Picos now) const {
  if (now <= t.epoch) return 0;
  unsigned __int128 d = now - t.epoch;
  uint64_t k = static_cast<uint64_t>(d * t.mclk / (static_cast<unsigned __int128>(t.tick_cycles) * kPsPerSecond));
  while (tick_time(t, k + 1) <= now) ++k;  // floor rounding of tick_time
  return k;
}

uint32_t PwmTimers::value_at(const Timer& t, Picos now) const {
  if (!t.counting) return t.held;
  if (t.tick_cycles == 0 || t.mclk == 0) return t.start_count;
  uint64_t k = ticks_done(t, now);
  return k >= t.start_count ? 0 : static_cast<uint32_t>(t.start_count - k);
}

uint32_t PwmTimers::counter(unsigned n) const {
  return value_at(timers_.at(n), sched_.now());
}

void PwmTimers::hold(unsigned n) {
  Timer& t = timers_[n];
  if (!t.counting) return;
  t.held = value_at(t, sched_.now());
  t.counting = false;
  sched_.cancel(t.end_event);
}

void PwmTimers::run_from(unsigned n, uint32_t count, Picos from) {
  Timer& t = timers_[n];
  t.counting = true;
  t.ran_out = false;
  t.start_count = count;
  t.epoch = from;
  t.tick_cycles = tick_cycles(n);
  t.mclk = clock_.mclk_hz();
  schedule_end(n);
}

void PwmTimers::schedule_end(unsigned n) {
  Timer& t = timers_[n];
  sched_.cancel(t.end_event);
  if (t.tick_cycles == 0 || t.mclk == 0) return;  // no clock: the counter stands still
  t.end_event =
      sched_.schedule_at(tick_time(t, uint64_t{t.start_count} + 1), [this, n](Picos when) { end_of_count(n, when); });
}

void PwmTimers::end_of_count(unsigned n, Picos when) {
  Timer& t = timers_[n];
  t.end_event = 0;
  request_interrupt(n);
  if (bit_reload(n, tcon_)) {
    if (n < 5) t.tcmp = t.tcmpb;
    run_from(n, t.tcntb, when);
  } else {
    t.counting = false;
    t.held = 0;
    t.ran_out = true;
  }
}

// The block's only interrupt decision: an ended count requests its source
// unless the timer is the one TCFG1 hands to DMA.
void PwmTimers::request_interrupt(unsigned n) {
  uint32_t dma = (tcfg1_ >> 24) & 0xFu;
  if (dma == n + 1) return;
  irq_.raise(irq::kTimer0 - n);
}

void PwmTimers::clock_changed(uint32_t old_tcfg0, uint32_t old_tcfg1) {
  uint32_t new0 = tcfg0_, new1 = tcfg1_;
  for (unsigned n = 0; n < kCount; ++n) {
    Timer& t = timers_[n];
    if (!t.counting) continue;
    tcfg0_ = old_tcfg0;
    tcfg1_ = old_tcfg1;
    uint64_t before = tick_cycles(n);
    tcfg0_ = new0;
    tcfg1_ = new1;
    if (tick_cycles(n) == before && t.mclk == clock_.mclk_hz()) continue;
    run_from(n, value_at(t, sched_.now()), sched_.now());
  }
}

uint32_t PwmTimers::read(const RegDef& reg, uint32_t offset, unsigned width) {
  uint32_t v = 0;
  int i;
  if (reg.offset == kTcfg0) {
    v = tcfg0_;
  } else if (reg.offset == kTcfg1) {
    v = tcfg1_;
  } else if (reg.offset == kTcon) {
    v = tcon_;
  } else if ((i = index_of(kTcntb, 6, reg.offset)) >= 0) {
    v = timers_[i].tcntb;
  } else if ((i = index_of(kTcmpb, 5, reg.offset)) >= 0) {
    v = timers_[i].tcmpb;
  } else if ((i = index_of(kTcnto, 6, reg.offset)) >= 0) {
    v = value_at(timers_[i], sched_.now());
  }
  return lanes::extract(v, reg, offset, width);
}

void PwmTimers::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  int i;
  if (reg.offset == kTcfg0 || reg.offset == kTcfg1) {
    uint32_t old0 = tcfg0_, old1 = tcfg1_;
    if (reg.offset == kTcfg0) {
      tcfg0_ = lanes::merge(tcfg0_, reg, offset, value, width);
    } else {
      tcfg1_ = lanes::merge(tcfg1_, reg, offset, value, width) & kTcfg1Mask;
    }
    clock_changed(old0, old1);
  } else if (reg.offset == kTcon) {
    uint32_t old = tcon_;
    tcon_ = lanes::merge(tcon_, reg, offset, value, width) & kTconMask;
    for (unsigned n = 0; n < kCount; ++n) {
      Timer& t = timers_[n];
      if (bit_manual(n, tcon_)) {
        // Manual update: load the buffers; the counter holds until the bit is cleared.
        hold(n);
        t.held = t.tcntb;
        if (n < 5) t.tcmp = t.tcmpb;
        t.ran_out = false;
      } else if (bit_start(n, tcon_)) {
        bool was_on = bit_start(n, old) && !bit_manual(n, old);
        if (!t.counting && !(t.ran_out && was_on)) run_from(n, t.held, sched_.now());
      } else {
        hold(n);
        t.ran_out = false;
      }
    }
  } else if ((i = index_of(kTcntb, 6, reg.offset)) >= 0) {
    timers_[i].tcntb = lanes::merge(timers_[i].tcntb, reg, offset, value, width) & 0xFFFFu;
  } else if ((i = index_of(kTcmpb, 5, reg.offset)) >= 0) {
    timers_[i].tcmpb = lanes::merge(timers_[i].tcmpb, reg, offset, value, width) & 0xFFFFu;
  }
  // TCNTOn is read-only: writes are ignored.
}

uint64_t PwmTimers::stable_until(const RegDef& reg) const {
  int i = index_of(kTcnto, 6, reg.offset);
  if (i < 0) return kNever;  // every other register changes only when written
  const Timer& t = timers_[i];
  if (!t.counting || t.tick_cycles == 0 || t.mclk == 0) return kNever;
  Picos now = sched_.now();
  uint64_t k = ticks_done(t, now);
  if (k >= t.start_count) return tick_time(t, uint64_t{t.start_count} + 1);
  return tick_time(t, k + 1);
}

}  // namespace ev40
