/*
 * Runs one channel as a chain of scheduler events: kick() decides whether a unit may move and
 * books it, unit() moves it and calls kick() for the next. Register writes, the UART's request
 * callback and the clock gate all end in kick(), so a waiting channel is restarted by whatever
 * held it up. At most one event is booked, with its time kept in event_time_ for stable_until().
 * active_ and the status field differ on purpose: a pause clears active_ but leaves the status
 * busy, so the next start resumes.
 */
#include "devices/dma.h"

#include "core/bus.h"
#include "core/state.h"
#include "devices/uart.h"

namespace ev40 {

namespace {
std::string channel_name(DmaChannel::Kind kind, unsigned channel) {
  return std::string(kind == DmaChannel::Kind::Z ? "ZDMA" : "BDMA") + std::to_string(channel & 1);
}
uint32_t channel_base(DmaChannel::Kind kind, unsigned channel) {
  return (kind == DmaChannel::Kind::Z ? DmaChannel::kZdmaBase : DmaChannel::kBdmaBase) +
         (channel & 1) * DmaChannel::kSize;
}
}  // namespace

DmaChannel::DmaChannel(Kind kind, unsigned channel, Scheduler& sched, Bus& bus, const ClockTree& clock, IrqSink& irq)
    : Device(channel_name(kind, channel), channel_base(kind, channel), kSize, kRegs),
      kind_(kind),
      channel_(channel & 1),
      sched_(sched),
      bus_(bus),
      irq_(irq),
      irq_line_(kind == Kind::Z ? (channel_ ? irq::kZdma1 : irq::kZdma0) : (channel_ ? irq::kBdma1 : irq::kBdma0)) {
  gate_by(clock, kind == Kind::Z ? 4 : 7, name().c_str());
  reset();
}

// The booked event's callback captures this, so it must not outlive the channel.
DmaChannel::~DmaChannel() {
  sched_.cancel(event_);
}

void DmaChannel::attach_uart(Uart* uart) {
  uart_ = uart;
  // Nothing polls the UART: without this callback a channel that found no request would never be
  // kicked again.
  if (uart_) uart_->on_dma_change([this] { request_changed(); });
}

void DmaChannel::on_reset() {
  sched_.cancel(event_);
  event_time_ = kNever;
  active_ = false;
  src_ = dst_ = count_ = 0;
}

unsigned DmaChannel::size_bytes() const {
  unsigned s = DISRC_SIZE.get(stored(DISRC));
  return s == 0 ? 1 : s == 1 ? 2 : 4;  // 11 is taken as a word
}

bool DmaChannel::source_modelled() const {
  return kind_ == Kind::B && DICNT_QSC.get(stored(DICNT)) == kQscUart && uart_ != nullptr;
}

bool DmaChannel::requested() const {
  if (whole_service()) return true;
  // This test also guarantees that uart_ is not null below.
  if (!source_modelled()) return false;
  bool to_peripheral = DIDES_TDM.get(stored(DIDES)) == kToPeripheral;
  return uart_->dma_request(to_peripheral);
}

void DmaChannel::load_current() {
  src_ = ADDR.get(stored(DISRC));
  dst_ = ADDR.get(stored(DIDES));
  count_ = DICNT_COUNT.get(stored(DICNT));
}

// Addresses wrap within 28 bits: 0x0FFFFFFC plus 4 gives 0, and 0 minus 4 gives 0x0FFFFFFC.
uint32_t DmaChannel::step(uint32_t addr, unsigned dir, unsigned size) {
  if (dir == 1) return (addr + size) & ADDR.mask();
  if (dir == 2) return (addr - size) & ADDR.mask();
  return addr;
}

void DmaChannel::kick(Picos delay) {
  if (event_ || !active_ || !enabled() || !clock_on()) return;
  // A count too small for one unit needs no request: unit() then only declares terminal count.
  if (count_ >= size_bytes() && !requested()) return;
  event_time_ = sched_.now() + delay;
  event_ = sched_.schedule_at(event_time_, [this](Picos when) { unit(when); });
}

void DmaChannel::unit(Picos /*when*/) {
  // Cleared before the bus accesses, so that a kick() they cause can book the next unit; the one
  // at the end then finds event_ set and does nothing.
  event_ = 0;
  event_time_ = kNever;
  // Tested again because closing the clock gate does not cancel a booked event; gates_changed()
  // restarts the channel later.
  if (!active_ || !enabled() || !clock_on()) return;
  unsigned size = size_bytes();
  if (count_ >= size) {
    if (!requested()) return;
    // The channel holds the bus for each access: the CPU waits, and the
    // write lands when the read is done.
    uint32_t from = src_ & ~(size - 1), to = dst_ & ~(size - 1);
    // The stepped address keeps its low bits: a word at 0x1003 is accessed at 0x1000 and src_
    // becomes 0x1007.
    src_ = step(src_, ADDR_DIR.get(stored(DISRC)), size);
    dst_ = step(dst_, ADDR_DIR.get(stored(DIDES)), size);
    count_ -= size;
    ++units_;
    int cycles = 0;
    uint32_t v = bus_.read(from, size, &cycles);
    sched_.add_cycles_to_base(cycles);
    cycles = 0;
    bus_.write(to, v, size, &cycles);
    sched_.add_cycles_to_base(cycles);
    if (DICNT_INTS.get(stored(DICNT)) == kIntEveryUnit) irq_.raise(irq_line_);
  }
  // Checked in the same event as the last unit: 6 bytes in words move one word, leave 2 and end
  // here.
  if (count_ < size) {
    set_status(kTerminal);
    if (DICNT_INTS.get(stored(DICNT)) == kIntTerminal) irq_.raise(irq_line_);
    if (!DICNT_AR.in(stored(DICNT))) {
      active_ = false;
      return;
    }
    load_current();
    set_status(kBusy);
    if (count_ < size) return;  // a reload of nothing: stop rather than spin
    // The channel lets go of the bus for a cycle between two blocks, so the
    // CPU runs on while an auto-reloading transfer goes on for ever.
    kick(sched_.cycle_period());
    return;
  }
  kick();
}

void DmaChannel::request_changed() {
  kick();
}

void DmaChannel::gates_changed() {
  kick();
}

uint32_t DmaChannel::value(const RegDef& reg) const {
  switch (reg.id) {
    case DCON:
      return stored(DCON) & ~DCON_CMD.mask();
    case DCSRC:
      return src_;
    case DCDES:
      return dst_;
    case DCCNT:
      return count_;
    default:
      return stored(reg);
  }
}

void DmaChannel::on_write(const RegDef& reg, uint32_t /*old*/, uint32_t written) {
  switch (reg.id) {
    case DCON:
      switch (DCON_CMD.get(written)) {
        case kCmdStart:
          // Loads only from ready or terminal count; a paused channel still reads busy, and a
          // running one is active, so both keep their current registers.
          if (!active_ && status() != kBusy) load_current();
          active_ = true;
          set_status(kBusy);
          if (!whole_service() && !source_modelled())
            misuse(name() + " waits for a request source that is not modelled");
          kick();
          break;
        case kCmdPause:
          active_ = false;
          sched_.cancel(event_);
          event_time_ = kNever;
          break;
        case kCmdCancel:
          active_ = false;
          sched_.cancel(event_);
          event_time_ = kNever;
          set_status(kReady);
          break;
        default:
          break;
      }
      break;
    case DICNT:
      // active_ stays set, so writing the enable bit back lets kick() go on from the current
      // registers.
      if (!enabled()) {
        sched_.cancel(event_);
        event_time_ = kNever;
      }
      kick();
      break;
    default:
      break;  // the initial registers are used by the next start or reload
  }
}

uint64_t DmaChannel::stable_until(const RegDef& reg) const {
  switch (reg.id) {
    case DCON:
    case DCSRC:
    case DCDES:
    case DCCNT:
      // They change only in a unit, which is an event of this model.
      return event_ ? event_time_ : kNever;
    default:
      return kNever;
  }
}

void DmaChannel::save_state(StateWriter& w) const {
  w.boolean(active_);
  w.u32(src_);
  w.u32(dst_);
  w.u32(count_);
  w.u64(units_);
  w.u64(event_time_);
  sched_.save_event(w, event_);
}

void DmaChannel::load_state(StateReader& r) {
  sched_.cancel(event_);
  active_ = r.boolean();
  // The masks keep loaded values within the widths that step() and the count register maintain.
  src_ = r.u32() & ADDR.mask();
  dst_ = r.u32() & ADDR.mask();
  count_ = r.u32() & DICNT_COUNT.mask();
  units_ = r.u64();
  event_time_ = r.u64();
  event_ = sched_.load_event(r, [this](Picos when) { unit(when); });
}

}  // namespace ev40
