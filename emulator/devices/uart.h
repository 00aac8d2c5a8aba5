// UART of the S3C44B0X (one instance per channel).
//
// Window: UART0 0x01D00000, UART1 0x01D04000; 0x2C bytes each.
// Lines: receive, transmit and error requests, given to the constructor
// (UART0: irq::kUrxd0, kUtxd0, kUerr01; UART1: kUrxd1, kUtxd1, kUerr01).
//
// Model:
// - Frame = start bit + 5..8 data bits (ULCON[1:0]) + parity bit
//   (ULCON[5] set) + 1 or 2 stop bits (ULCON[2]); a bit lasts
//   16 * (UBRDIV + 1) MCLK cycles, so a frame lasts
//   bits * 16 * (UBRDIV + 1) / MCLK, rounded to the picosecond, taken from
//   the clock when the frame starts. 64 MHz, UBRDIV 34, 8N1: 87.5 us.
// - Transmit: UFCON bit 0 selects the 16-byte FIFO, else a one-byte
//   holding register. A byte written to UTXH (lane 0) joins the FIFO; an
//   idle transmitter moves it at once into the shift register, which sends
//   it in one frame time; at the end of the frame the byte goes to the
//   on_tx() callback and the next byte moves in. So 16 bytes written at
//   once leave after exactly 16 frame times. A write to a full FIFO is
//   lost; in non-FIFO mode a write to a full holding register replaces it.
//   Nothing is sent while the transmit mode (UCON[3:2]) is 00.
// - Receive: receive() puts host bytes on the line; each reaches the
//   receiver one frame time after the previous (or after the call, on an
//   idle line), as a real serial line paces them. A byte arriving at a full
//   FIFO (16 bytes) is lost and sets UERSTAT's overrun bit (bit 0); in
//   non-FIFO mode it replaces the unread byte and sets the bit. A disabled
//   receiver (UCON[1:0] = 00) drops what arrives. URXH pops the FIFO (an
//   empty FIFO returns the last byte again). UERSTAT clears when read.
// - Status: UTRSTAT bit 0 receive data ready, bit 1 transmit buffer/FIFO
//   empty, bit 2 transmitter empty (buffer and shift register).
//   UFSTAT (FIFO mode; 0 otherwise): [3:0] receive count, [8] receive FIFO
//   full, [7:4] transmit count, [9] transmit FIFO full; with 16 bytes the
//   count field reads 0 and the full bit is set, as on the chip. The byte
//   in the shift register is not counted.
// - Interrupts, in interrupt/polling mode (UCON mode 01) only:
//     receive: FIFO: count >= trigger (4, 8, 12, 16 by UFCON[5:4]) or the
//       receive time-out (UCON bit 7: FIFO not empty and nothing received
//       for 3 frame times); non-FIFO: a byte waiting.
//     transmit: FIFO: count <= trigger (0, 4, 8, 12 by UFCON[7:6]);
//       non-FIFO: holding register empty.
//   Level type (UCON bit 8 receive, bit 9 transmit): the request follows
//   the condition (IrqSink::set_level). Pulse type: a request (raise) each
//   time the condition becomes true; in non-FIFO receive, each byte
//   received. So enabling the transmitter with an empty FIFO requests at
//   once. Error (UCON bit 6): a pulse on each overrun.
// - Loop-back (UCON bit 5): transmitted bytes go to this UART's receiver
//   instead of on_tx().
//
// - DMA: transmit or receive mode 10 on UART0, 11 on UART1, hands the
//   channel to BDMA0 or BDMA1: no interrupt of that direction; the request
//   (dma_request()) stands while the interrupt condition of that direction
//   would (transmit: the holding register empty, or the FIFO at or below
//   its trigger; receive: a byte waiting, or the FIFO at its trigger or
//   timed out), and on_dma_change() hears every time it may have changed.
//   The other DMA value of a channel (11 on UART0, 10 on UART1) requests
//   nothing.
// - Clock gate (CLKCON bit 8 UART0, 9 UART1): while it is off no frame
//   starts and the receiver takes nothing (receiver_enabled() is false, so
//   the host's bytes wait on the line); a frame already on the line ends.
//   Register accesses are reported (Device::gate_by).
//
// Left out and judgement calls:
// - Parity, framing and break errors (the host sends clean frames at the
//   programmed rate), infra-red mode (timed as normal), send-break
//   (UCON bit 4 stored), modem control: UMCON is stored, auto flow control
//   never holds the transmitter back, UMSTAT reads CTS active (the host is
//   always ready).
// - A change of MCLK or UBRDIV applies from the next frame.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

// One frame on the transmit line, as it starts: the line is low for the
// start bit, then carries the data bits (least significant first), the
// parity bit if any and the stop bits (high, as the idle line).
struct UartFrame {
  Picos start = 0;     // when the start bit begins
  Picos duration = 0;  // the whole frame; each bit lasts duration / bits()
  uint8_t byte = 0;
  unsigned data_bits = 8;  // 5..8
  // ULCON[5:3]: 0xx none, 100 odd, 101 even, 110 always 1, 111 always 0.
  unsigned parity = 0;
  unsigned stop_bits = 1;  // 1 or 2

  bool has_parity() const { return parity & 4; }
  unsigned bits() const { return 1 + data_bits + (has_parity() ? 1 : 0) + stop_bits; }
  // Level of the line during the k-th bit of the frame (0: the start bit).
  bool level(unsigned k) const;
};

class Uart final : public Device {
 public:
  static constexpr uint32_t kSize = 0x2C;
  static constexpr uint32_t kUart0Base = 0x01D00000, kUart1Base = 0x01D04000;
  static constexpr size_t kFifoSize = 16;

  // Rows the model has no behaviour for (UMCON, UMSTAT) need no name here.
  enum Reg : unsigned { ULCON, UCON, UFCON, UTRSTAT, UERSTAT, UFSTAT, UTXH, URXH, UBRDIV };
  static constexpr RegDef kRegs[] = {
      RegDef(ULCON, "ULCON", 0x00).mask(0x7F),
      RegDef(UCON, "UCON", 0x04).mask(0x3FF),
      RegDef(UFCON, "UFCON", 0x08).mask(0xF1),  // the FIFO reset bits act and read 0
      RegDef("UMCON", 0x0C).mask(0x11),
      RegDef(UTRSTAT, "UTRSTAT", 0x10).resets_to(0x6).ro(0x7),
      RegDef(UERSTAT, "UERSTAT", 0x14).ro(0x1).side_effects(),  // cleared by the read
      RegDef(UFSTAT, "UFSTAT", 0x18).ro(0x3FF),
      RegDef("UMSTAT", 0x1C).resets_to(0x1).ro(0x1),  // CTS active: the host is always ready
      RegDef(UTXH, "UTXH", 0x20).wo().byte(),
      RegDef(URXH, "URXH", 0x24).ro(0xFF).byte().side_effects(),  // pops the receive FIFO
      RegDef(UBRDIV, "UBRDIV", 0x28).mask(0xFFFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kUartFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field ULCON_WORD{0, 2};  // 5..8 data bits
  static constexpr Field ULCON_STOP{2};     // two stop bits
  static constexpr Field ULCON_PARITY{3, 3};
  static constexpr Field ULCON_PARITY_BIT{5};  // a parity bit is sent
  static constexpr Field ULCON_IR{6};
  static constexpr Field UCON_RXMODE{0, 2};
  static constexpr Field UCON_TXMODE{2, 2};
  static constexpr Field UCON_BREAK{4};
  static constexpr Field UCON_LOOPBACK{5};
  static constexpr Field UCON_RXERRINT{6};
  static constexpr Field UCON_RXTIMEOUT{7};
  static constexpr Field UCON_RXINTTYPE{8};  // 1: level request
  static constexpr Field UCON_TXINTTYPE{9};
  static constexpr Field UFCON_ENABLE{0};
  static constexpr Field UFCON_RXRESET{1};
  static constexpr Field UFCON_TXRESET{2};
  static constexpr Field UFCON_RXTRIG{4, 2};
  static constexpr Field UFCON_TXTRIG{6, 2};
  static constexpr Field UTRSTAT_RXREADY{0};
  static constexpr Field UTRSTAT_TXEMPTY{1};
  static constexpr Field UTRSTAT_TXSHIFTEMPTY{2};
  static constexpr Field UERSTAT_OVERRUN{0};
  static constexpr Field UFSTAT_RXCOUNT{0, 4};
  static constexpr Field UFSTAT_TXCOUNT{4, 4};
  static constexpr Field UFSTAT_RXFULL{8};
  static constexpr Field UFSTAT_TXFULL{9};
  static constexpr unsigned kModeIntPoll = 1;  // UCON receive/transmit mode: interrupt or polling

  Uart(std::string name, uint32_t base, Scheduler& sched, const ClockTree& clock, IrqSink& irq, unsigned rx_irq,
       unsigned tx_irq, unsigned err_irq);
  ~Uart() override;

  uint64_t stable_until(const RegDef& reg) const override;

  // Each byte as it leaves the shift register (one receiver; a new call
  // replaces the previous one).
  void on_tx(std::function<void(uint8_t)> fn) { tx_fn_ = std::move(fn); }
  // Each frame as it starts on the transmit line (not in loop-back, where
  // nothing goes out); for traces. One observer; nullptr removes it.
  void on_tx_frame(std::function<void(const UartFrame&)> fn) { frame_fn_ = std::move(fn); }
  // Host input: the byte is put on the receive line.
  void receive(uint8_t byte);
  // The receiver takes what arrives (UCON receive mode not 00, clock on).
  bool receiver_enabled() const { return rx_enabled() && clock_on(); }
  void gates_changed() override;

  // DMA request of the transmitter (tx) or the receiver, in the UART's DMA
  // mode; and who hears that it may have changed (the BDMA channel).
  bool dma_request(bool tx) const;
  void on_dma_change(std::function<void()> fn) { dma_fn_ = std::move(fn); }
  // Bytes the receiver holds at most: the FIFO, or the holding register.
  size_t rx_capacity() const { return fifo() ? kFifoSize : 1; }

  // Duration of one frame at the current settings.
  Picos frame_time() const;
  size_t tx_fifo_count() const { return tx_.size(); }
  size_t rx_fifo_count() const { return rx_.size(); }
  size_t line_backlog() const { return line_.size(); }

 private:
  uint32_t value(const RegDef& reg) const override;
  void after_read(const RegDef& reg) override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  uint32_t ulcon() const { return stored(ULCON); }
  uint32_t ucon() const { return stored(UCON); }
  uint32_t ufcon() const { return stored(UFCON); }
  bool fifo() const { return UFCON_ENABLE.in(ufcon()); }
  bool tx_enabled() const { return UCON_TXMODE.get(ucon()) != 0; }
  bool rx_enabled() const { return UCON_RXMODE.get(ucon()) != 0; }
  void start_tx(Picos at);
  void tx_done(Picos when);
  void line_arrival(Picos when);
  void deliver_rx(uint8_t byte, Picos when);
  void receive_timeout();
  // Recomputes the three requests from the state. `arrived`: a byte just
  // entered the receiver; `overrun`: it overran.
  void update_irq(bool arrived = false, bool overrun = false);
  void set_line(unsigned source, bool& held, bool high);

  Scheduler& sched_;
  const ClockTree& clock_;
  IrqSink& irq_;
  unsigned rx_irq_, tx_irq_, err_irq_;
  std::function<void(uint8_t)> tx_fn_;
  std::function<void(const UartFrame&)> frame_fn_;
  std::function<void()> dma_fn_;
  unsigned dma_mode_;  // the UCON mode value that hands this channel to its BDMA

  std::deque<uint8_t> tx_, rx_, line_;
  bool shifting_ = false;
  uint8_t shift_byte_ = 0, last_rx_ = 0;
  Picos tx_done_at_ = 0, rx_arrive_at_ = 0;
  Scheduler::EventId tx_event_ = 0, rx_event_ = 0, timeout_event_ = 0;
  bool timed_out_ = false;
  bool rx_cond_ = false, tx_cond_ = false, rx_held_ = false, tx_held_ = false;
};

// Uart's named fields by register, for descriptions of the model.
inline constexpr FieldDef kUartFields[] = {
    {"ULCON", "WORD", Uart::ULCON_WORD},           {"ULCON", "STOP", Uart::ULCON_STOP},
    {"ULCON", "PARITY", Uart::ULCON_PARITY},       {"ULCON", "IR", Uart::ULCON_IR},
    {"UCON", "RXMODE", Uart::UCON_RXMODE},         {"UCON", "TXMODE", Uart::UCON_TXMODE},
    {"UCON", "BREAK", Uart::UCON_BREAK},           {"UCON", "LOOPBACK", Uart::UCON_LOOPBACK},
    {"UCON", "RXERRINT", Uart::UCON_RXERRINT},     {"UCON", "RXTIMEOUT", Uart::UCON_RXTIMEOUT},
    {"UCON", "RXINTTYPE", Uart::UCON_RXINTTYPE},   {"UCON", "TXINTTYPE", Uart::UCON_TXINTTYPE},
    {"UFCON", "ENABLE", Uart::UFCON_ENABLE},       {"UFCON", "RXRESET", Uart::UFCON_RXRESET},
    {"UFCON", "TXRESET", Uart::UFCON_TXRESET},     {"UFCON", "RXTRIG", Uart::UFCON_RXTRIG},
    {"UFCON", "TXTRIG", Uart::UFCON_TXTRIG},       {"UTRSTAT", "RXREADY", Uart::UTRSTAT_RXREADY},
    {"UTRSTAT", "TXEMPTY", Uart::UTRSTAT_TXEMPTY}, {"UTRSTAT", "TXSHIFTEMPTY", Uart::UTRSTAT_TXSHIFTEMPTY},
    {"UERSTAT", "OVERRUN", Uart::UERSTAT_OVERRUN}, {"UFSTAT", "RXCOUNT", Uart::UFSTAT_RXCOUNT},
    {"UFSTAT", "TXCOUNT", Uart::UFSTAT_TXCOUNT},   {"UFSTAT", "RXFULL", Uart::UFSTAT_RXFULL},
    {"UFSTAT", "TXFULL", Uart::UFSTAT_TXFULL},
};
static_assert(fields_valid(Uart::kRegs, kUartFields));
inline std::span<const FieldDef> Uart::fields() const {
  return kUartFields;
}

}  // namespace ev40
