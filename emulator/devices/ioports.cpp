/*
 * Works out each pin's level from its configured function, the output latch and what devices
 * drive, and turns changes into observer calls and interrupt requests. Register writes, drive(),
 * release() and reset all end in changed(), which recomputes everything and compares it with the
 * state last seen. A call that alters nothing therefore reports nothing, though level triggers are
 * evaluated afresh each time.
 */
#include "devices/ioports.h"

#include "core/state.h"

namespace ev40 {

namespace {

constexpr unsigned kG = 6;

constexpr uint32_t pin_mask(unsigned port) {
  return (1u << IoPorts::kPinCount[port]) - 1;
}

}  // namespace

// The pins change only on writes and inputs: the ports schedule nothing.
IoPorts::IoPorts(IrqSink& irq) : Device("ioports", kBase, kSize, kRegs), irq_(irq) {
  reset();
}

void IoPorts::on_reset() {
  driven_ = {};
  drive_level_ = {};
  // With no pin driven, external_level() reads high everywhere. Starting from high keeps the
  // changed() below from seeing edges that the reset itself made.
  eint_prev_.fill(true);
  // Requests held from before the reset are dropped.
  for (unsigned n = 0; n < 4; ++n)
    if (eint_held_ & (1u << n)) irq_.set_level(irq::kEint0 - n, false);
  eint_held_ = 0;
  if (shared_held_) irq_.set_level(irq::kEint4567, false);
  shared_held_ = false;
  changed();
}

unsigned IoPorts::function_code(unsigned port, unsigned pin) const {
  uint32_t pcon = stored(kPcon[port]);
  if (port <= 1) return (pcon >> pin) & 1;
  // The first five pins take bits 9..0, so PF6 is at 10 + 3 * 1 = 13, bits 15..13.
  if (port == 5 && pin >= 5) return (pcon >> (10 + 3 * (pin - 5))) & 7;
  return (pcon >> (2 * pin)) & 3;
}

IoPorts::Fn IoPorts::function(unsigned port, unsigned pin) const {
  if (port <= 1) return function_code(port, pin) ? Fn::Other : Fn::Output;
  uint32_t code = function_code(port, pin);
  if (code == 0) return Fn::Input;
  if (code == 1) return Fn::Output;
  if (port == kG && code == 3) return Fn::Eint;
  return Fn::Other;
}

bool IoPorts::external_level(unsigned port, unsigned pin) const {
  uint32_t bit = 1u << pin;
  return (driven_[port] & bit) ? (drive_level_[port] & bit) != 0 : true;
}

uint32_t IoPorts::output_mask(unsigned port) const {
  uint32_t m = 0;
  for (unsigned pin = 0; pin < kPinCount[port]; ++pin)
    if (function(port, pin) == Fn::Output) m |= 1u << pin;
  return m;
}

uint32_t IoPorts::pin_levels(unsigned port) const {
  uint32_t out = output_mask(port);
  // Undriven pins count as high. With outputs 0x0F, latch 0x05 and a device driving bits 5..4 to
  // 01 on port D, ext is 0xDF and the result 0xD5.
  uint32_t ext = (drive_level_[port] & driven_[port]) | (~driven_[port] & pin_mask(port));
  return ((stored(kPdat[port]) & out) | (ext & ~out)) & pin_mask(port);
}

bool IoPorts::level(Port port, unsigned pin) const {
  auto p = static_cast<unsigned>(port);
  if (p >= kPorts || pin >= kPinCount[p]) return true;
  return (pin_levels(p) >> pin) & 1;
}

bool IoPorts::is_output(Port port, unsigned pin) const {
  auto p = static_cast<unsigned>(port);
  if (p >= kPorts || pin >= kPinCount[p]) return false;
  return function(p, pin) == Fn::Output;
}

void IoPorts::drive(Port port, unsigned pin, bool high) {
  auto p = static_cast<unsigned>(port);
  if (p >= kPorts || pin >= kPinCount[p]) return;
  uint32_t bit = 1u << pin;
  // Kept even while the SoC drives the pin as an output: the device's level shows once the pin is
  // turned to an input.
  driven_[p] |= bit;
  if (high) {
    drive_level_[p] |= bit;
  } else {
    drive_level_[p] &= ~bit;
  }
  changed();
}

void IoPorts::release(Port port, unsigned pin) {
  auto p = static_cast<unsigned>(port);
  if (p >= kPorts || pin >= kPinCount[p]) return;
  // The old drive_level_ bit may stay, since it is read only together with driven_. The pin floats
  // high, which can be a rising edge for an EINT.
  driven_[p] &= ~(1u << pin);
  changed();
}

void IoPorts::changed() {
  // Observers go first because they may drive pins in reply. Their nested changed() finishes
  // before update_eint() here, which then finds those edges already recorded in eint_prev_ and
  // does not raise them twice.
  notify_outputs();
  update_eint();
}

void IoPorts::notify_outputs() {
  struct Change {
    Port port;
    unsigned pin;
    bool level;
  };
  std::array<Change, 80> changes;  // at most one per pin (71 pins)
  size_t n = 0;
  for (unsigned p = 0; p < kPorts; ++p) {
    uint32_t out = output_mask(p), lv = pin_levels(p);
    // A direction change counts either way, but a level change only on a pin that is an output
    // now, so inputs moved by a device stay silent.
    uint32_t diff = (out ^ seen_out_[p]) | ((lv ^ seen_level_[p]) & out);
    seen_out_[p] = out;
    seen_level_[p] = lv;
    for (unsigned pin = 0; diff != 0 && pin < kPinCount[p]; ++pin)
      if (diff & (1u << pin)) changes[n++] = {static_cast<Port>(p), pin, ((lv >> pin) & 1) != 0};
  }
  // Observers run after the state is recorded: they may read pins again.
  for (size_t i = 0; i < n; ++i)
    for (auto& fn : observers_) fn(changes[i].port, changes[i].pin, changes[i].level);
}

void IoPorts::update_eint() {
  uint32_t held = 0;
  for (unsigned n = 0; n < 8; ++n) {
    bool lv = external_level(kG, n);
    bool prev = eint_prev_[n];
    // Recorded for pins in any function, so that a pin switched to EINT later does not report an
    // old change as an edge.
    eint_prev_[n] = lv;
    if (function(kG, n) != Fn::Eint) continue;
    uint32_t mode = EXTINT_EINT(n).get(stored(EXTINT));
    bool level_mode = mode <= 1;
    bool active = mode == 0 ? !lv : lv;
    bool fell = prev && !lv, rose = !prev && lv;
    bool edge = (mode >= 2 && mode <= 3 && fell) || (mode >= 4 && mode <= 5 && rose) || (mode >= 6 && (fell || rose));
    if (n < 4) {
      if (level_mode && active) held |= 1u << n;
      if (edge) irq_.raise(irq::kEint0 - n);
    } else if (((level_mode && active) || edge) && clock_on()) {
      // EINT4..7 are latched by logic on the GPIO clock.
      stored(EXTINTPND) |= EXTINTPND_EINT(n).mask();
    }
  }
  for (unsigned n = 0; n < 4; ++n) {
    uint32_t bit = 1u << n;
    // held is rebuilt from nothing on each pass, so a pin that leaves the EINT function or level
    // mode has its request dropped here.
    if ((held ^ eint_held_) & bit) irq_.set_level(irq::kEint0 - n, (held & bit) != 0);
  }
  eint_held_ = held;
  // Read after the loop has set again the bits whose level still holds. Clearing such a bit thus
  // never lowers the shared request, and the interrupt controller sees no new rising level.
  bool shared = stored(EXTINTPND) != 0;
  if (shared != shared_held_) {
    shared_held_ = shared;
    irq_.set_level(irq::kEint4567, shared);
  }
}

uint32_t IoPorts::value(const RegDef& reg) const {
  switch (reg.id) {
    case PDATA:
    case PDATB:
    case PDATC:
    case PDATD:
    case PDATE:
    case PDATF:
    case PDATG:
      return pin_levels(reg.unit);
    default:
      return stored(reg);
  }
}

// Any write may change a pin's function, an output level or a trigger.
void IoPorts::on_write(const RegDef& /*reg*/, uint32_t /*old*/, uint32_t /*written*/) {
  changed();
}

void IoPorts::save_state(StateWriter& w) const {
  // The seen and previous levels are saved too, so the first change after a load is not compared
  // with stale pins.
  for (const auto* a : {&driven_, &drive_level_, &seen_out_, &seen_level_})
    for (uint32_t v : *a) w.u32(v);
  for (bool b : eint_prev_) w.boolean(b);
  w.u32(eint_held_);
  w.boolean(shared_held_);
}

void IoPorts::load_state(StateReader& r) {
  for (auto* a : {&driven_, &drive_level_, &seen_out_, &seen_level_})
    for (uint32_t& v : *a) v = r.u32();
  for (bool& b : eint_prev_) b = r.boolean();
  eint_held_ = r.u32() & 0xF;
  shared_held_ = r.boolean();
}

}  // namespace ev40
