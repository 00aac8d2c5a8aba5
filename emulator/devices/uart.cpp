#include "devices/uart.h"

#include <algorithm>

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {
constexpr size_t kRxTrigger[4] = {4, 8, 12, 16};
constexpr size_t kTxTrigger[4] = {0, 4, 8, 12};
}  // namespace

Uart::Uart(std::string name, uint32_t base, Scheduler& sched, const ClockTree& clock, IrqSink& irq, unsigned rx_irq,
           unsigned tx_irq, unsigned err_irq)
    : Device(std::move(name), base, kSize),
      sched_(sched),
      clock_(clock),
      irq_(irq),
      rx_irq_(rx_irq),
      tx_irq_(tx_irq),
      err_irq_(err_irq) {
  reset();
}

Uart::~Uart() {
  sched_.cancel(tx_event_);
  sched_.cancel(rx_event_);
  sched_.cancel(timeout_event_);
}

void Uart::reset() {
  sched_.cancel(tx_event_);
  sched_.cancel(rx_event_);
  sched_.cancel(timeout_event_);
  ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
  tx_.clear();
  rx_.clear();
  line_.clear();
  shifting_ = false;
  shift_byte_ = last_rx_ = 0;
  tx_done_at_ = rx_arrive_at_ = 0;
  timed_out_ = false;
  rx_cond_ = tx_cond_ = false;
  set_line(rx_irq_, rx_held_, false);
  set_line(tx_irq_, tx_held_, false);
}

Picos Uart::frame_time() const {
  uint64_t bits = 1 + (5 + (ulcon_ & 3)) + ((ulcon_ & 0x20) ? 1 : 0) + ((ulcon_ & 0x4) ? 2 : 1);
  uint64_t cycles = bits * 16 * (static_cast<uint64_t>(ubrdiv_) + 1);
  uint64_t hz = clock_.mclk_hz();
  if (hz == 0) return kNever / 2;
  return (cycles * kPsPerSecond + hz / 2) / hz;
}

void Uart::start_tx(Picos at) {
  if (shifting_ || tx_.empty() || !tx_enabled()) return;
  shift_byte_ = tx_.front();
  tx_.pop_front();
  shifting_ = true;
  tx_done_at_ = at + frame_time();
  tx_event_ = sched_.schedule_at(tx_done_at_, [this](Picos when) { tx_done(when); });
}

void Uart::tx_done(Picos when) {
  tx_event_ = 0;
  shifting_ = false;
  uint8_t byte = shift_byte_;
  // The next frame starts where this one ended, so a stream does not drift
  // when the event runs a little late.
  start_tx(when);
  update_irq();
  if (ucon_ & 0x20) {
    deliver_rx(byte, when);
  } else if (tx_fn_) {
    tx_fn_(byte);
  }
}

void Uart::receive(uint8_t byte) {
  line_.push_back(byte);
  if (rx_event_ != 0) return;
  rx_arrive_at_ = sched_.now() + frame_time();
  rx_event_ = sched_.schedule_at(rx_arrive_at_, [this](Picos when) { line_arrival(when); });
}

void Uart::line_arrival(Picos when) {
  rx_event_ = 0;
  if (line_.empty()) return;
  uint8_t byte = line_.front();
  line_.pop_front();
  if (!line_.empty()) {
    rx_arrive_at_ = when + frame_time();
    rx_event_ = sched_.schedule_at(rx_arrive_at_, [this](Picos w) { line_arrival(w); });
  }
  deliver_rx(byte, when);
}

void Uart::deliver_rx(uint8_t byte, Picos when) {
  if (!rx_enabled()) return;
  size_t cap = fifo() ? kFifoSize : 1;
  bool overrun = false;
  if (rx_.size() < cap) {
    rx_.push_back(byte);
  } else {
    overrun = true;
    uerstat_ |= 1;
    if (!fifo()) rx_.back() = byte;  // the holding register is overwritten
  }
  timed_out_ = false;
  sched_.cancel(timeout_event_);
  if (fifo() && (ucon_ & 0x80)) {
    timeout_event_ = sched_.schedule_at(when + 3 * frame_time(), [this](Picos) {
      timeout_event_ = 0;
      if (!rx_.empty() && (ucon_ & 0x80)) {
        timed_out_ = true;
        update_irq();
      }
    });
  }
  update_irq(true, overrun);
}

void Uart::set_line(unsigned source, bool& held, bool high) {
  if (held == high) return;
  held = high;
  irq_.set_level(source, high);
}

void Uart::update_irq(bool arrived, bool overrun) {
  bool rx_mode = (ucon_ & 3) == 1, tx_mode = ((ucon_ >> 2) & 3) == 1;
  bool rx_cond = rx_mode && (fifo() ? (rx_.size() >= kRxTrigger[(ufcon_ >> 4) & 3] || timed_out_) : !rx_.empty());
  bool tx_cond = tx_mode && (fifo() ? tx_.size() <= kTxTrigger[(ufcon_ >> 6) & 3] : tx_.empty());

  if (ucon_ & 0x100) {
    set_line(rx_irq_, rx_held_, rx_cond);
  } else {
    set_line(rx_irq_, rx_held_, false);
    bool pulse = fifo() ? (rx_cond && !rx_cond_) : (arrived && rx_mode);
    if (pulse) irq_.raise(rx_irq_);
  }
  if (ucon_ & 0x200) {
    set_line(tx_irq_, tx_held_, tx_cond);
  } else {
    set_line(tx_irq_, tx_held_, false);
    if (tx_cond && !tx_cond_) irq_.raise(tx_irq_);
  }
  rx_cond_ = rx_cond;
  tx_cond_ = tx_cond;
  if (overrun && (ucon_ & 0x40)) irq_.raise(err_irq_);
}

uint32_t Uart::read_value(uint32_t off) {
  switch (off) {
    case 0x00:
      return ulcon_;
    case 0x04:
      return ucon_;
    case 0x08:
      return ufcon_;
    case 0x0C:
      return umcon_;
    case 0x10:
      return (rx_.empty() ? 0u : 1u) | (tx_.empty() ? 2u : 0u) | (tx_.empty() && !shifting_ ? 4u : 0u);
    case 0x14: {
      uint32_t v = uerstat_;
      uerstat_ = 0;
      return v;
    }
    case 0x18: {
      if (!fifo()) return 0;
      uint32_t v = static_cast<uint32_t>(rx_.size() & 0xF) | (static_cast<uint32_t>(tx_.size() & 0xF) << 4);
      if (rx_.size() >= kFifoSize) v |= 1u << 8;
      if (tx_.size() >= kFifoSize) v |= 1u << 9;
      return v;
    }
    case 0x1C:
      return 1;  // CTS active
    case 0x24: {
      if (!rx_.empty()) {
        last_rx_ = rx_.front();
        rx_.pop_front();
        if (rx_.empty()) timed_out_ = false;
        update_irq();
      }
      return last_rx_;
    }
    case 0x28:
      return ubrdiv_;
    default:
      return 0;  // UTXH is write-only
  }
}

uint32_t Uart::read(const RegDef& reg, uint32_t offset, unsigned width) {
  if (reg.width == 1 && !lanes::covers_lane0(reg, offset)) return 0;
  return lanes::extract(read_value(reg.offset), reg, offset, width);
}

void Uart::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  switch (reg.offset) {
    case 0x00:
      ulcon_ = lanes::merge(ulcon_, reg, offset, value, width) & 0x7F;
      break;
    case 0x04:
      ucon_ = lanes::merge(ucon_, reg, offset, value, width) & 0x3FF;
      if (!(ucon_ & 0x80)) {
        sched_.cancel(timeout_event_);
        timed_out_ = false;
      }
      start_tx(sched_.now());
      update_irq();
      break;
    case 0x08: {
      uint32_t v = lanes::merge(ufcon_, reg, offset, value, width);
      if (v & 2) {
        rx_.clear();
        timed_out_ = false;
      }
      if (v & 4) tx_.clear();
      ufcon_ = v & 0xF1;  // the reset bits clear themselves
      start_tx(sched_.now());
      update_irq();
      break;
    }
    case 0x0C:
      umcon_ = lanes::merge(umcon_, reg, offset, value, width) & 0x11;
      break;
    case 0x20: {
      if (!lanes::covers_lane0(reg, offset)) break;
      uint8_t byte = static_cast<uint8_t>(value);
      size_t cap = fifo() ? kFifoSize : 1;
      if (tx_.size() < cap) {
        tx_.push_back(byte);
      } else if (!fifo()) {
        tx_.back() = byte;
      }  // else: the FIFO is full and the byte is lost, as on the chip
      start_tx(sched_.now());
      update_irq();
      break;
    }
    case 0x28:
      ubrdiv_ = lanes::merge(ubrdiv_, reg, offset, value, width) & 0xFFFF;
      break;
    default:
      break;  // read-only registers
  }
}

uint64_t Uart::stable_until(const RegDef& reg) const {
  switch (reg.offset) {
    case 0x10:
    case 0x18: {
      Picos t = kNever;
      if (shifting_) t = std::min(t, tx_done_at_);
      if (rx_event_ != 0) t = std::min(t, rx_arrive_at_);
      return t;
    }
    case 0x14:
    case 0x24:
      return 0;  // reading changes them
    default:
      return kNever;
  }
}

}  // namespace ev40
