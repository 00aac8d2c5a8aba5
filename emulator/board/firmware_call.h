// Calls a firmware function on the board as a subroutine: arguments in
// r0-r3, the link register on a return trap, the board running (interrupts
// and devices included) until the function returns to the trap.
//
// The trap is an undefined instruction at the top of on-chip SRAM, which
// the firmware does not use. After the return the PC goes back to where the
// board stood, so the board carries on as if the call had been made there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/scheduler.h"

namespace ev40 {

class Board;

struct CallOutcome {
  std::optional<uint32_t> r0;  // set when the function returned
  std::string error;           // one line when it did not
};

// At most four arguments; `limit` is emulated time.
CallOutcome call_function(Board& board, uint32_t addr, std::span<const uint32_t> args, Picos limit);

}  // namespace ev40
