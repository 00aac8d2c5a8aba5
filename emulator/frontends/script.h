// Timed inputs and actions: one action a line, `#` starts a comment (outside
// quotes), times in emulated seconds since power-on (decimals allowed), run
// in time order.
//
//   at 1.5 key 4 for 4.0        hold keypad key 4 (0-9, A-F) for 4 s (default 0.2 s)
//   at 8 button right for 0.1   left or right push button (default 0.2 s)
//   at 20 screenshot ride.png   the LCD as PNG
//   at 25 power-cycle           power off and on: SDRAM lost, ROM and EEPROM kept
//   at 25 power-off             the board loses power (until power-on)
//   at 26 power-on              power comes back: a start from reset
//   at 26 reset                 the reset button
//   at 27 uart "AT\r\n"         bytes put on UART0's receive line (uart1: UART1's)
//   at 28 fault eeprom absent for 2     the EEPROM acknowledges nothing
//   at 28 fault iic stuck for 0.5       the IIC bus is held: no transfer ends
//   at 29 bounce keys on        keypad contacts bounce (buttons: the push buttons)
//   at 30 stop                  end the run
//   at 40 save-state ride.ev40  a snapshot of the whole board (board/snapshot.h)
//
// Expectations (checked by the run; see expect.h):
//   at 5 expect uart "TEXT" [within D]   UART0's output holds TEXT by 5 s
//                                        (or by 5 + D s); expect uart1 likewise
//   at 5 expect led left on              left|right, on|off
//   at 5 expect segs 0x3f                the 7-segment register
//   at 5 expect screen ref.png [at X,Y size W,H]
//   at 5 expect eeprom 0 51 4f 52        bytes from an address
//
// Texts are in double quotes with the escapes \n \r \t \\ \" and \xNN.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "core/state.h"

namespace ev40 {

class Board;
class Checker;

// What an `expect` line asks.
struct ExpectSpec {
  enum class What { Uart, Led, Segs, Screen, Eeprom };
  What what = What::Uart;
  unsigned channel = 0;  // Uart: 0 or 1
  std::string text;      // Uart: the bytes looked for
  Picos within = 0;      // Uart: how long to wait after the action's time
  unsigned index = 0;    // Led: 0 left, 1 right
  bool on = false;       // Led
  uint8_t value = 0;     // Segs
  std::string file;      // Screen: the reference PNG
  bool region = false;   // Screen: compare only x, y, w, h
  unsigned x = 0, y = 0, w = 0, h = 0;
  unsigned address = 0;        // Eeprom
  std::vector<uint8_t> bytes;  // Eeprom
};

struct ScriptAction {
  enum class Kind {
    Key,
    Button,
    Screenshot,
    PowerCycle,
    Reset,
    Stop,
    PowerOff,
    PowerOn,
    Uart,
    Expect,
    Fault,
    Bounce,
    Adc,
    SaveState,
  };
  enum class FaultKind { EepromAbsent, IicStuck };
  Picos at = 0;
  Kind kind = Kind::Stop;
  unsigned code = 0;  // key code; 0 left / 1 right for buttons; UART channel; 0 keys / 1 buttons for bounce
  Picos hold = 0;     // inputs: how long held; faults: how long (kNever: to the end)
  std::string file;
  std::string text;        // Uart: the bytes to send
  bool on = false;         // Bounce
  int64_t microvolts = 0;  // Adc: the input's voltage (channel in `code`)
  FaultKind fault = FaultKind::EepromAbsent;
  ExpectSpec expect;
  std::string source;  // the line as written (for reports), trimmed
  int line = 0;
};

struct Script {
  std::string name;                   // the file it came from
  std::vector<ScriptAction> actions;  // sorted by time, file order kept for equal times
  // Time of the last thing the script does (end of the last hold, wait or fault).
  Picos end() const;
};

// Parses a script text; on error returns nullopt and sets `error` to
// "NAME:LINE: reason".
std::optional<Script> parse_script(const std::string& text, const std::string& name, std::string& error);
// Reads the script file (a regular file of at most kMaxScriptFile bytes).
inline constexpr size_t kMaxScriptFile = size_t{16} << 20;
std::optional<Script> load_script(const std::string& path, std::string& error);

// Seconds as scripts and the command line write them: digits with an
// optional decimal point, at most kMaxRunSeconds (200 days, the longest run
// the clock holds). False when `word` is not that.
bool parse_seconds(const std::string& word, Picos& out);
// Turns the escapes \n \r \t \\ \" \xNN of `in` into bytes; false with a
// reason when an escape is malformed.
bool unescape_text(const std::string& in, std::string& out, std::string& error);
// The reverse, for messages: printable ASCII as it is, the rest escaped.
std::string escape_text(const std::string& bytes);

// Formats one action as a script line (for recording sessions).
std::string format_action(const ScriptAction& a);

// What the script's actions do beyond the board's inputs.
struct ScriptHooks {
  std::function<void(const std::string&)> screenshot;  // write the LCD to this file
  std::function<void()> stop;                          // end the run
  Checker* checker = nullptr;                          // runs the `expect` lines (ignored without one)
  std::function<void(const std::string&)> save_state;  // a snapshot to this file (between runs)
};

// The script's events on the board's clock, kept for snapshots: which
// action and which half of it (0 the action or press, 1 its end) each is.
struct ScriptEvents {
  struct Entry {
    uint32_t action;
    uint8_t phase;
    Scheduler::EventId id;
  };
  std::vector<Entry> entries;
};

// Puts the script's actions on the board's clock; records their events in
// `track` when given.
void schedule_script(Board& board, const Script& script, const ScriptHooks& hooks, ScriptEvents* track = nullptr);
// The same with only screenshots and stop requests handled.
void schedule_script(Board& board, const Script& script, std::function<void(const std::string&)> screenshot,
                     std::function<void()> stop);

// Snapshots: the script's identity and its pending events, each in its
// place among the events due at the same time.
uint64_t script_identity(const Script& script);
void save_script_position(StateWriter& w, Board& board, const Script* script, const ScriptEvents& events);
// Puts this run's script on the clock as of a snapshot: the same script goes
// on from where the snapshot left it; another script (or one where the
// snapshot had none) runs its actions due from now on. Expectations are
// checked from the snapshot's moment on.
bool load_script_position(StateReader& r, Board& board, const Script* script, const ScriptHooks& hooks,
                          ScriptEvents& events);

}  // namespace ev40
