/*
 * Records the board's signals as a value change dump, in two layers. VcdWriter keeps the wires
 * with their last values, writes differences only, and holds a list of future changes that it
 * merges in time order when a later change arrives. VcdTrace declares the board's wires, starts
 * the writer and then registers callbacks that turn board notifications into change(), pulse() and
 * schedule() calls. Wires must be declared before start(), which gives them their codes, and
 * finish() writes whatever is still scheduled before it closes the file.
 */
#include "frontends/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/board.h"
#include "board/wiring.h"
#include "core/output_file.h"
#include "devices/intc.h"
#include "devices/ioports.h"
#include "devices/keypad.h"
#include "devices/segs.h"
#include "devices/uart.h"

namespace ev40 {

// --- VcdWriter ---

VcdWriter::~VcdWriter() = default;

bool VcdWriter::open(const std::string& path, std::string& error) {
  // Never blocks (a FIFO without a reader is refused); every write is
  // checked from here on.
  return out_.open(path, "the trace", error);
}

// The least significant digit comes first: 0 gives "!", 93 gives "~" and 94 gives "!" followed by
// a double quote. The loop runs at least once, so 0 still gets a character.
std::string VcdWriter::id_code(size_t n) {
  // Base 94 over '!'..'~'.
  std::string id;
  do {
    id += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n > 0);
  return id;
}

// The handle is the wire's index in wires_, and a vector's bits take the indexes right after it.
// An 8-bit wire declared first has handle 0 and bits 1 to 8, so the next wire gets 9. Widths
// outside 1 to 32 are clamped, not refused.
int VcdWriter::add_wire(const std::string& scope, const std::string& name, unsigned width, uint32_t initial) {
  if (width < 1) width = 1;
  if (width > 32) width = 32;
  // Width 32 needs no mask and must skip this, since shifting a 32-bit value by 32 is undefined.
  if (width < 32) initial &= (1u << width) - 1;
  const int handle = static_cast<int>(wires_.size());
  wires_.push_back(Wire{scope, name, "", width, initial});
  if (width > 1) {
    // Reached by index because the push_back calls below may move the elements. The bit wires keep
    // first_bit at -1, which stops set() from descending further.
    wires_[static_cast<size_t>(handle)].first_bit = handle + 1;
    for (unsigned b = 0; b < width; ++b) {
      Wire bit{scope, name + "_" + std::to_string(b), "", 1, (initial >> b) & 1};
      bit.is_bit = true;
      wires_.push_back(bit);
    }
  }
  return handle;
}

// Writes no time mark; the caller must have done that. Digits go from the top bit down, so 0x05 on
// an 8-bit wire gives "b00000101" and the code, while a single bit stands right before its code
// without a space.
void VcdWriter::put_value(const Wire& w) {
  if (!declared(w)) return;
  if (w.width == 1) {
    out_.print("%c%s\n", (w.value & 1) ? '1' : '0', w.id.c_str());
    return;
  }
  char bits[33];
  for (unsigned i = 0; i < w.width; ++i) bits[i] = (w.value >> (w.width - 1 - i)) & 1 ? '1' : '0';
  bits[w.width] = 0;
  out_.print("b%s %s\n", bits, w.id.c_str());
}

void VcdWriter::start(Picos t) {
  if (!out_.is_open() || started_) return;
  started_ = true;
  // Identifier codes for the declared wires only, in order.
  size_t n = 0;
  for (Wire& w : wires_) {
    if (declared(w)) w.id = id_code(n++);
  }
  out_.print(
      "$date\n  emulated time\n$end\n"
      "$version\n  ev40sim\n$end\n"
      "$timescale 1ns $end\n");
  // Wires grouped by scope, in the order the scopes first appear.
  std::vector<std::string> scopes;
  // Wires of one scope need not be adjacent: VcdTrace adds board.power after the uart0 wires.
  // Collecting the names first gives each scope a single block.
  for (const Wire& w : wires_) {
    bool seen = false;
    for (const auto& s : scopes) seen = seen || s == w.scope;
    if (!seen) scopes.push_back(w.scope);
  }
  for (const auto& s : scopes) {
    out_.print("$scope module %s $end\n", s.c_str());
    for (const Wire& w : wires_) {
      if (w.scope != s || !declared(w)) continue;
      if (w.width == 1) {
        out_.print("$var wire 1 %s %s $end\n", w.id.c_str(), w.name.c_str());
      } else {
        out_.print("$var wire %u %s %s [%u:0] $end\n", w.width, w.id.c_str(), w.name.c_str(), w.width - 1);
      }
    }
    out_.print("$upscope $end\n");
  }
  out_.print("$enddefinitions $end\n");
  // Picoseconds are cut down to whole nanoseconds, so 1999 ps is filed under 1.
  now_ns_ = t / 1000;
  out_.print("#%llu\n$dumpvars\n", static_cast<unsigned long long>(now_ns_));
  for (const Wire& w : wires_) put_value(w);
  out_.print("$end\n");
  // The mark for this nanosecond is already in the file, so changes that fall in it must not write
  // it again.
  time_written_ = true;
}

void VcdWriter::flush_pending(uint64_t upto_ns) {
  // Scheduled changes are written in time order (for equal times, in the
  // order they were scheduled) before anything later.
  while (!pending_.empty()) {
    size_t first = 0;
    for (size_t i = 1; i < pending_.size(); ++i) {
      // The strict comparison keeps the earliest scheduled of equal times, which also relies on
      // the list staying in the order of insertion.
      if (pending_[i].ns < pending_[first].ns) first = i;
    }
    // Copied because the erase below moves or destroys the element.
    Pending p = pending_[first];
    if (p.ns > upto_ns) break;
    pending_.erase(pending_.begin() + static_cast<long>(first));
    set(p.ns, p.wire, p.value);
  }
}

// Writes a time mark once per distinct time and never goes back. With the trace at 500, a change
// at 480 is filed under 500.
void VcdWriter::at_time(uint64_t ns) {
  if (ns > now_ns_) {
    now_ns_ = ns;
    time_written_ = false;
  }
  if (!time_written_) {
    out_.print("#%llu\n", static_cast<unsigned long long>(now_ns_));
    time_written_ = true;
  }
}

// Applies one value and passes it on to the bit wires, each of which again writes only if it
// differs. A vector going from 0x01 to 0x03 writes itself and bit 1. In bits-only mode the vector
// writes nothing, but its value must still be kept for the comparison.
void VcdWriter::set(uint64_t ns, int wire, uint32_t value) {
  // The reference stays valid through the recursive calls because set() adds no wires.
  Wire& w = wires_[static_cast<size_t>(wire)];
  if (w.width < 32) value &= (1u << w.width) - 1;
  if (value == w.value) return;
  w.value = value;
  if (declared(w)) {
    at_time(ns);
    put_value(w);
  }
  for (unsigned b = 0; w.first_bit >= 0 && b < w.width; ++b)
    set(ns, w.first_bit + static_cast<int>(b), (value >> b) & 1);
}

void VcdWriter::change(Picos t, int wire, uint32_t value) {
  if (!out_.is_open() || wire < 0 || static_cast<size_t>(wire) >= wires_.size()) return;
  // Before the header is out, values are only stored; start() then dumps the latest ones as the
  // initial state.
  if (!started_) {
    Wire& w = wires_[static_cast<size_t>(wire)];
    if (w.width < 32) value &= (1u << w.width) - 1;
    w.value = value;
    for (unsigned b = 0; w.first_bit >= 0 && b < w.width; ++b)
      wires_[static_cast<size_t>(w.first_bit) + b].value = (value >> b) & 1;
    return;
  }
  uint64_t ns = t / 1000;
  // Scheduled changes due up to and including this time go first, so the new value is the one that
  // stands.
  flush_pending(ns);
  set(ns, wire, value);
}

void VcdWriter::schedule(Picos t, int wire, uint32_t value) {
  if (!out_.is_open() || !started_ || wire < 0 || static_cast<size_t>(wire) >= wires_.size()) return;
  // A time already passed is raised to the trace's current time, so the entry sorts correctly
  // against the others.
  pending_.push_back(Pending{std::max<uint64_t>(t / 1000, now_ns_), wire, value});
}

// The entries that stay keep their order, which decides between equal times in flush_pending().
void VcdWriter::cancel(int wire) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [wire](const Pending& p) { return p.wire == wire; }),
                 pending_.end());
}

// Two pulses at 100 ns: the first writes 1 at 100 and schedules 0 for 101. The second finds that
// entry, moves to 102, lets the flush write the 0 at 101, writes 1 at 102 and schedules 0 for 103.
// The trace is then ahead of the board, and a change at 100 would be filed under 102.
void VcdWriter::pulse(Picos t, int wire) {
  if (!out_.is_open() || !started_ || wire < 0 || static_cast<size_t>(wire) >= wires_.size()) return;
  uint64_t ns = std::max<uint64_t>(t / 1000, now_ns_);
  // A pulse of this wire still high ends first; the new one starts after it,
  // so two pulses in one nanosecond stay two pulses.
  for (const auto& p : pending_) {
    if (p.wire == wire) ns = std::max(ns, p.ns + 1);
  }
  flush_pending(ns);
  set(ns, wire, 1);
  pending_.push_back(Pending{ns + 1, wire, 0});
}

bool VcdWriter::finish(Picos t, std::string& error) {
  if (!out_.is_open()) return true;
  // A trace closed before it was started still gets its header and initial values.
  if (!started_) start(t);
  // Writes out everything scheduled, even past t, so a pulse begun at the very end still falls.
  flush_pending(~0ull);
  // The closing mark shows how long the last values held; if the flush went beyond t, it does not
  // step back.
  at_time(t / 1000);
  return out_.close(error);
}

// --- VcdTrace ---

namespace {

// The position is the bit number in INTPND. The constructor and set_pending() both index by it, so
// the order must not change.
constexpr const char* kSourceNames[26] = {
    "ADC",    "RTC",    "UTXD1",  "UTXD0",    "SIO",    "IIC",    "URXD1", "URXD0", "TIMER5",
    "TIMER4", "TIMER3", "TIMER2", "TIMER1",   "TIMER0", "UERR01", "WDT",   "BDMA1", "BDMA0",
    "ZDMA1",  "ZDMA0",  "TICK",   "EINT4567", "EINT3",  "EINT2",  "EINT1", "EINT0",
};

}  // namespace

// The wire handles are all 0 until the constructor fills them in, so no callback may be registered
// before that.
struct VcdTrace::State {
  Board& board;
  VcdWriter w;
  int led[2]{}, button[2]{}, key[16]{}, segs = 0, tx = 0, tx_strobe = 0, txd = 0, power = 0, fault[4]{};
  int intpnd[26]{};
  bool finished = false;

  explicit State(Board& b) : board(b) {}
  Picos now() const { return board.scheduler().now(); }

  // All 26 bits are passed on each time; change() drops those that did not move.
  void set_pending(uint32_t p) {
    Picos t = now();
    for (unsigned i = 0; i < 26; ++i) w.change(t, intpnd[i], (p >> i) & 1);
  }
  // Everything the board shows, read back (after a reset the models are
  // back at their reset state without telling anyone).
  void sample_all() {
    Picos t = now();
    for (unsigned i = 0; i < 2; ++i) w.change(t, led[i], board.led(i));
    w.change(t, segs, board.segments());
    set_pending(board.intc().pending());
    // A frame cut off by the reset ends with the line idle.
    w.cancel(txd);
    w.change(t, txd, 1);
  }
};

namespace {

// The save file: GTKWave's trace flags (right-justified binary, hex, ASCII;
// the blank rows that begin and end a group), one signal a line.
constexpr const char *kBin = "@28", *kHex = "@22", *kAscii = "@820", *kGroupBegin = "@800200", *kGroupEnd = "@1000200";

// The signal names here must match the scopes and names the constructor declares; renaming a wire
// means changing both places.
void write_save_file(OutputFile& g, const std::string& path, bool bits_only, const char* const fault_names[4]) {
  std::string dumpfile = path;
  // The directory is dropped, so "out/run.vcd" is named as "run.vcd" inside its save file.
  if (auto slash = dumpfile.rfind('/'); slash != std::string::npos) dumpfile.erase(0, slash + 1);
  g.print(
      "[*] GTKWave save file written by ev40sim: gtkwave %s %s\n"
      "[dumpfile] \"%s\"\n[timestart] 0\n[size] 1400 900\n[signals_width] 220\n"
      "[sst_expanded] 1\n[sst_width] 220\n",
      dumpfile.c_str(), VcdTrace::save_file_name(dumpfile).c_str(), dumpfile.c_str());
  auto bit = [&g](const char* signal) { g.print("%s\n%s\n", kBin, signal); };
  auto vector = [&g, bits_only](const char* flags, const std::string& signal) {
    // A bits-only trace has no vector: GTKWave joins the bits into one.
    g.print("%s\n", flags);
    if (!bits_only) {
      g.print("%s[7:0]\n", signal.c_str());
      return;
    }
    g.print("#{%s[7:0]}", signal.c_str());
    // Bits are listed from 7 down to 0, so the joined value reads with the top bit first.
    for (int b = 7; b >= 0; --b) g.print(" %s_%d", signal.c_str(), b);
    g.print("\n");
  };
  auto group = [&g](const char* flags, const char* name) { g.print("%s\n-%s\n", flags, name); };
  group(kGroupBegin, "Board");
  bit("board.led_left");
  bit("board.led_right");
  bit("board.button_left");
  bit("board.button_right");
  bit("board.power");
  for (unsigned k = 0; k < 16; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "board.key_%X", k);
    bit(name);
  }
  vector(kHex, "board.segs");
  group(kGroupEnd, "Board");
  group(kGroupBegin, "Interrupts");
  for (const char* src : kSourceNames) bit(("intpnd." + std::string(src)).c_str());
  group(kGroupEnd, "Interrupts");
  group(kGroupBegin, "UART0");
  bit("uart0.txd");
  vector(kAscii, "uart0.tx");
  bit("uart0.tx_strobe");
  group(kGroupEnd, "UART0");
  group(kGroupBegin, "Faults");
  for (unsigned f = 0; f < 4; ++f) bit(("fault." + std::string(fault_names[f])).c_str());
  group(kGroupEnd, "Faults");
}

}  // namespace

// "run.vcd" gives "run.gtkw" and "run.out" gives "run.out.gtkw". The match is case-sensitive, and
// a path that is just ".vcd" keeps it, giving ".vcd.gtkw".
std::string VcdTrace::save_file_name(const std::string& vcd_path) {
  std::string base = vcd_path;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".vcd") == 0) base.resize(base.size() - 4);
  return base + ".gtkw";
}

// A failure at any step leaves its reason in error_ and returns before the callbacks are
// registered, so the board then reports nothing to this trace.
VcdTrace::VcdTrace(Board& board, const std::string& path, bool bits_only)
    : board_(board), st_(std::make_shared<State>(board)) {
  State& s = *st_;
  s.w.set_bits_only(bits_only);
  if (!s.w.open(path, error_)) return;
  s.led[0] = s.w.add_wire("board", "led_left", 1, board.led(0));
  s.led[1] = s.w.add_wire("board", "led_right", 1, board.led(1));
  s.button[0] = s.w.add_wire("board", "button_left", 1, 0);
  s.button[1] = s.w.add_wire("board", "button_right", 1, 0);
  for (unsigned k = 0; k < 16; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "key_%X", k);
    s.key[k] = s.w.add_wire("board", name, 1, board.keypad().key_down(k));
  }
  s.segs = s.w.add_wire("board", "segs", 8, board.segments());
  uint32_t p = board.intc().pending();
  for (unsigned i = 0; i < 26; ++i) s.intpnd[i] = s.w.add_wire("intpnd", kSourceNames[i], 1, (p >> i) & 1);
  s.txd = s.w.add_wire("uart0", "txd", 1, 1);
  s.tx = s.w.add_wire("uart0", "tx", 8, 0);
  s.tx_strobe = s.w.add_wire("uart0", "tx_strobe", 1, 0);
  s.power = s.w.add_wire("board", "power", 1, board.powered());
  static constexpr const char* kFaultNames[4] = {"eeprom_absent", "iic_stuck", "key_bounce", "button_bounce"};
  for (unsigned f = 0; f < 4; ++f)
    s.fault[f] = s.w.add_wire("fault", kFaultNames[f], 1, board.fault(static_cast<Board::Fault>(f)));
  // Must come before the callbacks: schedule() and pulse() drop what they are given until the
  // trace has started.
  s.w.start(board.scheduler().now());

  // The save file beside the trace (none for a trace on standard output):
  // the signals in groups.
  std::string gtkw_path = path == "-" ? std::string() : save_file_name(path);
  if (!gtkw_path.empty()) {
    OutputFile g;
    if (!g.open(gtkw_path, "the GTKWave save file", error_, true)) return;
    write_save_file(g, path, bits_only, kFaultNames);
    if (!g.close(error_)) return;
  }

  // A strong pointer in the callbacks would keep State, with its output file, alive for as long as
  // the board holds them.
  std::weak_ptr<State> weak = st_;
  board.intc().on_pending_change([weak](uint32_t pending) {
    if (auto s = weak.lock()) s->set_pending(pending);
  });
  board.ports().on_output_change([weak](Port port, unsigned pin, bool) {
    auto s = weak.lock();
    if (!s) return;
    // The pin's own level is ignored; board.led() is asked instead whether the LED is lit.
    for (unsigned i = 0; i < 2; ++i) {
      if (port == wiring::kLed[i].port && pin == wiring::kLed[i].pin) s->w.change(s->now(), s->led[i], s->board.led(i));
    }
  });
  board.segs().on_change([weak](uint8_t value) {
    if (auto s = weak.lock()) s->w.change(s->now(), s->segs, value);
  });
  input_obs_ = board.add_input_observer([weak](Board::Input what, unsigned index, bool down) {
    auto s = weak.lock();
    if (!s) return;
    // The index is checked because it selects a handle in a fixed array.
    if (what == Board::Input::Key && index < 16) s->w.change(s->now(), s->key[index], down);
    if (what == Board::Input::Button && index < 2) s->w.change(s->now(), s->button[index], down);
  });
  uart_obs_ = board.uart(0).add_tx_observer([weak](uint8_t byte) {
    auto s = weak.lock();
    if (!s) return;
    // The byte goes out before the strobe, so a reader that samples at the strobe's rise finds the
    // new value.
    s->w.change(s->now(), s->tx, byte);
    s->w.pulse(s->now(), s->tx_strobe);
  });
  // The transmit line, drawn bit by bit as each frame starts.
  board.uart(0).model().on_tx_frame([weak](const UartFrame& f) {
    auto s = weak.lock();
    // The limit also keeps f.duration * k below kNever for k up to 64.
    if (!s || f.duration >= kNever / 64) return;  // no clock: the frame never ends
    const unsigned n = f.bits();
    // Multiplying before dividing keeps rounding from adding up: for 86805555 ps and 10 bits, bit
    // 9 starts at 78124999, where nine rounded bit times would give 78124995.
    for (unsigned k = 0; k < n; ++k) s->w.schedule(f.start + f.duration * k / n, s->txd, f.level(k));
    // The line is idle again at the frame's end (the last stop bit is high).
  });
  board.on_reset([weak] {
    if (auto s = weak.lock()) s->sample_all();
  });
  power_obs_ = board.add_power_observer([weak](bool on) {
    auto s = weak.lock();
    if (!s) return;
    // Power is recorded first, then the outputs are read back, since they may have changed with
    // it.
    s->w.change(s->now(), s->power, on);
    s->sample_all();
  });
  fault_obs_ = board.add_fault_observer([weak](Board::Fault f, bool on) {
    if (auto s = weak.lock()) s->w.change(s->now(), s->fault[static_cast<unsigned>(f)], on);
  });
}

// The trace is finished while the board and State still exist. The callbacks on the ports, the
// segments and the reset are not taken off here; they find their weak pointer expired.
VcdTrace::~VcdTrace() {
  finish();
  board_.intc().on_pending_change(nullptr);
  board_.remove_input_observer(input_obs_);
  board_.uart(0).remove_tx_observer(uart_obs_);
  board_.uart(0).model().on_tx_frame(nullptr);
  board_.remove_power_observer(power_obs_);
  board_.remove_fault_observer(fault_obs_);
}

bool VcdTrace::ok() const {
  return error_.empty() && st_->w.is_open();
}

bool VcdTrace::finish() {
  if (st_->finished) return error_.empty();
  // Set before the writer is closed, so a failed finish is not tried again and later calls just
  // repeat the result.
  st_->finished = true;
  return st_->w.finish(board_.scheduler().now(), error_);
}

}  // namespace ev40
