// Signal trace of the board as a VCD file (IEEE 1364 value change dump),
// emulated time in nanoseconds, as GTKWave, sigrok and PulseView read it.
//
// VcdWriter is the file format: declare wires, then record changes at
// non-decreasing times (or schedule them for later); unchanged values are
// not written again. A vector wire NAME[w-1:0] comes with one single-bit
// wire per bit, NAME_0 ... NAME_<w-1>; in bits-only mode the vector itself
// is left out, for readers that take no vectors (sigrok's VCD input).
//
// VcdTrace hooks a board's outputs and inputs:
//   board.led_left, board.led_right        1 while the LED is lit
//   board.button_left, board.button_right  1 while the push button is held
//   board.key_0 ... board.key_F            1 while the keypad key is held
//   board.segs[7:0], board.segs_0..7       the 7-segment register
//   intpnd.<SOURCE>                        every INTPND bit (ADC ... EINT0)
//   uart0.txd                              UART0's transmit line, bit by bit
//                                          at the programmed rate and frame
//                                          format (idle high)
//   uart0.tx[7:0], uart0.tx_0..7           each byte UART0 has sent, at the
//   uart0.tx_strobe                        end of its frame; the strobe
//                                          pulses for 1 ns per byte, so
//                                          repeated bytes show
//   board.power                            1 while the board has power
//   fault.eeprom_absent, fault.iic_stuck,  1 while that fault is injected
//   fault.key_bounce, fault.button_bounce
// It listens to change notifications only (no polling, nothing scheduled on
// the board's clock), so tracing never changes what the board does. Beside
// the trace it writes a GTKWave save file (the VCD's name with .gtkw) that
// shows the signals grouped: board, interrupts, UART.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/observers.h"
#include "core/output_file.h"
#include "core/scheduler.h"

namespace ev40 {

class Board;

class VcdWriter {
 public:
  VcdWriter() = default;
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Opens the output file ("-": standard output). False with a one-line
  // reason on failure.
  bool open(const std::string& path, std::string& error);
  // Leave vectors out, give only their bits (before start()).
  void set_bits_only(bool on) { bits_only_ = on; }
  bool bits_only() const { return bits_only_; }
  bool is_open() const { return out_.is_open(); }

  // Declares a wire before start(); returns its handle. `scope` groups
  // wires (one level), `width` is 1..32 bits (a vector also gets its bits).
  int add_wire(const std::string& scope, const std::string& name, unsigned width, uint32_t initial = 0);
  // Writes the header and the initial values at time `t`.
  void start(Picos t);
  // Records a value at time `t` (earlier times than the last are taken as
  // the last: the file stays ordered).
  void change(Picos t, int wire, uint32_t value);
  // A value that the wire takes at a later time `t`: written once the trace
  // reaches `t` (by a later change, or at the end).
  void schedule(Picos t, int wire, uint32_t value);
  // Drops what is scheduled for the wire.
  void cancel(int wire);
  // 1 at `t`, back to 0 one nanosecond later.
  void pulse(Picos t, int wire);
  // Ends the trace at time `t` and closes the file. False with the reason
  // (the first write that failed, or the close) when the trace could not
  // be written whole.
  bool finish(Picos t, std::string& error);

  // Identifier code of the n-th wire (printable ASCII, as VCD wants).
  static std::string id_code(size_t n);

 private:
  struct Wire {
    std::string scope, name, id;
    unsigned width;
    uint32_t value;
    int first_bit = -1;  // a vector's bit wires follow it: first_bit .. first_bit + width - 1
    bool is_bit = false;
  };
  struct Pending {
    uint64_t ns;
    int wire;
    uint32_t value;
  };
  bool declared(const Wire& w) const { return !(bits_only_ && w.first_bit >= 0); }
  void at_time(uint64_t ns);
  void put_value(const Wire& w);
  void set(uint64_t ns, int wire, uint32_t value);
  void flush_pending(uint64_t upto_ns);

  OutputFile out_;
  std::vector<Wire> wires_;
  bool started_ = false;
  uint64_t now_ns_ = 0;
  bool time_written_ = false;
  bool bits_only_ = false;
  std::vector<Pending> pending_;  // scheduled changes, in no order
};

class VcdTrace {
 public:
  // Opens `path` (and the save file beside it) and starts tracing at the
  // board's current time. Check ok().
  VcdTrace(Board& board, const std::string& path, bool bits_only = false);
  // The GTKWave save file's name for a trace: .vcd replaced by .gtkw, or
  // .gtkw added.
  static std::string save_file_name(const std::string& vcd_path);
  ~VcdTrace();
  VcdTrace(const VcdTrace&) = delete;
  VcdTrace& operator=(const VcdTrace&) = delete;

  bool ok() const;
  const std::string& error() const { return error_; }
  // Ends the trace at the board's current time (also done by the
  // destructor); false, with the reason in error(), when the trace or its
  // save file could not be written.
  bool finish();

 private:
  struct State;
  Board& board_;
  std::string error_;
  // Shared with the board's hooks, which outlive this object on the board:
  // they hold it weakly and fall silent once the trace is gone.
  std::shared_ptr<State> st_;
  ObserverId input_obs_ = 0, uart_obs_ = 0, power_obs_ = 0, fault_obs_ = 0;
};

}  // namespace ev40
