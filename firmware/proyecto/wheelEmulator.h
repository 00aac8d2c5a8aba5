// Wheel emulator: timer 4 raises one interrupt per emulated wheel turn at a
// speed index of 0..99 (i km/h with a 2000 mm wheel); the left and right
// push buttons lower and raise the index, debounced on timer 5, with
// auto-repeat every 100 ms after a 1 s hold.
#ifndef WHEELEMULATOR_H
#define WHEELEMULATOR_H

#include "common_types.h"
#include "s3c44b0x.h"

// The wheel pulse's interrupt bit: the pulse handler acknowledges it in I_ISPC.
constexpr uint32 BIT_WHEELEMULATOR = BIT_TIMER4;

extern "C" {

// Sets up timers 4 and 5 and the push buttons, installs isr as the pulse
// handler and starts pulses at initialSpeedIndex (0..99, unchecked). At
// index 0 (standstill) timer 4 stays stopped: no pulses.
void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex);

}  // extern "C"

#endif  // WHEELEMULATOR_H
