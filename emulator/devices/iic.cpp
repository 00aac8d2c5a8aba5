#include "devices/iic.h"

#include <array>

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {

constexpr uint32_t kConAck = 1u << 7;
constexpr uint32_t kConClk512 = 1u << 6;
constexpr uint32_t kConIntEn = 1u << 5;
constexpr uint32_t kConPend = 1u << 4;
constexpr uint32_t kStatStart = 1u << 5;
constexpr uint32_t kStatOutEn = 1u << 4;

constexpr uint8_t kModeMasterRx = 2, kModeMasterTx = 3;

enum RegIndex : uint32_t { kIiccon = 0x0, kIicstat = 0x4, kIicadd = 0x8, kIicds = 0xC };

constexpr std::array<RegDef, 4> kRegs{{
    {"IICCON", kIiccon, 0x00, Access::RW},
    {"IICSTAT", kIicstat, 0x00, Access::RW},
    {"IICADD", kIicadd, 0x00, Access::RW},
    {"IICDS", kIicds, 0x00, Access::RW},
}};

// Bit periods an operation lasts: a (repeated) START and the address byte,
// a byte with its acknowledge cycle, a STOP.
constexpr unsigned kStartPeriods = 10, kBytePeriods = 9, kStopPeriods = 1;

}  // namespace

IicController::IicController(Scheduler& sched, const ClockTree& clocks, IrqSink& irq)
    : Device("IIC", kBase, kSize), sched_(sched), clocks_(clocks), irq_(irq) {}

IicController::~IicController() {
  sched_.cancel(event_);
}

std::span<const RegDef> IicController::registers() const {
  return kRegs;
}

void IicController::attach(IicSlave* slave) {
  if (!slave) return;
  slaves_.push_back(slave);
  selected_.push_back(false);
}

Picos IicController::bit_period() const {
  uint64_t cycles = ((con_ & kConClk512) ? 512u : 16u) * ((con_ & 0xFu) + 1u);
  uint64_t hz = clocks_.mclk_hz();
  if (hz == 0) return cycles * sched_.cycle_period();
  return cycles * kPsPerSecond / hz;
}

uint32_t IicController::read(const RegDef& reg, uint32_t offset, unsigned width) {
  uint32_t v = 0;
  switch (reg.offset) {
    case kIiccon:
      v = con_ | (pending_ ? kConPend : 0);
      break;
    case kIicstat:
      v = (uint32_t(mode_) << 6) | (busy_ ? kStatStart : 0) | (out_en_ ? kStatOutEn : 0) | (last_nack_ ? 1u : 0);
      break;
    case kIicadd:
      v = add_;
      break;
    case kIicds:
      v = ds_;
      break;
  }
  return lanes::extract(v, reg, offset, width);
}

void IicController::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  value = lanes::merge(read(reg, reg.offset, 4), reg, offset, value, width);

  switch (reg.offset) {
    case kIiccon: {
      con_ = value & 0xEFu;
      bool clear = pending_ && !(value & kConPend);  // writing 1 to the flag does nothing
      if (clear) {
        pending_ = false;
        // The clock is released: the noted condition, or else the next byte.
        if (cond_request_ == Op::Stop) {
          cond_request_ = Op::None;
          begin(Op::Stop);
        } else if (cond_request_ == Op::RepStart) {
          cond_request_ = Op::None;
          mode_ = cond_mode_;
          begin(Op::RepStart);
        } else if (busy_ && op_ == Op::None) {
          begin(master_tx_ ? Op::TxByte : Op::RxByte);
        }
      }
      update_irq();
      break;
    }
    case kIicstat: {
      uint8_t mode = uint8_t((value >> 6) & 3u);
      bool start = value & kStatStart;
      if (!(value & kStatOutEn)) {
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
        cond_request_ = Op::RepStart;
        cond_mode_ = mode;
      } else {
        cond_request_ = Op::Stop;
      }
      break;
    }
    case kIicadd:
      add_ = uint8_t(value);
      break;
    case kIicds:
      if (out_en_) ds_ = uint8_t(value);  // the shift register takes data only with output enabled
      break;
  }
  resume_held();  // a write may find the IIC clock back on
}

void IicController::reset() {
  sched_.cancel(event_);
  event_time_ = kNever;
  for (size_t i = 0; i < slaves_.size(); ++i) {
    if (selected_[i] && fault_ != IicFault::NoDevice) slaves_[i]->abort();
    selected_[i] = false;
  }
  con_ = 0;
  pending_ = false;
  mode_ = 0;
  out_en_ = false;
  busy_ = false;
  last_nack_ = false;
  add_ = 0;
  ds_ = 0;
  op_ = Op::None;
  op_running_ = false;
  cond_request_ = Op::None;
  start_after_stop_ = false;
  address_next_ = false;
  master_tx_ = true;
  irq_line_ = false;
}

uint64_t IicController::stable_until(const RegDef& reg) const {
  if (reg.offset == kIicadd) return kNever;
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
    busy_ = true;
    address_next_ = true;
    master_tx_ = mode_ == kModeMasterTx;
  }
  if (!held()) run_op();
}

void IicController::resume_held() {
  if (op_ != Op::None && !event_ && !held()) run_op();
}

void IicController::run_op() {
  unsigned periods = kBytePeriods;
  switch (op_) {
    case Op::Start:
    case Op::RepStart:
      periods = kStartPeriods;
      if (!op_running_) record(sched_.now(), op_ == Op::Start ? IicEvent::Start : IicEvent::RepStart);
      tx_byte_ = ds_;
      break;
    case Op::TxByte:
      tx_byte_ = ds_;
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
  event_time_ = sched_.now() + periods * bit_period();
  event_ = sched_.schedule_at(event_time_, [this](Picos when) { op_done(when); });
}

void IicController::op_done(Picos when) {
  done_time_ = when;
  event_ = 0;
  event_time_ = kNever;
  if (op_ == Op::Stop)
    finish_stop();
  else
    finish_byte();
}

void IicController::finish_byte() {
  bool devices = fault_ != IicFault::NoDevice;
  if (address_next_) {
    // Every device sees the START and the address; those it names acknowledge.
    bool ack = false;
    for (size_t i = 0; i < slaves_.size(); ++i) {
      selected_[i] = devices && slaves_[i]->start(tx_byte_);
      ack |= selected_[i];
    }
    address_next_ = false;
    last_nack_ = !ack;
    record(done_time_, IicEvent::Byte, tx_byte_, ack, true);
  } else if (op_ == Op::TxByte) {
    bool ack = false;
    for (size_t i = 0; i < slaves_.size(); ++i)
      if (selected_[i]) ack |= slaves_[i]->write(tx_byte_);
    last_nack_ = !ack;
    record(done_time_, IicEvent::Byte, tx_byte_, ack, true);
  } else {
    bool master_ack = con_ & kConAck;
    uint8_t v = 0xFF;  // the data line floats high unless a device pulls it low
    for (size_t i = 0; i < slaves_.size(); ++i)
      if (selected_[i]) v &= slaves_[i]->read(master_ack);
    ds_ = v;
    last_nack_ = !master_ack;
    record(done_time_, IicEvent::Byte, v, master_ack, false);
  }
  op_ = Op::None;
  op_running_ = false;
  pending_ = true;
  update_irq();
}

void IicController::finish_stop() {
  record(done_time_, IicEvent::Stop);
  op_ = Op::None;
  op_running_ = false;
  busy_ = false;
  for (size_t i = 0; i < slaves_.size(); ++i) {
    if (fault_ != IicFault::NoDevice) slaves_[i]->stop();
    selected_[i] = false;
  }
  if (start_after_stop_) {
    start_after_stop_ = false;
    mode_ = cond_mode_;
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
  pending_ = false;
  update_irq();
}

void IicController::record(Picos time, IicEvent::Kind kind, uint8_t byte, bool acked, bool master_sent) {
  if (trace_.size() < kTraceLimit) trace_.push_back(IicEvent{time, kind, byte, acked, master_sent});
}

void IicController::update_irq() {
  bool line = pending_ && (con_ & kConIntEn);
  if (line && !irq_line_) irq_.raise(irq::kIic);
  irq_line_ = line;
}

}  // namespace ev40
