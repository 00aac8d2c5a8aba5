/*
 * Moves bytes through a UART at the pace of its frame time. Bytes written to UTXH queue in tx_,
 * pass one at a time through the shifter and leave at the end of their frame, to tx_fn_ or, in
 * loopback, to the device's own receiver. Bytes from receive() wait in line_ and reach rx_ one
 * frame time apart. Outside reset and state loading, a change to tx_ or rx_ must be followed by
 * update_irq(), which derives the interrupts from the queue levels and calls the DMA hook.
 */
#include "devices/uart.h"

#include "core/state.h"

#include <algorithm>

namespace ev40 {

namespace {
// Indexed by the trigger fields of UFCON. Receive fires at this many bytes or more, transmit at
// this many or fewer.
constexpr size_t kRxTrigger[4] = {4, 8, 12, 16};
constexpr size_t kTxTrigger[4] = {0, 4, 8, 12};
}  // namespace

Uart::Uart(std::string name, uint32_t base, Scheduler& sched, const ClockTree& clock, IrqSink& irq, unsigned rx_irq,
           unsigned tx_irq, unsigned err_irq)
    : Device(std::move(name), base, kSize, kRegs),
      sched_(sched),
      clock_(clock),
      irq_(irq),
      rx_irq_(rx_irq),
      tx_irq_(tx_irq),
      err_irq_(err_irq),
      dma_mode_(base == kUart1Base ? 3 : 2) {
  // The name parameter has been moved from by now, so the stored name is used.
  gate_by(clock, base == kUart1Base ? 9 : 8, this->name().c_str());
  reset();
}

Uart::~Uart() {
  // The pending callbacks capture this, so none may outlive the object.
  sched_.cancel(tx_event_);
  sched_.cancel(rx_event_);
  sched_.cancel(timeout_event_);
}

void Uart::on_reset() {
  sched_.cancel(tx_event_);
  sched_.cancel(rx_event_);
  sched_.cancel(timeout_event_);
  tx_.clear();
  rx_.clear();
  line_.clear();
  shifting_ = false;
  shift_byte_ = last_rx_ = 0;
  tx_done_at_ = rx_arrive_at_ = 0;
  timed_out_ = false;
  rx_cond_ = tx_cond_ = false;
  // Goes through set_line() so that a level still held high is also dropped at the interrupt sink.
  set_line(rx_irq_, rx_held_, false);
  set_line(tx_irq_, tx_held_, false);
}

// Length of one frame: start, data, parity and stop bits at 16 * (UBRDIV + 1) cycles each. Eight
// data bits, no parity and one stop bit make 10 bits; with UBRDIV 25 that is 4160 cycles, or 104
// us at 40 MHz.
Picos Uart::frame_time() const {
  uint32_t ulcon = stored(ULCON);
  uint64_t bits =
      1 + (5 + ULCON_WORD.get(ulcon)) + (ULCON_PARITY_BIT.in(ulcon) ? 1 : 0) + (ULCON_STOP.in(ulcon) ? 2 : 1);
  uint64_t cycles = bits * 16 * (static_cast<uint64_t>(stored(UBRDIV)) + 1);
  uint64_t hz = clock_.mclk_hz();
  // Without a clock the frame gets an enormous length instead of a division by zero.
  if (hz == 0) return kNever / 2;
  // Adding hz / 2 rounds to the nearest picosecond.
  return (cycles * kPsPerSecond + hz / 2) / hz;
}

// Line level during bit k of the frame: bit 0 is the low start bit, then the data follows, lowest
// bit first, then parity if there is any, and high stop bits.
bool UartFrame::level(unsigned k) const {
  if (k == 0) return false;
  if (k <= data_bits) return (byte >> (k - 1)) & 1;
  if (k == data_bits + 1 && has_parity()) {
    unsigned ones = 0;
    for (unsigned i = 0; i < data_bits; ++i) ones += (byte >> i) & 1;
    // For 0x41, which has two ones, odd parity sends 1 and even parity sends 0. The last two cases
    // send a fixed 1 or 0.
    switch (parity & 3) {
      case 0:
        return (ones & 1) == 0;  // odd: the ones, parity included, are odd
      case 1:
        return (ones & 1) != 0;  // even
      case 2:
        return true;
      default:
        return false;
    }
  }
  return true;  // stop bits
}

// Moves the next byte into the shifter if it is free and the transmitter can run; otherwise does
// nothing, so callers may try after any change. The frame counts from `at`, which can lie before
// now().
void Uart::start_tx(Picos at) {
  if (shifting_ || tx_.empty() || !tx_enabled() || !clock_on()) return;
  shift_byte_ = tx_.front();
  tx_.pop_front();
  shifting_ = true;
  tx_done_at_ = at + frame_time();
  tx_event_ = sched_.schedule_at(tx_done_at_, [this](Picos when) { tx_done(when); });
  // Looped-back frames are not reported, as they go to the receiver instead.
  if (frame_fn_ && !UCON_LOOPBACK.in(ucon())) {
    const uint32_t ulcon = stored(ULCON);
    UartFrame f;
    f.start = at;
    f.duration = tx_done_at_ - at;
    f.data_bits = 5 + ULCON_WORD.get(ulcon);
    // Only the bits sent are reported: with 5 data bits, 0xFF becomes 0x1F.
    f.byte = static_cast<uint8_t>(shift_byte_ & ((1u << f.data_bits) - 1));
    f.parity = ULCON_PARITY.get(ulcon);
    f.stop_bits = ULCON_STOP.in(ulcon) ? 2 : 1;
    frame_fn_(f);
  }
}

void Uart::tx_done(Picos when) {
  tx_event_ = 0;
  shifting_ = false;
  // Copied first because start_tx() may put the next byte into shift_byte_.
  uint8_t byte = shift_byte_;
  // The next frame starts where this one ended, so a stream does not drift
  // when the event runs a little late.
  start_tx(when);
  update_irq();
  if (UCON_LOOPBACK.in(ucon())) {
    deliver_rx(byte, when);
  } else if (tx_fn_) {
    tx_fn_(byte);
  }
}

void Uart::receive(uint8_t byte) {
  line_.push_back(byte);
  // One arrival event is pending at a time; line_arrival() schedules the one after it, so a burst
  // is spread out at line speed.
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
    // Timed from the nominal arrival, so a late event does not slow the stream.
    rx_arrive_at_ = when + frame_time();
    rx_event_ = sched_.schedule_at(rx_arrive_at_, [this](Picos w) { line_arrival(w); });
  }
  deliver_rx(byte, when);
}

void Uart::deliver_rx(uint8_t byte, Picos when) {
  // With the receiver off the byte is lost without an overrun.
  if (!receiver_enabled()) return;
  size_t cap = fifo() ? kFifoSize : 1;
  bool overrun = false;
  if (rx_.size() < cap) {
    rx_.push_back(byte);
  } else {
    // A full FIFO keeps its 16 bytes and drops the new one, while the single holding register
    // keeps the newest.
    overrun = true;
    stored(UERSTAT) |= UERSTAT_OVERRUN.mask();
    if (!fifo()) rx_.back() = byte;  // the holding register is overwritten
  }
  timed_out_ = false;
  // Each byte restarts the wait, so the timeout comes only after three frame times of silence.
  sched_.cancel(timeout_event_);
  if (fifo() && UCON_RXTIMEOUT.in(ucon())) {
    timeout_event_ = sched_.schedule_at(when + 3 * frame_time(), [this](Picos) { receive_timeout(); });
  }
  update_irq(true, overrun);
}

void Uart::receive_timeout() {
  timeout_event_ = 0;
  // The bytes may have been read, or the timeout disabled, since this was scheduled.
  if (!rx_.empty() && UCON_RXTIMEOUT.in(ucon())) {
    timed_out_ = true;
    update_irq();
  }
}

void Uart::gates_changed() {
  // Starts a byte that was queued while the clock was off. A frame already shifting is left to
  // finish.
  start_tx(sched_.now());
  update_irq();
}

// Uses the same thresholds as update_irq(), but only when the mode field selects this UART's DMA
// mode and the clock is on. A receive timeout also requests, so a tail shorter than the trigger
// gets fetched.
bool Uart::dma_request(bool tx) const {
  uint32_t ucon = stored(UCON), ufcon = stored(UFCON);
  if (tx) {
    if (UCON_TXMODE.get(ucon) != dma_mode_ || !clock_on()) return false;
    return fifo() ? tx_.size() <= kTxTrigger[UFCON_TXTRIG.get(ufcon)] : tx_.empty();
  }
  if (UCON_RXMODE.get(ucon) != dma_mode_ || !clock_on()) return false;
  return fifo() ? rx_.size() >= kRxTrigger[UFCON_RXTRIG.get(ufcon)] || (timed_out_ && !rx_.empty()) : !rx_.empty();
}

void Uart::set_line(unsigned source, bool& held, bool high) {
  // The sink is told only of changes; held must therefore match the last level it was given.
  if (held == high) return;
  held = high;
  irq_.set_level(source, high);
}

// Compares the queues with their triggers and signals by level or by pulse, as UCON selects.
// `arrived` and `overrun` describe the byte just delivered and are left false by callers that
// delivered none.
void Uart::update_irq(bool arrived, bool overrun) {
  uint32_t ucon = this->ucon(), ufcon = this->ufcon();
  bool rx_mode = UCON_RXMODE.get(ucon) == kModeIntPoll, tx_mode = UCON_TXMODE.get(ucon) == kModeIntPoll;
  bool rx_cond = rx_mode && (fifo() ? (rx_.size() >= kRxTrigger[UFCON_RXTRIG.get(ufcon)] || timed_out_) : !rx_.empty());
  bool tx_cond = tx_mode && (fifo() ? tx_.size() <= kTxTrigger[UFCON_TXTRIG.get(ufcon)] : tx_.empty());

  if (UCON_RXINTTYPE.in(ucon)) {
    set_line(rx_irq_, rx_held_, rx_cond);
  } else {
    // Drops a level left over from before a switch to pulse mode.
    set_line(rx_irq_, rx_held_, false);
    // With the FIFO, only the step into the condition pulses: at trigger 4 the fourth byte does,
    // the fifth does not, and the count must fall below 4 first. Without it, each arriving byte
    // pulses, even if the previous one is unread.
    bool pulse = fifo() ? (rx_cond && !rx_cond_) : (arrived && rx_mode);
    if (pulse) irq_.raise(rx_irq_);
  }
  if (UCON_TXINTTYPE.in(ucon)) {
    set_line(tx_irq_, tx_held_, tx_cond);
  } else {
    set_line(tx_irq_, tx_held_, false);
    if (tx_cond && !tx_cond_) irq_.raise(tx_irq_);
  }
  // Stored last, since the edge tests above need the previous values.
  rx_cond_ = rx_cond;
  tx_cond_ = tx_cond;
  if (overrun && UCON_RXERRINT.in(ucon)) irq_.raise(err_irq_);
  if (dma_fn_) dma_fn_();
}

uint32_t Uart::value(const RegDef& reg) const {
  switch (reg.id) {
    case UTRSTAT:
      // TXEMPTY looks at the queue alone; TXSHIFTEMPTY also needs the shifter to be idle.
      return (rx_.empty() ? 0u : UTRSTAT_RXREADY.mask()) | (tx_.empty() ? UTRSTAT_TXEMPTY.mask() : 0u) |
             (tx_.empty() && !shifting_ ? UTRSTAT_TXSHIFTEMPTY.mask() : 0u);
    case UFSTAT: {
      if (!fifo()) return 0;
      // 16 bytes read as a count of 0 with the full bit set, as on the chip.
      uint32_t v =
          UFSTAT_RXCOUNT.of(static_cast<uint32_t>(rx_.size())) | UFSTAT_TXCOUNT.of(static_cast<uint32_t>(tx_.size()));
      if (rx_.size() >= kFifoSize) v |= UFSTAT_RXFULL.mask();
      if (tx_.size() >= kFifoSize) v |= UFSTAT_TXFULL.mask();
      return v;
    }
    case URXH:
      return rx_.empty() ? last_rx_ : rx_.front();  // an empty FIFO gives the last byte again
    default:
      return stored(reg);
  }
}

// The side effects of a read live here, because value() is const and changes nothing.
void Uart::after_read(const RegDef& reg) {
  switch (reg.id) {
    case UERSTAT:
      stored(UERSTAT) = 0;
      break;
    case URXH:
      if (!rx_.empty()) {
        // Kept so that a read of the empty receiver can repeat it.
        last_rx_ = rx_.front();
        rx_.pop_front();
        if (rx_.empty()) timed_out_ = false;
        update_irq();
      }
      break;
    default:
      break;
  }
}

void Uart::on_write(const RegDef& reg, uint32_t /*old*/, uint32_t written) {
  switch (reg.id) {
    case UCON:
      if (!UCON_RXTIMEOUT.in(ucon())) {
        // Switching the timeout off also withdraws one that is pending or already signalled.
        sched_.cancel(timeout_event_);
        timed_out_ = false;
      }
      start_tx(sched_.now());
      update_irq();
      break;
    case UFCON:
      // The reset bits are taken from the value written, not from the stored register.
      if (UFCON_RXRESET.in(written)) {
        rx_.clear();
        timed_out_ = false;
      }
      if (UFCON_TXRESET.in(written)) tx_.clear();
      start_tx(sched_.now());
      update_irq();
      break;
    case UTXH: {
      auto byte = static_cast<uint8_t>(written);
      size_t cap = fifo() ? kFifoSize : 1;
      if (tx_.size() < cap) {
        tx_.push_back(byte);
      } else if (!fifo()) {
        tx_.back() = byte;
      }  // else: the FIFO is full and the byte is lost, as on the chip
      // Runs before update_irq(), so a byte that went straight to the shifter no longer counts as
      // queued.
      start_tx(sched_.now());
      update_irq();
      break;
    }
    default:
      break;  // ULCON and UBRDIV apply from the next frame; UMCON is stored
  }
}

// Gives the time until which a register's value can be relied on without a new read. The status
// registers hold until the next frame end or arrival, whichever comes first.
uint64_t Uart::stable_until(const RegDef& reg) const {
  switch (reg.id) {
    case UTRSTAT:
    case UFSTAT: {
      Picos t = kNever;
      if (shifting_) t = std::min(t, tx_done_at_);
      if (rx_event_ != 0) t = std::min(t, rx_arrive_at_);
      return t;
    }
    case UERSTAT:
    case URXH:
      return 0;  // reading changes them
    default:
      return kNever;
  }
}

namespace {
void save_bytes(StateWriter& w, const std::deque<uint8_t>& q) {
  w.u64(q.size());
  for (uint8_t b : q) w.u8(b);
}
void load_bytes(StateReader& r, std::deque<uint8_t>& q, size_t max) {
  q.clear();
  uint64_t n = r.u64();
  // The count is checked against the limit and the bytes left before anything is read; on failure
  // the queue stays empty.
  if (!r.expect(n <= max && n <= r.remaining(), "a FIFO longer than it can be")) return;
  for (uint64_t i = 0; i < n; ++i) q.push_back(r.u8());
}
}  // namespace

void Uart::save_state(StateWriter& w) const {
  save_bytes(w, tx_);
  save_bytes(w, rx_);
  save_bytes(w, line_);
  w.boolean(shifting_);
  w.u8(shift_byte_);
  w.u8(last_rx_);
  w.u64(tx_done_at_);
  w.u64(rx_arrive_at_);
  w.boolean(timed_out_);
  w.boolean(rx_cond_);
  w.boolean(tx_cond_);
  w.boolean(rx_held_);
  w.boolean(tx_held_);
  sched_.save_event(w, tx_event_);
  sched_.save_event(w, rx_event_);
  sched_.save_event(w, timeout_event_);
}

void Uart::load_state(StateReader& r) {
  // Events of the state being replaced must go first, or they would fire into the loaded one.
  sched_.cancel(tx_event_);
  sched_.cancel(rx_event_);
  sched_.cancel(timeout_event_);
  load_bytes(r, tx_, kFifoSize);
  load_bytes(r, rx_, kFifoSize);
  load_bytes(r, line_, size_t{1} << 24);  // host input still on the line
  shifting_ = r.boolean();
  shift_byte_ = r.u8();
  last_rx_ = r.u8();
  tx_done_at_ = r.u64();
  rx_arrive_at_ = r.u64();
  timed_out_ = r.boolean();
  rx_cond_ = r.boolean();
  tx_cond_ = r.boolean();
  rx_held_ = r.boolean();
  tx_held_ = r.boolean();
  // Callbacks cannot be saved, so each event is bound to its handler again, in the order
  // save_state() wrote them.
  tx_event_ = sched_.load_event(r, [this](Picos when) { tx_done(when); });
  rx_event_ = sched_.load_event(r, [this](Picos when) { line_arrival(when); });
  timeout_event_ = sched_.load_event(r, [this](Picos) { receive_timeout(); });
}

}  // namespace ev40
