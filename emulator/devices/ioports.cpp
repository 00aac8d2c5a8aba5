#include "devices/ioports.h"

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {

constexpr uint32_t kPconMask[IoPorts::kPorts] = {0x3FF, 0x7FF, 0xFFFFFFFF, 0xFFFF, 0x3FFFF, 0x3FFFFF, 0xFFFF};
constexpr unsigned kG = 6;

constexpr uint32_t pin_mask(unsigned port) {
  return (1u << IoPorts::kPinCount[port]) - 1;
}

}  // namespace

IoPorts::IoPorts(Scheduler& sched, IrqSink& irq) : Device("ioports", kBase, kSize), sched_(sched), irq_(irq) {
  (void)sched_;
  reset();
}

void IoPorts::reset() {
  pcon_ = {0x3FF, 0x7FF, 0x0AAAAAAA, 0, 0, 0, 0};
  pdat_ = {};
  pup_ = {};
  spucr_ = 4;
  extint_ = 0;
  extintpnd_ = 0;
  driven_ = {};
  drive_level_ = {};
  eint_prev_.fill(true);
  // Requests held from before the reset are dropped.
  for (unsigned n = 0; n < 4; ++n)
    if (eint_held_ & (1u << n)) irq_.set_level(irq::kEint0 - n, false);
  eint_held_ = 0;
  if (shared_held_) irq_.set_level(irq::kEint4567, false);
  shared_held_ = false;
  changed();
}

IoPorts::Fn IoPorts::function(unsigned port, unsigned pin) const {
  uint32_t pcon = pcon_[port];
  if (port <= 1) return ((pcon >> pin) & 1) ? Fn::Other : Fn::Output;
  uint32_t code;
  if (port == 5 && pin >= 5) {
    code = (pcon >> (10 + 3 * (pin - 5))) & 7;
  } else {
    code = (pcon >> (2 * pin)) & 3;
  }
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
  uint32_t ext = (drive_level_[port] & driven_[port]) | (~driven_[port] & pin_mask(port));
  return ((pdat_[port] & out) | (ext & ~out)) & pin_mask(port);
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
  driven_[p] &= ~(1u << pin);
  changed();
}

void IoPorts::changed() {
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
    eint_prev_[n] = lv;
    if (function(kG, n) != Fn::Eint) continue;
    uint32_t mode = (extint_ >> (4 * n)) & 7;
    bool level_mode = mode <= 1;
    bool active = mode == 0 ? !lv : lv;
    bool fell = prev && !lv, rose = !prev && lv;
    bool edge = (mode >= 2 && mode <= 3 && fell) || (mode >= 4 && mode <= 5 && rose) || (mode >= 6 && (fell || rose));
    if (n < 4) {
      if (level_mode && active) held |= 1u << n;
      if (edge) irq_.raise(irq::kEint0 - n);
    } else if ((level_mode && active) || edge) {
      extintpnd_ |= 1u << (n - 4);
    }
  }
  for (unsigned n = 0; n < 4; ++n) {
    uint32_t bit = 1u << n;
    if ((held ^ eint_held_) & bit) irq_.set_level(irq::kEint0 - n, (held & bit) != 0);
  }
  eint_held_ = held;
  bool shared = extintpnd_ != 0;
  if (shared != shared_held_) {
    shared_held_ = shared;
    irq_.set_level(irq::kEint4567, shared);
  }
}

uint32_t* IoPorts::reg_slot(uint32_t off) {
  switch (off) {
    case 0x00:
      return &pcon_[0];
    case 0x04:
      return &pdat_[0];
    case 0x08:
      return &pcon_[1];
    case 0x0C:
      return &pdat_[1];
    case 0x4C:
      return &spucr_;
    case 0x50:
      return &extint_;
    case 0x54:
      return &extintpnd_;
    default:
      break;
  }
  unsigned p = 2 + (off - 0x10) / 12;
  switch ((off - 0x10) % 12) {
    case 0:
      return &pcon_[p];
    case 4:
      return &pdat_[p];
    default:
      return &pup_[p];
  }
}

uint32_t IoPorts::read(const RegDef& reg, uint32_t offset, unsigned width) {
  uint32_t off = reg.offset;
  uint32_t v;
  if (off == 0x04 || off == 0x0C || (off >= 0x10 && off < 0x4C && (off - 0x10) % 12 == 4)) {
    unsigned p = off == 0x04 ? 0 : off == 0x0C ? 1 : 2 + (off - 0x10) / 12;
    v = pin_levels(p);
  } else {
    v = *reg_slot(off);
  }
  return lanes::extract(v, reg, offset, width);
}

void IoPorts::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  uint32_t off = reg.offset;
  uint32_t* slot = reg_slot(off);
  if (off == 0x54) {  // EXTINTPND: write 1 to clear
    extintpnd_ &= ~(lanes::merge(0, reg, offset, value, width) & 0xF);
    changed();
    return;
  }
  uint32_t v = lanes::merge(*slot, reg, offset, value, width);
  if (off == 0x4C) {
    v &= 0x7;
  } else if (off == 0x50) {
    v &= 0x77777777;
  } else {
    unsigned p = off == 0x00 || off == 0x04 ? 0 : off == 0x08 || off == 0x0C ? 1 : 2 + (off - 0x10) / 12;
    bool is_pcon = off == 0x00 || off == 0x08 || (off >= 0x10 && (off - 0x10) % 12 == 0);
    v &= is_pcon ? kPconMask[p] : pin_mask(p);
  }
  *slot = v;
  changed();
}

}  // namespace ev40
