#include "devices/clkpower.h"

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {
constexpr uint32_t kPllconMask = 0x000FF3F3;  // MDIV, PDIV, SDIV
constexpr uint32_t kClkconMask = 0x00007FFF;
constexpr uint32_t kClkslowMask = 0x0000003F;
constexpr uint32_t kLocktimeMask = 0x00000FFF;
}  // namespace

ClockPower::ClockPower(Scheduler& sched) : Device("clkpower", kBase, kSize), sched_(sched) {
  reset();
}

void ClockPower::reset() {
  pllcon_ = 0x38080;
  clkcon_ = 0x7FF8;
  clkslow_ = 9;
  locktime_ = 0xFFF;
  mclk_ = 0;
  apply_clock();
}

ClockPower::Rate ClockPower::compute_rate(uint32_t pllcon, uint32_t clkslow) {
  if (clkslow & 0x10) {
    uint32_t slow_val = clkslow & 0xF;
    return {kFinHz, slow_val == 0 ? 1u : 2u * slow_val};
  }
  uint64_t mdiv = (pllcon >> 12) & 0xFF, pdiv = (pllcon >> 4) & 0x3F, sdiv = pllcon & 3;
  return {(mdiv + 8) * kFinHz, (pdiv + 2) << sdiv};
}

void ClockPower::apply_clock() {
  Rate r = compute_rate(pllcon_, clkslow_);
  uint64_t hz = r.num / r.den;
  Picos period = period_of(r);
  if (hz == mclk_ && period == sched_.cycle_period()) return;
  mclk_ = hz;
  sched_.set_cycle_period(period);
}

uint32_t& ClockPower::field(uint32_t off) {
  switch (off) {
    case 0x00:
      return pllcon_;
    case 0x04:
      return clkcon_;
    case 0x08:
      return clkslow_;
    default:
      return locktime_;
  }
}

uint32_t ClockPower::read(const RegDef& reg, uint32_t offset, unsigned width) {
  return lanes::extract(field(reg.offset), reg, offset, width);
}

void ClockPower::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  uint32_t& f = field(reg.offset);
  uint32_t v = lanes::merge(f, reg, offset, value, width);
  switch (reg.offset) {
    case 0x00:
      f = v & kPllconMask;
      break;
    case 0x04:
      f = v & kClkconMask;
      break;
    case 0x08:
      f = v & kClkslowMask;
      break;
    default:
      f = v & kLocktimeMask;
      break;
  }
  apply_clock();
}

}  // namespace ev40
