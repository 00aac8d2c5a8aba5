/*
 * Acts as an IIC bus master: register writes start timed operations (START with address, byte,
 * STOP), and attached slaves see their results. begin() notes the operation in op_, run_op() books
 * its one scheduler event and op_done() completes it. After an address or data byte the pending
 * flag is set and the bus waits; clearing the flag starts a noted STOP or repeated START, or else
 * the next byte. A gated clock or a stuck bus can leave op_ set without an event, and
 * resume_held() picks it up later.
 */
#include "devices/iic.h"

#include "core/state.h"

#include <array>

namespace ev40 {

namespace {

// The only modes that send a START from an idle bus; other values are just stored.
constexpr uint8_t kModeMasterRx = 2, kModeMasterTx = 3;

// Bit periods an operation lasts: a (repeated) START and the address byte,
// a byte with its acknowledge cycle, a STOP.
constexpr unsigned kStartPeriods = 10, kBytePeriods = 9, kStopPeriods = 1;

}  // namespace

IicController::IicController(Scheduler& sched, const ClockTree& clocks, IrqSink& irq)
    : Device("IIC", kBase, kSize, kRegs), sched_(sched), clocks_(clocks), irq_(irq) {
  gate_by(clocks, kClkconBit, "IIC");
}

void IicController::gates_changed() {
  resume_held();
}

IicController::~IicController() {
  sched_.cancel(event_);
}

// selected_ runs parallel to slaves_, so both grow together. The pointer is kept, so the slave
// must stay valid as long as the controller uses it.
void IicController::attach(IicSlave* slave) {
  if (!slave) return;
  slaves_.push_back(slave);
  selected_.push_back(false);
}

// One bit lasts 16 or 512 times (TXCLKVAL + 1) clock cycles. With the factor 16, TXCLKVAL 9 and 64
// MHz that is 160 cycles, or 2 500 000 ps. Dividing by the frequency avoids multiplying the
// rounding of cycle_period(), which serves only when the frequency is 0.
Picos IicController::bit_period() const {
  uint32_t con = stored(IICCON);
  uint64_t cycles = (IICCON_TXCLK.in(con) ? 512u : 16u) * (IICCON_TXCLKVAL.get(con) + 1u);
  uint64_t hz = clocks_.mclk_hz();
  if (hz == 0) return cycles * sched_.cycle_period();
  return cycles * kPsPerSecond / hz;
}

uint32_t IicController::value(const RegDef& reg) const {
  // IICSTAT reads are built from the model's state, not from the value last written.
  if (reg.id != IICSTAT) return stored(reg);
  return IICSTAT_MODE.of(mode_) | (busy_ ? IICSTAT_BSY.mask() : 0) | (out_en_ ? IICSTAT_TXRXEN.mask() : 0) |
         (last_nack_ ? IICSTAT_LRB.mask() : 0);
}

void IicController::on_write(const RegDef& reg, uint32_t old, uint32_t value) {
  switch (reg.id) {
    case IICCON: {
      // The pending flag: writing 0 clears it, writing 1 does nothing.
      bool clear = IICCON_PEND.in(old) && !IICCON_PEND.in(value);
      if (clear) {
        stored(IICCON) &= ~IICCON_PEND.mask();
        // The clock is released: the noted condition, or else the next byte.
        if (cond_request_ == Op::Stop) {
          cond_request_ = Op::None;
          begin(Op::Stop);
        } else if (cond_request_ == Op::RepStart) {
          cond_request_ = Op::None;
          mode_ = cond_mode_;
          begin(Op::RepStart);
        } else if (busy_ && op_ == Op::None) {
          // run_op() takes the byte from IICDS as it starts, so a transmitting program must load
          // IICDS before it clears the flag.
          begin(master_tx_ ? Op::TxByte : Op::RxByte);
        }
      }
      update_irq();
      break;
    }
    case IICSTAT: {
      auto mode = static_cast<uint8_t>(IICSTAT_MODE.get(value));
      bool start = IICSTAT_BSY.in(value);
      // Without output enable the transfer is dropped at once, with no STOP on the bus, and the
      // mode is only stored.
      if (!IICSTAT_TXRXEN.in(value)) {
        abandon();
        out_en_ = false;
        mode_ = mode;
        break;
      }
      out_en_ = true;
      if (!busy_) {
        mode_ = mode;
        if (start && (mode == kModeMasterRx || mode == kModeMasterTx)) begin(Op::Start);
      } else if (op_ == Op::Stop) {
        // The STOP is still going out: a new START follows once the bus is free.
        if (start) {
          start_after_stop_ = true;
          cond_mode_ = mode;
        }
      } else if (start) {
        // Only noted: the condition goes out when the pending flag is cleared. If the flag is
        // cleared first, another byte goes out before it. The new mode waits in cond_mode_ because
        // mode_ still describes the current transfer.
        cond_request_ = Op::RepStart;
        cond_mode_ = mode;
      } else {
        cond_request_ = Op::Stop;
      }
      break;
    }
    case IICADD:
      break;
    case IICDS:
      if (!out_en_) stored(IICDS) = old;  // the shift register takes data only with output enabled
      break;
    default:
      break;
  }
  resume_held();  // a write may find the IIC clock back on
}

// fault_ is left alone, so an injected fault outlasts a reset.
void IicController::on_reset() {
  sched_.cancel(event_);
  event_time_ = kNever;
  for (size_t i = 0; i < slaves_.size(); ++i) {
    if (selected_[i] && fault_ != IicFault::NoDevice) slaves_[i]->abort();
    selected_[i] = false;
  }
  mode_ = 0;
  out_en_ = false;
  busy_ = false;
  last_nack_ = false;
  op_ = Op::None;
  op_running_ = false;
  cond_request_ = Op::None;
  start_after_stop_ = false;
  address_next_ = false;
  master_tx_ = true;
  irq_line_ = false;
}

// An operation changes registers only when its event fires, so their values hold until then; no
// operation touches IICADD.
uint64_t IicController::stable_until(const RegDef& reg) const {
  if (reg.id == IICADD) return kNever;
  return event_ ? event_time_ : kNever;
}

void IicController::set_fault(IicFault f) {
  if (f == fault_) return;
  IicFault old = fault_;
  fault_ = f;
  if (f == IicFault::NoDevice) {
    // The devices drop off the bus in the middle of whatever they were doing.
    for (size_t i = 0; i < slaves_.size(); ++i) {
      if (selected_[i]) slaves_[i]->abort();
      selected_[i] = false;
    }
  }
  // op_ and op_running_ stay as they are, so the operation starts over with its full length once
  // the bus is released.
  if (f == IicFault::StuckBus && event_) {
    sched_.cancel(event_);  // the operation under way never ends while the clock is held
    event_time_ = kNever;
  }
  if (old == IicFault::StuckBus) resume_held();
}

bool IicController::held() const {
  return fault_ == IicFault::StuckBus || !clocks_.clock_enabled(kClkconBit);
}

void IicController::begin(Op op) {
  op_ = op;
  op_running_ = false;
  if (op == Op::Start || op == Op::RepStart) {
    // Set even when the operation is held, so the program reads a busy bus while the START waits.
    busy_ = true;
    address_next_ = true;
    master_tx_ = mode_ == kModeMasterTx;
  }
  if (!held()) run_op();
}

void IicController::resume_held() {
  // Does nothing if no operation is noted, one is already booked or the bus is still held, so it
  // can be called after every write.
  if (op_ != Op::None && !event_ && !held()) run_op();
}

void IicController::run_op() {
  unsigned periods = kBytePeriods;
  switch (op_) {
    case Op::Start:
    case Op::RepStart:
      periods = kStartPeriods;
      // op_running_ is already set when a START is restarted after a stuck bus, which keeps it
      // from being recorded and announced twice.
      if (!op_running_) {
        record(sched_.now(), op_ == Op::Start ? IicEvent::Start : IicEvent::RepStart);
        if (fault_ != IicFault::NoDevice)
          for (IicSlave* s : slaves_) s->start_condition();
      }
      tx_byte_ = static_cast<uint8_t>(stored(IICDS));
      break;
    case Op::TxByte:
      tx_byte_ = static_cast<uint8_t>(stored(IICDS));
      break;
    case Op::RxByte:
      break;
    case Op::Stop:
      periods = kStopPeriods;
      break;
    case Op::None:
      return;
  }
  op_running_ = true;
  // With a 2.5 us bit, a START and its address take 25 us, a data byte 22.5 us and a STOP 2.5 us.
  event_time_ = sched_.now() + periods * bit_period();
  event_ = sched_.schedule_at(event_time_, [this](Picos when) { op_done(when); });
}

void IicController::op_done(Picos when) {
  done_time_ = when;
  // Cleared before finishing, because finish_stop() may begin a new START whose event would
  // otherwise be overwritten.
  event_ = 0;
  event_time_ = kNever;
  if (op_ == Op::Stop)
    finish_stop();
  else
    finish_byte();
}

bool IicController::devices_reachable() const {
  if (fault_ == IicFault::NoDevice) return false;
  // Without a pins_ callback the pins count as connected.
  if (pins_ && !pins_()) {
    misuse("IIC used while its pins are ports (PCONF)");
    return false;
  }
  return true;
}

void IicController::finish_byte() {
  bool devices = devices_reachable();
  if (address_next_) {
    // Every device sees the START and the address; those it names acknowledge.
    bool ack = false;
    for (size_t i = 0; i < slaves_.size(); ++i) {
      // An unreachable device is not asked, so it stays unselected and the address goes
      // unacknowledged. Several devices may answer the same address.
      selected_[i] = devices && slaves_[i]->start(tx_byte_);
      ack |= selected_[i];
    }
    address_next_ = false;
    last_nack_ = !ack;
    record(done_time_, IicEvent::Byte, tx_byte_, ack, true);
  } else if (op_ == Op::TxByte) {
    bool ack = false;
    for (size_t i = 0; i < slaves_.size(); ++i)
      if (selected_[i] && devices) ack |= slaves_[i]->write(tx_byte_);
    // A byte that nobody acknowledges still completes and sets the pending flag; the program
    // learns of it from the LRB bit.
    last_nack_ = !ack;
    record(done_time_, IicEvent::Byte, tx_byte_, ack, true);
  } else {
    bool master_ack = IICCON_ACKEN.in(stored(IICCON));
    uint8_t v = 0xFF;  // the data line floats high unless a device pulls it low
    // Devices answering together are ANDed: 0xF0 and 0x3C read as 0x30, and none at all gives
    // 0xFF.
    for (size_t i = 0; i < slaves_.size(); ++i)
      if (selected_[i] && devices) v &= slaves_[i]->read(master_ack);
    stored(IICDS) = v;
    last_nack_ = !master_ack;
    record(done_time_, IicEvent::Byte, v, master_ack, false);
  }
  // op_ must be None before the program clears the flag, or on_write() would not begin the next
  // byte.
  op_ = Op::None;
  op_running_ = false;
  stored(IICCON) |= IICCON_PEND.mask();
  update_irq();
}

// A STOP sets no pending flag and requests no interrupt; its end shows as BSY reading 0. All
// reachable devices hear it, selected or not.
void IicController::finish_stop() {
  record(done_time_, IicEvent::Stop);
  op_ = Op::None;
  op_running_ = false;
  busy_ = false;
  bool pins = !pins_ || pins_();
  for (size_t i = 0; i < slaves_.size(); ++i) {
    if (fault_ != IicFault::NoDevice && pins) slaves_[i]->stop();
    selected_[i] = false;
  }
  if (start_after_stop_) {
    start_after_stop_ = false;
    mode_ = cond_mode_;
    // The mode noted during the STOP was not checked then, and output enable may have gone since.
    if (out_en_ && (mode_ == kModeMasterRx || mode_ == kModeMasterTx)) begin(Op::Start);
  }
}

void IicController::abandon() {
  sched_.cancel(event_);
  event_time_ = kNever;
  for (size_t i = 0; i < slaves_.size(); ++i) {
    if (selected_[i] && fault_ != IicFault::NoDevice) slaves_[i]->abort();
    selected_[i] = false;
  }
  op_ = Op::None;
  op_running_ = false;
  cond_request_ = Op::None;
  start_after_stop_ = false;
  address_next_ = false;
  busy_ = false;
  stored(IICCON) &= ~IICCON_PEND.mask();
  update_irq();
}

// Once the limit is reached new events are dropped, so the trace keeps the earliest ones.
void IicController::record(Picos time, IicEvent::Kind kind, uint8_t byte, bool acked, bool master_sent) {
  if (tracing_ && trace_.size() < kTraceLimit) trace_.push_back(IicEvent{time, kind, byte, acked, master_sent});
}

// Requests the interrupt only when the line rises. Setting INTEN while the flag is pending raises
// it too; a second request needs the line to drop first.
void IicController::update_irq() {
  uint32_t con = stored(IICCON);
  bool line = IICCON_PEND.in(con) && IICCON_INTEN.in(con);
  if (line && !irq_line_) irq_.raise(irq::kIic);
  irq_line_ = line;
}

void IicController::save_state(StateWriter& w) const {
  w.u8(mode_);
  w.boolean(out_en_);
  w.boolean(busy_);
  w.boolean(last_nack_);
  w.u8(static_cast<uint8_t>(op_));
  w.u8(static_cast<uint8_t>(cond_request_));
  w.u8(cond_mode_);
  w.boolean(start_after_stop_);
  w.boolean(op_running_);
  w.u8(tx_byte_);
  w.boolean(address_next_);
  w.boolean(master_tx_);
  // The device count goes first so that load_state() can detect a different set of slaves.
  w.u64(selected_.size());
  for (bool b : selected_) w.boolean(b);
  w.u64(event_time_);
  w.u64(done_time_);
  w.boolean(irq_line_);
  w.u8(static_cast<uint8_t>(fault_));
  sched_.save_event(w, event_);
}

void IicController::load_state(StateReader& r) {
  sched_.cancel(event_);
  mode_ = r.u8() & 3;
  out_en_ = r.boolean();
  busy_ = r.boolean();
  last_nack_ = r.boolean();
  // Reports an out-of-range value and falls back to None, so op_ never holds an invalid operation.
  auto op = [&r](uint8_t v) {
    r.expect(v <= static_cast<uint8_t>(Op::Stop), "an IIC operation out of range");
    return v <= static_cast<uint8_t>(Op::Stop) ? static_cast<Op>(v) : Op::None;
  };
  op_ = op(r.u8());
  cond_request_ = op(r.u8());
  cond_mode_ = r.u8() & 3;
  start_after_stop_ = r.boolean();
  op_running_ = r.boolean();
  tx_byte_ = r.u8();
  address_next_ = r.boolean();
  master_tx_ = r.boolean();
  uint64_t n = r.u64();
  r.expect(n == selected_.size(), "another set of IIC devices");
  // Loops over the attached devices, not over n, so a wrong count cannot index past selected_.
  for (size_t i = 0; i < selected_.size(); ++i) selected_[i] = r.boolean();
  event_time_ = r.u64();
  done_time_ = r.u64();
  irq_line_ = r.boolean();
  uint8_t f = r.u8();
  r.expect(f <= static_cast<uint8_t>(IicFault::StuckBus), "an IIC fault out of range");
  fault_ = f <= static_cast<uint8_t>(IicFault::StuckBus) ? static_cast<IicFault>(f) : IicFault::None;
  event_ = sched_.load_event(r, [this](Picos when) { op_done(when); });
}

}  // namespace ev40
