// Timed inputs and actions: one action a line, `#` starts a comment, times
// in emulated seconds since power-on (decimals allowed), run in time order.
//
//   at 1.5 key 4 for 4.0        hold keypad key 4 (0-9, A-F) for 4 s (default 0.2 s)
//   at 8 button right for 0.1   left or right push button (default 0.2 s)
//   at 20 screenshot ride.png   the LCD as PNG
//   at 25 power-cycle           power off and on: SDRAM lost, ROM and EEPROM kept
//   at 26 reset                 the reset button
//   at 30 stop                  end the run
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"

namespace ev40 {

class Board;

struct ScriptAction {
  enum class Kind { Key, Button, Screenshot, PowerCycle, Reset, Stop };
  Picos at = 0;
  Kind kind = Kind::Stop;
  unsigned code = 0;  // key code, or 0 left / 1 right for buttons
  Picos hold = 0;
  std::string file;
  int line = 0;
};

struct Script {
  std::vector<ScriptAction> actions;  // sorted by time, file order kept for equal times
  // Time of the last thing the script does (end of the last hold).
  Picos end() const;
};

// Parses a script text; on error returns nullopt and sets `error` to
// "NAME:LINE: reason".
std::optional<Script> parse_script(const std::string& text, const std::string& name, std::string& error);
std::optional<Script> load_script(const std::string& path, std::string& error);

// Formats one action as a script line (for recording sessions).
std::string format_action(const ScriptAction& a);

// Puts the script's actions on the board's clock. Screenshots are written
// through `screenshot(path)`, stop requests go to `stop()`.
void schedule_script(Board& board, const Script& script, std::function<void(const std::string&)> screenshot,
                     std::function<void()> stop);

}  // namespace ev40
