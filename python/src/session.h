// One emulated board as the Python module drives it: the board library's
// Board with its image, EEPROM, UART logs and the helpers a test needs
// (symbols, calls, screen text, faults). Plain C++: the bindings in
// module.cpp translate its exceptions and release the GIL around run().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/loader.h"
#include "frontends/screen_compare.h"
#include "frontends/screen_text.h"

namespace ev40py {

using ev40::Picos;

// Errors, each one line, as the emulator words them.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ImageError : Error {
  using Error::Error;
};
struct EepromError : Error {
  using Error::Error;
};
struct SymbolError : Error {
  using Error::Error;
};
struct AddressError : Error {
  using Error::Error;
};
struct BusyError : Error {
  using Error::Error;
};
// The run stopped on an error (strict mode: an unimplemented address).
struct RunError : Error {
  using Error::Error;
};
// A snapshot that cannot be read, restored or written.
struct StateError : Error {
  using Error::Error;
};
struct TimeoutError : Error {
  TimeoutError(const std::string& what, std::string seen_) : Error(what), seen(std::move(seen_)) {}
  std::string seen;  // what the wait saw (UART bytes), may be empty
};

struct SessionOptions {
  std::string image;
  std::optional<std::string> eeprom;  // a file, created erased when missing; none: erased, in memory
  bool boot_ram = false;
  bool idle_skip = true;
  bool strict = false;
  std::optional<std::string> state;  // a snapshot to start from instead of power-on
};

class Session;

// One UART channel seen from the host: what the board sent (kept whole
// since the board was made, read() hands out what is new) and the bytes the
// host sends to its receiver.
class UartChannel {
 public:
  UartChannel(Session& s, unsigned index) : s_(s), index_(index) {}
  unsigned index() const { return index_; }
  Session& session() { return s_; }
  // Bytes sent since the last read() or expect().
  std::string read();
  // Everything sent since the board was made.
  const std::string& log() const { return log_; }
  // Runs the board until `text` has appeared in what is unread, for at most
  // `timeout` of emulated time; returns the unread bytes up to and including
  // the text (they are then read). TimeoutError carries what was seen.
  std::string expect(const std::string& text, Picos timeout, const std::function<bool()>& interrupted);
  void write(const std::string& bytes);

  // The board's transmitter calls this for every byte.
  void on_byte(uint8_t b);

 private:
  Session& s_;
  unsigned index_;
  std::string log_;
  size_t read_pos_ = 0;
  std::string pattern_;  // while an expect runs
  bool matched_ = false;
  size_t match_end_ = 0;
};

class Session {
 public:
  explicit Session(const SessionOptions& opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs for `dt` of emulated time. `interrupted` is asked between slices
  // (it may throw to abandon the run, which then stands where it stopped).
  // Returns "time" or "breakpoint"; throws RunError on a strict-mode stop.
  std::string run(Picos dt, const std::function<bool()>& interrupted);
  // Runs until the PC reaches `addr` or `limit` passes: true when reached.
  bool run_to(uint32_t addr, Picos limit, const std::function<bool()>& interrupted);

  Picos now() const { return board_->scheduler().now(); }
  uint64_t cycles() const { return board_->cpu().cycles(); }
  uint64_t skipped_cycles() const { return board_->cpu().skipped_cycles(); }
  bool idle_skip() const { return board_->cpu().idle_skip(); }
  void set_idle_skip(bool on) { board_->cpu().set_idle_skip(on); }
  uint32_t pc() const { return board_->cpu().pc(); }

  UartChannel& uart(unsigned i);

  // Inputs.
  void set_key(unsigned code, bool down);
  void set_button(unsigned which, bool down);  // 0 left, 1 right
  // Injected faults: "eeprom" "absent", "iic" "stuck", or "none" for either;
  // with a duration they clear by themselves.
  void fault(const std::string& device, const std::string& kind, std::optional<Picos> duration);
  // Contact bounce of the keypad (keys) or the push buttons.
  void set_bounce(bool keys, bool on);
  bool bounce(bool keys) const;

  // Outputs.
  bool led(unsigned i) const { return board_->led(i); }
  uint8_t segments() const { return board_->segments(); }
  const std::array<uint8_t, 320 * 240>& frame() const;
  void write_png(const std::string& path) const;

  // The firmware's text on the screen (needs an ELF with its font table).
  std::string text(int x, int y, int n, int size, int colour) const;
  std::optional<std::pair<int, int>> find_text(const std::string& text, int size, int colour) const;
  std::string screen_text(int size, int colour, int x0, int y0) const;

  // EEPROM contents; writes go to the file as well.
  std::string eeprom() const;
  void eeprom_write(unsigned addr, const std::string& data);

  // Symbols and memory.
  uint32_t symbol(const std::string& name) const;
  bool has_elf() const { return image_.elf.has_value(); }
  uint32_t read(uint32_t addr, unsigned width) const;
  void write(uint32_t addr, uint32_t value, unsigned width);
  uint32_t call(uint32_t addr, const std::vector<uint32_t>& args, Picos limit);

  // Snapshots, in the command line's --save-state format. A board loads
  // one of the image it runs (checked); the EEPROM file, if any, is
  // rewritten with the snapshot's contents. A failed load leaves the board
  // as it was.
  void save_state(const std::string& path);
  void load_state(const std::string& path);

  void power_cycle();
  void reset();
  void power_off();
  void power_on();
  bool powered() const { return board_->powered(); }

  // The screen against a reference PNG (whole screen or its region's size),
  // as a screen expectation compares it; ImageError for an unusable one.
  ev40::ScreenDiff compare(const std::string& reference, const std::optional<std::array<int, 4>>& region) const;
  // The difference image of that comparison.
  void write_diff(const std::string& reference, const std::string& out,
                  const std::optional<std::array<int, 4>>& region) const;

  const std::string& image_path() const { return opts_.image; }
  ev40::Board& board() { return *board_; }

  // Guards against use from two threads at once (the board is not shared).
  class Busy {
   public:
    explicit Busy(const Session& s);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    const Session& s_;
  };

  // For UartChannel: runs until `done()` or `end`, slice by slice.
  ev40::StopReason run_until(Picos end, const std::function<bool()>& done, const std::function<bool()>& interrupted);

 private:
  const ev40::ScreenText& reader() const;
  void check_fault_stop();

  SessionOptions opts_;
  std::unique_ptr<ev40::Board> board_;
  ev40::LoadedImage image_;
  std::unique_ptr<UartChannel> uart0_, uart1_;
  mutable std::optional<ev40::ScreenText> reader_;
  ev40::Scheduler::EventId fault_clear_[2] = {0, 0};  // eeprom, iic
  mutable std::atomic<bool> busy_{false};
  bool running_ = false;
};

}  // namespace ev40py
