// The host's end of a UART channel's serial cable.
//
// What the host sends (a file, standard input, a script, typed text) waits
// here and goes onto the channel's receive line only while the board has
// power, the receiver is on and it has room for the byte (its FIFO, or its
// holding register, counting what is already on the line): the host never
// overruns the firmware, as an emulator's serial back end does, and bytes
// flow at the line rate the firmware has programmed while it keeps up.
// Everything happens on the board's clock, so the same input at the same
// time gives the same run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/scheduler.h"

namespace ev40 {

class StateReader;
class StateWriter;

class Uart;

class SerialLine {
 public:
  SerialLine(Scheduler& sched, Uart& uart, std::function<bool()> powered);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  void send(uint8_t byte);
  void send(const std::string& bytes);
  // Bytes still waiting on the host's side.
  size_t waiting() const { return queue_.size(); }

  // Snapshots.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  static constexpr Picos kRetry = kPsPerMs;  // a receiver that is off is looked at again after this
  void kick();
  void pump(Picos when);

  Scheduler& sched_;
  Uart& uart_;
  std::function<bool()> powered_;
  std::deque<uint8_t> queue_;
  Scheduler::EventId event_ = 0;
};

}  // namespace ev40
