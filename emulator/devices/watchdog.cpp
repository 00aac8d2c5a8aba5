#include "devices/watchdog.h"

#include "devices/reg_lanes.h"

namespace ev40 {

Watchdog::Watchdog(Scheduler& sched, const ClockTree& clock, IrqSink& irq, std::function<void()> reset_board)
    : Device("watchdog", kBase, kSize), sched_(sched), clock_(clock), irq_(irq), reset_board_(std::move(reset_board)) {
  reset();
}

Watchdog::~Watchdog() {
  sched_.cancel(event_);
}

void Watchdog::reset() {
  sched_.cancel(event_);
  wtcon_ = 0x8021;
  wtdat_ = 0x8000;
  anchor(0x8000);
}

Picos Watchdog::tick_period() const {
  uint64_t prescaler = (wtcon_ >> 8) & 0xFF;
  uint64_t division = 16u << ((wtcon_ >> 3) & 3);
  uint64_t cycles = (prescaler + 1) * division;
  uint64_t hz = clock_.mclk_hz();
  if (hz == 0) return kNever;
  return (cycles * kPsPerSecond + hz / 2) / hz;
}

uint32_t Watchdog::count() const {
  if (!running() || tick_ == kNever) return anchor_count_;
  uint64_t elapsed = (sched_.now() - anchor_time_) / tick_;
  uint64_t first = anchor_count_ == 0 ? 1 : anchor_count_;
  if (elapsed < first) return static_cast<uint32_t>(anchor_count_ - elapsed);
  // Past an expiry whose event has not run yet: count on from WTDAT.
  uint64_t period = wtdat_ == 0 ? 1 : wtdat_;
  uint64_t after = (elapsed - first) % period;
  return static_cast<uint32_t>(wtdat_ - after) & 0xFFFF;
}

void Watchdog::anchor(uint32_t count) {
  anchor_count_ = count & 0xFFFF;
  anchor_time_ = sched_.now();
  tick_ = tick_period();
  schedule_expiry();
}

void Watchdog::schedule_expiry() {
  sched_.cancel(event_);
  if (!running() || tick_ == kNever) return;
  uint64_t ticks = anchor_count_ == 0 ? 1 : anchor_count_;
  event_ = sched_.schedule_at(anchor_time_ + ticks * tick_, [this](Picos when) { expire(when); });
}

void Watchdog::expire(Picos when) {
  event_ = 0;
  // Reload at the moment of expiry, so the next period does not drift.
  anchor_count_ = wtdat_;
  anchor_time_ = when;
  tick_ = tick_period();
  schedule_expiry();
  if (wtcon_ & 0x4) irq_.raise(irq::kWdt);
  if ((wtcon_ & 0x1) && reset_board_) reset_board_();  // may reset this model
}

uint32_t Watchdog::read(const RegDef& reg, uint32_t offset, unsigned width) {
  uint32_t v = 0;
  switch (reg.offset) {
    case 0x00:
      v = wtcon_;
      break;
    case 0x04:
      v = wtdat_;
      break;
    default:
      v = count();
      break;
  }
  return lanes::extract(v, reg, offset, width);
}

void Watchdog::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  switch (reg.offset) {
    case 0x00: {
      uint32_t now_count = count();  // fold the count under the old setting
      wtcon_ = lanes::merge(wtcon_, reg, offset, value, width) & 0xFF3D;
      anchor(now_count);
      break;
    }
    case 0x04:
      wtdat_ = lanes::merge(wtdat_, reg, offset, value, width) & 0xFFFF;
      break;
    default:
      anchor(lanes::merge(count(), reg, offset, value, width));
      break;
  }
}

uint64_t Watchdog::stable_until(const RegDef& reg) const {
  if (reg.offset != 0x08 || !running() || tick_ == kNever) return kNever;
  uint64_t elapsed = (sched_.now() - anchor_time_) / tick_;
  return anchor_time_ + (elapsed + 1) * tick_;
}

}  // namespace ev40
