// Expectations of a run: what the board must have done, checked on emulated
// time, as a firmware team's CI asks it.
//
// From a script (`at T expect ...`, see script.h):
//   uart "TEXT"          UART0's output since power-on holds TEXT at time T
//   uart "TEXT" within D the same, waiting up to D seconds after T
//   uart1 ...            UART1's output
//   led left|right on|off, segs 0xNN    the LED, the 7-segment register at T
//   screen FILE.png [at X,Y size W,H]   the LCD at T equals the reference
//                        (screen_compare.h); on a mismatch FILE.actual.png
//                        and FILE.diff.png are written beside it
//   eeprom ADDR BYTES    the EEPROM's contents at T
// From the command line:
//   --expect-uart TEXT   must appear in UART0's output before the run ends;
//                        once every such text has appeared (and no script
//                        expectation is still open) the run ends, passed
//   --fail-uart TEXT     the run fails, and ends, as soon as TEXT appears
//
// Each failure prints one line on standard error (through Outcome), naming
// the script file and line (or the option), what was expected and what was
// seen; results() lists every expectation for the JUnit report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "frontends/exit_status.h"
#include "frontends/script.h"

namespace ev40 {

class Board;

struct CheckResult {
  enum class State { Pending, Passed, Failed };
  std::string suite;  // the script's file name, or "command line"
  std::string name;   // the line as written, with its number; or the option and its text
  State state = State::Pending;
  std::string label;    // how messages name it: "FILE:LINE: expect ..." or the option
  std::string message;  // why it failed (the line given on standard error)
  Picos started = 0;    // emulated time the check began
  Picos decided = 0;    // and was decided
};

class Checker {
 public:
  Checker(Board& board, Outcome& outcome);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Subscribes to both UART channels' output.
  void watch_uarts();
  // A byte a UART channel sent (watch_uarts() calls this; tests may too).
  void uart_byte(unsigned channel, uint8_t byte);

  // An `expect` action of `script` (schedule_script calls this).
  void schedule(const std::string& script, const ScriptAction& action);
  // --expect-uart / --fail-uart; `text` is the bytes, `as_written` the
  // argument for messages.
  void expect_uart(const std::string& text, const std::string& as_written);
  void fail_uart(const std::string& text, const std::string& as_written);

  // Called when the run should end: a --fail-uart text appeared, or every
  // --expect-uart text has appeared with no script expectation open.
  void on_done(std::function<void()> fn) { done_ = std::move(fn); }
  bool done() const;

  // The run ended (`why`, e.g. "the run ended at 5.000 s"): what is still
  // open fails with that reason.
  void finish(const std::string& why);

  const std::vector<CheckResult>& results() const { return results_; }
  size_t failures() const;
  // Everything a channel sent since the start.
  const std::string& uart_output(unsigned channel) const { return out_[channel & 1]; }

 private:
  struct Waiter {
    size_t result;
    unsigned channel;
    std::string text;
    Picos deadline;  // kNever: to the end of the run
    bool fail_on_sight = false;
  };
  size_t add_result(const std::string& suite, const std::string& name, const std::string& label);
  void pass(size_t i);
  void fail(size_t i, const std::string& message);
  void check_now(size_t i, const ScriptAction& a);
  void check_screen(const std::string& where, size_t i, const ExpectSpec& e);
  void maybe_done();
  std::string uart_context(unsigned channel) const;
  std::string time_text(Picos t) const;

  Board& board_;
  Outcome& outcome_;
  std::vector<CheckResult> results_;
  std::vector<Waiter> waiters_;
  std::string out_[2];
  size_t open_script_ = 0;    // script expectations not yet decided
  size_t open_cmdline_ = 0;   // --expect-uart texts not yet seen
  bool has_cmdline_ = false;  // any --expect-uart at all
  bool failed_fast_ = false;
  bool finished_ = false;
  std::function<void()> done_;
  std::vector<Scheduler::EventId> events_;
};

// The results as a JUnit XML report (one test suite per script, one for the
// command line; one test case per expectation). `outputs` go into the
// report's system-out. False with a reason when the file cannot be written
// ("-" is standard output).
bool write_junit(const std::string& path, const std::vector<CheckResult>& results, const std::string& uart0,
                 double wall_seconds, std::string& error);

}  // namespace ev40
