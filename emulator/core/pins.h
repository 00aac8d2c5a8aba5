// Pins between the SoC's I/O ports and the board's devices.
//
// The I/O-port model implements this. Board devices drive input levels onto
// pins (a push button pulls PG7 low, the keypad pulls PG1/EINT1 low while a
// key is down) and watch the levels the SoC drives on its outputs (the LEDs
// on PB9/PB10). Edges on port G feed the external interrupts as EXTINT
// selects; nothing is polled: a level changes only when a device calls
// drive() or the firmware writes a port register.
#pragma once

#include <functional>

namespace ev40 {

enum class Port : unsigned { A = 0, B, C, D, E, F, G };

class Pins {
 public:
  virtual ~Pins() = default;
  // An external device drives the pin (true = high). Until then, or after
  // release(), the pin floats: it reads high through its pull-up if that is
  // on, else high as the board's external pull-ups leave it.
  virtual void drive(Port port, unsigned pin, bool high) = 0;
  virtual void release(Port port, unsigned pin) = 0;
  // The level on the pin as the outside world sees it: the SoC's output
  // when the pin is configured as an output, else the driven/floating level.
  virtual bool level(Port port, unsigned pin) const = 0;
  virtual bool is_output(Port port, unsigned pin) const = 0;
  // Called whenever the SoC changes the level or direction of an output pin
  // (for example PB9 written 0 lights the left LED).
  virtual void on_output_change(std::function<void(Port, unsigned pin, bool level)> fn) = 0;
};

}  // namespace ev40
