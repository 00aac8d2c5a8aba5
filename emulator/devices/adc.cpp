/*
 * Models each conversion as one scheduled event. A write to ADCCON or a read of ADCDAT can reach
 * start(), which fixes the channel and end time; finish() then stores the code, sets FLAG and
 * raises the interrupt. A nonzero done_ marks a conversion as pending, and done_at_ tells
 * stable_until() when the registers will change.
 */
#include "devices/adc.h"

#include "core/state.h"

#include <algorithm>

namespace ev40 {

Adc::Adc(Scheduler& sched, const ClockTree& clock, IrqSink& irq)
    : Device("ADC", kBase, kSize, kRegs), sched_(sched), clock_(clock), irq_(irq) {
  gate_by(clock, kClkconBit, "ADC");
  reset();
}

void Adc::on_reset() {
  sched_.cancel(done_);
  channel_ = 0;
}

void Adc::set_input(unsigned ch, int64_t microvolts) {
  inputs_[ch % kChannels] = microvolts;
}

uint32_t Adc::code_for(int64_t microvolts) {
  if (microvolts <= 0) return 0;
  if (microvolts >= kReferenceMicrovolts) return 1023;
  // Adding half the reference rounds to nearest: 1.25 V works out at 511.5 and gives 512.
  return static_cast<uint32_t>((microvolts * 1023 + kReferenceMicrovolts / 2) / kReferenceMicrovolts);
}

Picos Adc::conversion_time() const {
  uint64_t hz = clock_.mclk_hz();
  if (hz == 0) return kNever;
  // PRESCALER 20 gives 16 * 2 * 21 = 672 MCLK cycles, 10.5 us at 64 MHz.
  uint64_t cycles = 16u * 2u * (ADCPSR_PRESCALER.get(stored(ADCPSR)) + 1u);
  return (cycles * kPsPerSecond + hz / 2) / hz;
}

void Adc::start() {
  uint32_t con = ADCCON_ENABLE_START.put(stored(ADCCON), 0);  // cleared once started
  stored(ADCCON) = con;
  if (ADCCON_SLEEP.in(con) || !clock_.clock_enabled(kClkconBit)) return;
  Picos t = conversion_time();
  if (t == kNever) return;
  sched_.cancel(done_);
  channel_ = ADCCON_MUX.get(con);
  stored(ADCCON) = ADCCON_FLAG.put(con, 0);
  done_at_ = sched_.now() + t;
  done_ = sched_.schedule_at(done_at_, [this](Picos) { finish(); });
}

void Adc::finish() {
  done_ = 0;
  // The channel was fixed at the start, but its voltage is read now, so set_input() during a
  // conversion still affects the result.
  stored(ADCDAT) = code_for(inputs_[channel_]);
  stored(ADCCON) = ADCCON_FLAG.put(stored(ADCCON), 1);
  irq_.raise(irq::kAdc);
}

uint32_t Adc::value(const RegDef& reg) const {
  return stored(reg);
}

void Adc::after_read(const RegDef& reg) {
  if (reg.id == ADCDAT && ADCCON_READ_START.in(stored(ADCCON))) start();
}

void Adc::on_write(const RegDef& reg, uint32_t /*old*/, uint32_t written) {
  if (reg.id == ADCCON && ADCCON_ENABLE_START.in(written)) start();
}

uint64_t Adc::stable_until(const RegDef& reg) const {
  if (reg.id == ADCDAT) return ADCCON_READ_START.in(stored(ADCCON)) ? 0 : (converting() ? done_at_ : kNever);
  if (reg.id == ADCCON) return converting() ? done_at_ : kNever;
  return kNever;
}

void Adc::save_state(StateWriter& w) const {
  for (int64_t v : inputs_) w.u64(static_cast<uint64_t>(v));
  w.u64(done_at_);
  w.u32(channel_);
  sched_.save_event(w, done_);
}

void Adc::load_state(StateReader& r) {
  sched_.cancel(done_);
  done_ = 0;
  for (int64_t& v : inputs_) v = static_cast<int64_t>(r.u64());
  done_at_ = r.u64();
  uint32_t ch = r.u32();
  // finish() indexes inputs_ with the channel, so a bad one ends the load before an event is
  // recreated.
  if (!r.expect(ch < kChannels, "an ADC channel out of range")) return;
  channel_ = ch;
  done_ = sched_.load_event(r, [this](Picos) { finish(); });
}

}  // namespace ev40
