/*
 * Drives one emulated board for the Python module, turning its stops and failures into the
 * exceptions of session.h. Nearly all emulated time passes through Session::run_until, which runs
 * the board in short slices; run(), run_to() and UartChannel::expect() are built on it, while
 * call() goes to the board library directly. The board's transmitters feed on_byte(), which logs
 * each byte and asks the board to stop once the text expect() waits for is complete. Memory,
 * register, EEPROM, screen and snapshot helpers work on the same board between runs, and symbols
 * and screen text also need the image loaded by the constructor.
 */
#include "session.h"

#include <cstdio>

#include "board/firmware_call.h"
#include "board/snapshot.h"
#include "core/device.h"
#include "devices/at24c04.h"
#include "devices/lcd.h"
#include "frontends/access_report.h"
#include "frontends/png.h"
#include "frontends/screen_compare.h"
#include "frontends/script.h"

namespace ev40py {

namespace {

// The board runs in slices of this much emulated time, as the command
// line's headless loop does; between slices the caller may abandon the run
// (Ctrl-C in Python).
constexpr Picos kSlice = ev40::seconds(0.01);

// Pads to eight digits, so 0x1f gives 0x0000001f; that is ten characters and a terminator, within
// the 16 bytes.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// UART

std::string UartChannel::read() {
  // read_pos_ never passes the end of the log, so substr() cannot throw; with nothing new it gives
  // an empty string.
  std::string out = log_.substr(read_pos_);
  read_pos_ = log_.size();
  return out;
}

// Runs in the middle of a slice, once per transmitted byte. Comparing only the last character
// first keeps the usual case cheap, and matched_ holds the first match until expect() has used it.
void UartChannel::on_byte(uint8_t b) {
  log_.push_back(static_cast<char>(b));
  if (pattern_.empty() || matched_ || static_cast<char>(b) != pattern_.back()) return;
  // The match must lie wholly in unread bytes. If "O" was already read and "K" arrives, one unread
  // byte is too few for "OK". The test also keeps the subtraction in the next condition from
  // wrapping when the log is shorter than the pattern.
  if (log_.size() - read_pos_ >= pattern_.size() &&
      log_.compare(log_.size() - pattern_.size(), pattern_.size(), pattern_) == 0) {
    matched_ = true;
    // The end is recorded now because more bytes may be logged before the run has stopped.
    match_end_ = log_.size();
    s_.board().request_stop();
  }
}

// Searches what is already unread first and runs the board only if the text is not there. On
// success read_pos_ moves just past the text; on a timeout it stays, so the bytes seen can still
// be read or expected again.
std::string UartChannel::expect(const std::string& text, Picos timeout, const std::function<bool()>& interrupted) {
  if (text.empty()) throw Error("expect needs a non-empty text");
  size_t at = log_.find(text, read_pos_);
  if (at == std::string::npos) {
    pattern_ = text;
    matched_ = false;
    // Empties pattern_ on every way out, including an exception from the run, so that on_byte()
    // stops matching and requests no stop in a later run.
    struct Clear {
      std::string& p;
      ~Clear() { p.clear(); }
    } clear{pattern_};
    s_.run_until(
        s_.now() + timeout, [this] { return matched_; }, interrupted);
    if (!matched_) {
      std::string seen = log_.substr(read_pos_);
      char t[32];
      std::snprintf(t, sizeof t, "%g", ev40::to_seconds(timeout));
      // The message shows only the last 200 bytes; the exception's seen field carries all of them,
      // unescaped.
      std::string shown = seen.size() > 200 ? "..." + seen.substr(seen.size() - 200) : seen;
      std::string quoted;
      // The unsigned type matters: a byte such as 0x80 then counts as above 0x7F and prints as two
      // hex digits, where a negative char would be sign-extended to eight.
      for (unsigned char c : shown) {
        if (c == '\n') {
          quoted += "\\n";
        } else if (c == '\r') {
          quoted += "\\r";
        } else if (c == '\\' || c == '"') {
          quoted += '\\';
          quoted += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
          char e[8];
          std::snprintf(e, sizeof e, "\\x%02x", c);
          quoted += e;
        } else {
          quoted += static_cast<char>(c);
        }
      }
      throw TimeoutError("uart" + std::to_string(index_) + ": \"" + text + "\" not seen within " + t +
                             " s of emulated time; seen: \"" + quoted + "\"",
                         seen);
    }
    // Back from the end to the start of the match: a two-byte text ending at 10 starts at 8. Both
    // ways of finding the text then share the code below.
    at = match_end_ - text.size();
  }
  size_t end = at + text.size();
  std::string out = log_.substr(read_pos_, end - read_pos_);
  read_pos_ = end;
  return out;
}

void UartChannel::write(const std::string& bytes) {
  for (char c : bytes) s_.board().uart(index_).send(static_cast<uint8_t>(c));
}

// ---------------------------------------------------------------------------
// Session

Session::Busy::Busy(const Session& s) : s_(s) {
  // Test and set are one atomic step, so two threads cannot both get in. A throwing constructor
  // runs no destructor, so the refused caller leaves the holder's flag set.
  if (s_.busy_.exchange(true)) throw BusyError("the board is in use by another thread");
}
Session::Busy::~Busy() {
  s_.busy_ = false;
}

Session::Session(const SessionOptions& opts) : opts_(opts) {
  ev40::BoardOptions bo;
  bo.strict = opts.strict;
  board_ = std::make_unique<ev40::Board>(bo);
  board_->bus().set_logger(nullptr);
  board_->cpu().set_idle_skip(opts.idle_skip);
  uart0_ = std::make_unique<UartChannel>(*this, 0);
  uart1_ = std::make_unique<UartChannel>(*this, 1);
  // The observers go in before the image boots, so the log starts with the first byte sent. They
  // hold plain pointers to the channels, which therefore have to be created first.
  board_->uart(0).add_tx_observer([u = uart0_.get()](uint8_t b) { u->on_byte(b); });
  board_->uart(1).add_tx_observer([u = uart1_.get()](uint8_t b) { u->on_byte(b); });
  std::string error;
  if (opts.eeprom && !board_->open_eeprom(*opts.eeprom, error)) throw EepromError(error);
  if (!ev40::load_and_boot(*board_, opts.image, opts.boot_ram ? ev40::BootMode::Ram : ev40::BootMode::Rom, error,
                           &image_))
    throw ImageError(error);
  // Comes last, because the snapshot is laid over a board that already has its image and EEPROM.
  if (opts.state) load_state(*opts.state);
}

Session::~Session() = default;

UartChannel& Session::uart(unsigned i) {
  if (i > 1) throw Error("uart" + std::to_string(i) + ": no such channel (0, 1)");
  return i ? *uart1_ : *uart0_;
}

// Returns Requested when done() holds or interrupted() says so, Breakpoint at a breakpoint and
// TimeReached at the end; a fault leaves as RunError. Either callback may be empty, and an end
// that is not in the future runs nothing.
ev40::StopReason Session::run_until(Picos end, const std::function<bool()>& done,
                                    const std::function<bool()>& interrupted) {
  ev40::StopReason why = ev40::StopReason::TimeReached;
  // A condition that already holds costs no emulated time.
  if (done && done()) return ev40::StopReason::Requested;
  running_ = true;
  struct Clear {
    bool& b;
    ~Clear() { b = false; }
  } clear{running_};
  while (now() < end) {
    // The last slice is cut to fit, so the run does not aim past end: 25 ms are run as 10, 10 and
    // 5.
    Picos target = end - now() > kSlice ? now() + kSlice : end;
    why = board_->run_until(target);
    if (why == ev40::StopReason::Fault) {
      running_ = false;
      // Does not return: it always throws, so the loop never goes on after a fault.
      check_fault_stop();
    }
    if (why == ev40::StopReason::Breakpoint) return why;
    // A stop asked for by on_byte() arrives here, where done() confirms it. Without that
    // confirmation the loop simply runs the next slice.
    if (done && done()) return ev40::StopReason::Requested;
    if (interrupted && interrupted()) return ev40::StopReason::Requested;
  }
  return ev40::StopReason::TimeReached;
}

void Session::check_fault_stop() {
  const auto& unknown = board_->bus().unknown_accesses();
  throw RunError("strict mode: " + (unknown.empty()
                                        ? std::string("access to an unimplemented address")
                                        : ev40::describe_unknown_access(board_->bus(), unknown.begin()->second)));
}

std::string Session::run(Picos dt, const std::function<bool()>& interrupted) {
  // With no done condition, Requested can only mean that interrupted() returned true.
  ev40::StopReason why = run_until(now() + dt, nullptr, interrupted);
  return why == ev40::StopReason::Breakpoint  ? "breakpoint"
         : why == ev40::StopReason::Requested ? "interrupted"
                                              : "time";
}

bool Session::run_to(uint32_t addr, Picos limit, const std::function<bool()>& interrupted) {
  ev40::Cpu& cpu = board_->cpu();
  // A Thumb function's symbol has bit 0 set: a Thumb breakpoint there.
  bool had = cpu.has_breakpoint(addr);
  // A breakpoint the caller had set at this address is used as it is and stays afterwards; only
  // one added here is removed.
  if (!had) cpu.add_breakpoint(addr);
  ev40::StopReason why = ev40::StopReason::None;
  try {
    why = run_until(now() + limit, nullptr, interrupted);
  } catch (...) {
    // The run can throw, on a strict-mode fault or from interrupted(), and the temporary
    // breakpoint must not outlive it.
    if (!had) cpu.remove_breakpoint(addr);
    throw;
  }
  if (!had) cpu.remove_breakpoint(addr);
  // Another breakpoint may have ended the run, so the PC is checked too. Bit 0 is dropped for the
  // comparison: for a symbol at 0x101 the PC reads 0x100.
  return why == ev40::StopReason::Breakpoint && cpu.pc() == (addr & ~1u);
}

void Session::set_key(unsigned code, bool down) {
  if (code > 0xF) throw Error("key " + std::to_string(code) + ": keypad keys are 0-15 (0-9, A-F)");
  board_->set_key(code, down);
}

void Session::set_button(unsigned which, bool down) {
  board_->set_button(which ? ev40::Button::Right : ev40::Button::Left, down);
}

// "none" is accepted for both devices and switches the fault off. Without a duration a fault lasts
// until another call clears it.
void Session::fault(const std::string& device, const std::string& kind, std::optional<Picos> duration) {
  using F = ev40::Board::Fault;
  if (device != "eeprom" && device != "iic") throw Error("fault " + device + ": no such device (eeprom, iic)");
  const F f = device == "eeprom" ? F::EepromAbsent : F::IicStuck;
  const bool on = kind != "none";
  if (on && kind != (device == "eeprom" ? "absent" : "stuck"))
    throw Error("fault " + device + " " + kind + ": the faults are eeprom absent and iic stuck (or none)");
  auto& pending = fault_clear_[f == F::EepromAbsent ? 0 : 1];
  // Drops the end of an earlier fault on this device. Otherwise a 2 s fault followed 1 s later by
  // a 5 s one would clear after 1 s more instead of 5.
  board_->scheduler().cancel(pending);
  board_->set_fault(f, on);
  if (on && duration)
    pending = board_->scheduler().schedule_in(*duration, [this, f, &pending](Picos) {
      // Marks that no end is outstanding. The callback writes through a reference to the
      // fault_clear_ element, a member of the session, not a local of fault().
      pending = 0;
      board_->set_fault(f, false);
    });
}

// The front end's part of a snapshot: the command line keeps its script's
// position there. A board driven from Python has no script; the script of
// a snapshot saved by the command line is passed over (its holds in
// progress end as the keys and buttons stand).
void Session::save_state(const std::string& path) {
  for (auto id : fault_clear_) {
    // Zero means no end was ever set or it has passed; scheduled() is asked as well, so an id
    // whose event no longer waits does not block the save.
    if (id && board_->scheduler().scheduled(id))
      throw StateError("snapshot '" + path +
                       "': a fault with a duration is still on, and its end is not part of a snapshot; let it "
                       "end or clear it with fault(..., 'none') first");
  }
  ev40::ScriptEvents events;
  ev40::SnapshotExtra extra;
  extra.save = [&](ev40::StateWriter& w) { ev40::save_script_position(w, *board_, nullptr, events); };
  std::string error;
  if (!ev40::save_snapshot(*board_, path, error, &extra)) throw StateError(error);
}

void Session::load_state(const std::string& path) {
  ev40::ScriptEvents events;
  ev40::ScriptHooks hooks;
  ev40::SnapshotExtra extra;
  extra.load = [&](ev40::StateReader& r) { return ev40::load_script_position(r, *board_, nullptr, hooks, events); };
  // A snapshot can pass its checks and still be refused half-way through
  // (a value no board can have): the board is put back as it was.
  std::vector<uint8_t> before = ev40::capture_state(*board_);
  std::string error;
  if (!ev40::load_snapshot(*board_, path, error, &extra)) {
    std::string ignored;
    // The rollback's own message is set aside so that the caller gets the reason the snapshot was
    // refused.
    ev40::restore_state(*board_, before, ignored);
    throw StateError(error);
  }
  // A stale id could make save_state() refuse, or fault() cancel, an event that is not its own.
  fault_clear_[0] = fault_clear_[1] = 0;  // the restored clock holds no event of this session
  if (!board_->write_eeprom_file()) throw EepromError(board_->eeprom_error());
}

void Session::set_bounce(bool keys, bool on) {
  board_->set_fault(keys ? ev40::Board::Fault::KeyBounce : ev40::Board::Fault::ButtonBounce, on);
}

bool Session::bounce(bool keys) const {
  return board_->fault(keys ? ev40::Board::Fault::KeyBounce : ev40::Board::Fault::ButtonBounce);
}

const std::array<uint8_t, 320 * 240>& Session::frame() const {
  return board_->lcd().frame();
}

void Session::write_png(const std::string& path) const {
  std::string error;
  if (!ev40::write_png(path, frame(), error)) throw Error(error);
}

// Builds the font reader on first use and keeps it for later calls. After a failure reader_ stays
// empty, so the next call tries again.
const ev40::ScreenText& Session::reader() const {
  if (!reader_) {
    if (!image_.elf) throw SymbolError("the screen text is read with the firmware's font: give an ELF image");
    std::string error;
    reader_ = ev40::ScreenText::from_elf(*image_.elf, error);
    if (!reader_) throw SymbolError(error);
  }
  return *reader_;
}

std::string Session::text(int x, int y, int n, int size, int colour) const {
  if (size != 1 && size != 2) throw Error("text size is 1 (8 x 16) or 2 (16 x 32)");
  if (n < 0) throw Error("text length must not be negative");
  return reader().read_text(frame(), x, y, n, size, colour);
}

std::optional<std::pair<int, int>> Session::find_text(const std::string& text, int size, int colour) const {
  if (size != 1 && size != 2) throw Error("text size is 1 (8 x 16) or 2 (16 x 32)");
  return reader().find(frame(), text, size, colour);
}

std::string Session::screen_text(int size, int colour, int x0, int y0) const {
  if (size != 1 && size != 2) throw Error("text size is 1 (8 x 16) or 2 (16 x 32)");
  if (x0 < 0 || y0 < 0) throw Error("the grid's origin must lie on the screen");
  return reader().dump(frame(), size, colour, x0, y0);
}

std::string Session::eeprom() const {
  const auto& d = board_->eeprom().data();
  // The string serves as a byte buffer: its length is that of the EEPROM, and zero bytes in it are
  // data.
  return std::string(d.begin(), d.end());
}

void Session::eeprom_write(unsigned addr, const std::string& data) {
  // Checking addr first keeps the subtraction from wrapping. At 510 two bytes fit and three do
  // not; address 512 is accepted only with empty data.
  if (addr > ev40::At24c04::kSize || data.size() > ev40::At24c04::kSize - addr)
    throw Error("eeprom_write: " + std::to_string(data.size()) + " bytes at " + std::to_string(addr) +
                " do not fit in the 512-byte EEPROM");
  auto& d = board_->eeprom().data();
  std::copy(data.begin(), data.end(), d.begin() + addr);
  if (!board_->write_eeprom_file()) throw EepromError(board_->eeprom_error());
}

uint32_t Session::symbol(const std::string& name) const {
  if (!image_.elf) throw SymbolError("symbol " + name + ": the image is a raw ROM image, without symbols");
  auto s = image_.elf->symbol(name);
  if (!s) throw SymbolError("no symbol " + name + " in " + opts_.image);
  return s->addr;
}

// Memory is tried first, then device registers. width is a byte count of 1, 2 or 4, and the
// address must be a multiple of it.
uint32_t Session::read(uint32_t addr, unsigned width) const {
  if (addr % width) throw AddressError("address " + hex(addr) + " is not aligned to " + std::to_string(width));
  uint32_t v = 0;
  if (board_->bus().peek(addr, width, v)) return v;
  // A device register: the value a read would give, without its side
  // effects (a receive buffer is not popped, a status not cleared).
  ev40::Device* dev = board_->bus().device_at(addr);
  const ev40::RegDef* reg = dev ? board_->bus().reg_at(*dev, addr - dev->base()) : nullptr;
  if (!reg) throw AddressError("no memory or register at " + hex(addr));
  // The byte position of the address within its register, since a narrow read may start inside a
  // wider one.
  const uint32_t lane = addr - dev->base() - reg->offset;
  // One byte gives 0xFF and two give 0xFFFF. Four is handled apart, as shifting a 32-bit value by
  // 32 is undefined.
  const uint32_t mask = width == 4 ? ~0u : (1u << (8 * width)) - 1;
  v = dev->peek(*reg);
  // A one-byte register holds data only at its own offset; the other addresses that map to it read
  // as zero.
  if (reg->width == 1) return lane == 0 ? v & mask : 0;
  // With 0x11223344 in the register, a two-byte read at lane 2 gives 0x1122.
  return (v >> (8 * lane)) & mask;
}

void Session::write(uint32_t addr, uint32_t value, unsigned width) {
  if (addr % width) throw AddressError("address " + hex(addr) + " is not aligned to " + std::to_string(width));
  // Refuses a value rather than cutting it: 255 fits one byte, 256 leaves 1 after the shift and is
  // rejected. Testing width first avoids a shift by 32.
  if (width < 4 && value >> (8 * width))
    throw Error(std::to_string(value) + " does not fit in " + std::to_string(width) + " byte" + (width > 1 ? "s" : ""));
  if (board_->bus().poke(addr, value, width)) return;
  // A device register: written as the CPU's store would write it.
  ev40::Device* dev = board_->bus().device_at(addr);
  if (!dev || !board_->bus().reg_at(*dev, addr - dev->base()))
    throw AddressError("no memory or register at " + hex(addr));
  board_->bus().write(addr, value, width);
}

// Returns the function's r0. Without a result, a strict session that has met an unknown address
// reports RunError; any other failure becomes a TimeoutError with the call's message and no bytes
// seen.
uint32_t Session::call(uint32_t addr, const std::vector<uint32_t>& args, Picos limit) {
  running_ = true;
  ev40::CallOutcome out = ev40::call_function(*board_, addr, args, limit);
  running_ = false;
  if (out.r0) return *out.r0;
  if (board_->bus().unknown_accesses().size() && opts_.strict) check_fault_stop();
  throw TimeoutError(out.error, "");
}

void Session::power_cycle() {
  board_->power_cycle();
}

void Session::reset() {
  board_->reset();
}

void Session::power_off() {
  board_->power_off();
}

void Session::power_on() {
  // Does nothing when the board is already on, so a running board is not started again.
  if (!board_->powered()) board_->power_on();
}

namespace {
// No region gives a default ScreenRegion. A given one must lie wholly on the screen: at x 300 a
// width of 20 fits and 21 does not. Negative values are refused before the casts, which would turn
// them into huge unsigned numbers.
ev40::ScreenRegion region_of(const std::optional<std::array<int, 4>>& r) {
  ev40::ScreenRegion out;
  if (!r) return out;
  auto [x, y, w, h] = *r;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 320 || y + h > 240)
    throw Error("region (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " +
                std::to_string(h) + ") is not a rectangle on the 320 x 240 screen");
  out.x = static_cast<unsigned>(x);
  out.y = static_cast<unsigned>(y);
  out.w = static_cast<unsigned>(w);
  out.h = static_cast<unsigned>(h);
  return out;
}

ev40::GreyImage read_reference(const std::string& path) {
  ev40::GreyImage ref;
  std::string error;
  if (!ev40::read_png_grey(path, ref, error)) throw ImageError(error);
  return ref;
}
}  // namespace

ev40::ScreenDiff Session::compare(const std::string& reference, const std::optional<std::array<int, 4>>& region) const {
  ev40::ScreenDiff d = ev40::compare_screen(frame(), read_reference(reference), region_of(region));
  // A reference can be read as a PNG and still not be fit for comparison; that gives the same
  // exception type as an unreadable file.
  if (!d.usable) throw ImageError(d.error);
  return d;
}

void Session::write_diff(const std::string& reference, const std::string& out,
                         const std::optional<std::array<int, 4>>& region) const {
  std::string error;
  // A bad region or unreadable reference throws from the helpers, before any output is written;
  // what fails after that is reported as a plain Error.
  if (!ev40::write_screen_diff(out, frame(), read_reference(reference), region_of(region), error)) throw Error(error);
}

}  // namespace ev40py
