/*
 * Queues the host's bytes and passes them to the UART as it gains room. Both send() overloads end
 * in kick(), which pumps at once unless a look is already scheduled; pump() then schedules itself
 * again until the queue is empty, with event_ at 0 meaning that none is pending.
 */
#include "board/serial_line.h"

#include "core/state.h"

#include "devices/uart.h"

namespace ev40 {

SerialLine::SerialLine(Scheduler& sched, Uart& uart, std::function<bool()> powered)
    : sched_(sched), uart_(uart), powered_(std::move(powered)) {}

SerialLine::~SerialLine() {
  sched_.cancel(event_);
}

void SerialLine::send(uint8_t byte) {
  queue_.push_back(byte);
  kick();
}

void SerialLine::send(const std::string& bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  kick();
}

void SerialLine::kick() {
  if (event_ == 0 && !queue_.empty()) pump(sched_.now());
}

void SerialLine::pump(Picos when) {
  event_ = 0;
  Picos again = kRetry;
  if (powered_() && uart_.receiver_enabled()) {
    while (!queue_.empty() && uart_.rx_fifo_count() + uart_.line_backlog() < uart_.rx_capacity()) {
      uart_.receive(queue_.front());
      queue_.pop_front();
    }
    // Room comes back at the earliest when the next byte has arrived and
    // been read: look again one frame later.
    if (uart_.frame_time() > 0) again = uart_.frame_time();
  }
  if (!queue_.empty()) event_ = sched_.schedule_at(when + again, [this](Picos t) { pump(t); });
}

void SerialLine::save(StateWriter& w) const {
  w.u64(queue_.size());
  for (uint8_t b : queue_) w.u8(b);
  sched_.save_event(w, event_);
}

void SerialLine::load(StateReader& r) {
  sched_.cancel(event_);
  queue_.clear();
  uint64_t n = r.u64();
  // Each waiting byte takes one byte of the data, so a larger count is refused before the loop
  // runs.
  if (!r.expect(n <= r.remaining(), "a serial line longer than its data")) return;
  for (uint64_t i = 0; i < n; ++i) queue_.push_back(r.u8());
  // The closure is not in the data, so it is given again here.
  event_ = sched_.load_event(r, [this](Picos t) { pump(t); });
}

}  // namespace ev40
