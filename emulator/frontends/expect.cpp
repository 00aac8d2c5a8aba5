/*
 * Decides the expectations of a run, from the command line and from script lines, against UART
 * output, LEDs, the segment register, the EEPROM and the screen. Each becomes a CheckResult that
 * starts Pending and is settled once; its index in results_ is the handle that waiters and
 * scheduled events hold. Bytes reach uart_byte(), which settles waiting texts, while schedule()
 * queues check_now() for the time of a script line. Two counters of open results decide when done_
 * is called, and finish() settles whatever is left. watch_uarts() has to come before the output of
 * interest, since bytes sent earlier never enter out_.
 */
#include "frontends/expect.h"

#include <cstdio>
#include <memory>

#include "board/board.h"
#include "devices/at24c04.h"
#include "devices/lcd.h"
#include "frontends/png.h"
#include "frontends/screen_compare.h"

namespace ev40 {

namespace {

constexpr size_t kContext = 60;  // bytes of UART output quoted in a message

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Holds a space, two digits and the terminator.
    char b[4];
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string hex8(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
  return b;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap for a tail longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Checker::Checker(Board& board, Outcome& outcome) : board_(board), outcome_(outcome) {}

Checker::~Checker() {
  // The events capture this, so they must not outlive the Checker. Nothing here prunes events_, so
  // cancel() also gets the ids of events that have already run.
  for (auto& id : events_) board_.scheduler().cancel(id);
}

void Checker::watch_uarts() {
  board_.uart(0).add_tx_observer([this](uint8_t b) { uart_byte(0, b); });
  board_.uart(1).add_tx_observer([this](uint8_t b) { uart_byte(1, b); });
}

std::string Checker::time_text(Picos t) const {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", to_seconds(t));
  return b;
}

std::string Checker::uart_context(unsigned ch) const {
  const std::string& o = out_[ch];
  std::string name = ch ? "UART1" : "UART0";
  if (o.empty()) return name + " sent nothing";
  // Keeps the end of the output, where the run got to: of 75 bytes the first 15 are dropped.
  std::string tail = o.size() > kContext ? o.substr(o.size() - kContext) : o;
  return name + " sent " + std::to_string(o.size()) + " bytes, " + (o.size() > kContext ? "ending " : "") + "\"" +
         escape_text(tail) + "\"";
}

size_t Checker::add_result(const std::string& suite, const std::string& name, const std::string& label) {
  CheckResult r;
  r.suite = suite;
  r.name = name;
  r.label = label;
  r.started = board_.scheduler().now();
  results_.push_back(std::move(r));
  // An index stays valid when a later push_back moves the results; a reference would not.
  return results_.size() - 1;
}

void Checker::pass(size_t i) {
  CheckResult& r = results_[i];
  // The first verdict stands. A second call returns before the counters, so no result is counted
  // off twice.
  if (r.state != CheckResult::State::Pending) return;
  r.state = CheckResult::State::Passed;
  r.decided = board_.scheduler().now();
  if (r.suite == "command line") {
    // A --fail-uart result has this suite name too but was never added to the counter, which may
    // therefore be 0 here and must not wrap.
    if (open_cmdline_) --open_cmdline_;
  } else if (open_script_) {
    --open_script_;
  }
  maybe_done();
}

void Checker::fail(size_t i, const std::string& message) {
  CheckResult& r = results_[i];
  if (r.state != CheckResult::State::Pending) return;
  r.state = CheckResult::State::Failed;
  r.decided = board_.scheduler().now();
  r.message = message;
  if (r.suite == "command line") {
    if (open_cmdline_) --open_cmdline_;
  } else if (open_script_) {
    --open_script_;
  }
  outcome_.fail(Exit::Expectation, message);
  maybe_done();
}

bool Checker::done() const {
  // fail_uart() and schedule() leave has_cmdline_ alone, so script lines by themselves do not end
  // a run early. With one --expect-uart seen and two script lines open the run goes on until both
  // are settled.
  return failed_fast_ || (has_cmdline_ && open_cmdline_ == 0 && open_script_ == 0);
}

void Checker::maybe_done() {
  // finished_ keeps finish() from calling done_ for each result it settles. Before that, done_ can
  // be called more than once, so it must bear repeats.
  if (!finished_ && done() && done_) done_();
}

void Checker::uart_byte(unsigned channel, uint8_t byte) {
  channel &= 1;
  out_[channel] += static_cast<char>(byte);
  const std::string& o = out_[channel];
  for (size_t k = 0; k < waiters_.size();) {
    Waiter& w = waiters_[k];
    // Output is matched as it grows, so a text is seen at its last byte: "OK" matches when K
    // arrives after O.
    if (w.channel != channel || !ends_with(o, w.text)) {
      ++k;
      continue;
    }
    // Copied because the erase invalidates w. The next waiter then slides into slot k, which is
    // why k does not advance.
    Waiter seen = w;
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(k));
    if (seen.fail_on_sight) {
      // Set before fail(), whose maybe_done() must already find the run done.
      failed_fast_ = true;
      fail(seen.result, results_[seen.result].label + ": appeared at " + time_text(board_.scheduler().now()) + "; " +
                            uart_context(channel));
    } else {
      pass(seen.result);
    }
  }
}

void Checker::expect_uart(const std::string& text, const std::string& as_written) {
  has_cmdline_ = true;
  ++open_cmdline_;
  std::string name = "--expect-uart \"" + as_written + "\"";
  size_t i = add_result("command line", name, name);
  // The tail match sees only texts completed from now on, so earlier output is searched first.
  if (out_[0].find(text) != std::string::npos) {
    pass(i);
    return;
  }
  waiters_.push_back({i, 0, text, kNever, false});
}

void Checker::fail_uart(const std::string& text, const std::string& as_written) {
  std::string name = "--fail-uart \"" + as_written + "\"";
  size_t i = add_result("command line", name, name);
  // Open until the end of the run, where not having seen it is a pass; it
  // does not hold the run open.
  waiters_.push_back({i, 0, text, kNever, true});
}

void Checker::schedule(const std::string& script, const ScriptAction& a) {
  if (a.kind != ScriptAction::Kind::Expect) return;
  std::string where = script + ":" + std::to_string(a.line);
  // The label starts at the word "expect", leaving out what precedes it on the line. The source
  // must contain that word, or substr() throws on npos.
  size_t i = add_result(script, "line " + std::to_string(a.line) + ": " + a.source,
                        where + ": " + a.source.substr(a.source.find("expect")));
  // Replaces the time of queueing, set by add_result(), with the time of the line.
  results_[i].started = a.at;
  ++open_script_;
  events_.push_back(board_.scheduler().schedule_at(a.at, [this, i, a](Picos) { check_now(i, a); }));
}

void Checker::check_now(size_t i, const ScriptAction& a) {
  const ExpectSpec& e = a.expect;
  const std::string what = results_[i].label;
  const Picos now = a.at;  // the line's time, for messages
  switch (e.what) {
    case ExpectSpec::What::Uart: {
      // Searches everything sent so far, including output from before the time of this line.
      if (out_[e.channel].find(e.text) != std::string::npos) return pass(i);
      if (e.within == 0) return fail(i, what + ": not seen by " + time_text(a.at) + "; " + uart_context(e.channel));
      // From the line's own time (the event may run a few cycles after it).
      Picos deadline = a.at + e.within;
      waiters_.push_back({i, e.channel, e.text, deadline, false});
      // Runs even if the text was seen in time; the result is then no longer Pending and nothing
      // happens.
      events_.push_back(board_.scheduler().schedule_at(deadline, [this, what, i, deadline, ch = e.channel](Picos t) {
        if (results_[i].state != CheckResult::State::Pending) return;
        std::erase_if(waiters_, [i](const Waiter& w) { return w.result == i; });
        (void)t;
        fail(i, what + ": not seen by " + time_text(deadline) + "; " + uart_context(ch));
      }));
      return;
    }
    case ExpectSpec::What::Led: {
      bool lit = board_.led(e.index);
      if (lit == e.on) return pass(i);
      return fail(i, what + ": the " + (e.index ? "right" : "left") + " LED is " + (lit ? "on" : "off") + " at " +
                         time_text(now));
    }
    case ExpectSpec::What::Segs: {
      uint8_t v = board_.segments();
      if (v == e.value) return pass(i);
      return fail(i, what + ": the 7-segment register is " + hex8(v) + " at " + time_text(now));
    }
    case ExpectSpec::What::Eeprom: {
      const auto& mem = board_.eeprom().data();
      for (size_t k = 0; k < e.bytes.size(); ++k) {
        // Indexed without a bounds test, so the address plus the number of bytes must stay within
        // the EEPROM data.
        if (mem[e.address + k] == e.bytes[k]) continue;
        return fail(i, what + ": at " + time_text(now) + " the EEPROM holds " +
                           hex_bytes(&mem[e.address], e.bytes.size()) + " (first difference at address " +
                           std::to_string(e.address + k) + ")");
      }
      return pass(i);
    }
    case ExpectSpec::What::Screen:
      return check_screen(what, i, e);
  }
}

void Checker::check_screen(const std::string& what, size_t i, const ExpectSpec& e) {
  GreyImage ref;
  std::string err;
  const Picos now = board_.scheduler().now();
  if (!read_png_grey(e.file, ref, err)) {
    // The reference is an input: a run that cannot read it is refused.
    results_[i].state = CheckResult::State::Failed;
    // Settled by hand because fail() would record status 1 (Expectation), while an unreadable
    // reference must end the run with 3.
    results_[i].decided = now;
    results_[i].message = what + ": " + err;
    if (open_script_) --open_script_;
    outcome_.fail(Exit::InputRefused, results_[i].message);
    failed_fast_ = true;
    maybe_done();
    return;
  }
  ScreenRegion r;
  if (e.region) r = {e.x, e.y, e.w, e.h};
  const LcdLevels& frame = board_.lcd().frame();
  ScreenDiff d = compare_screen(frame, ref, r);
  if (!d.usable) {
    results_[i].state = CheckResult::State::Failed;
    results_[i].decided = now;
    results_[i].message = what + ": the reference " + d.error;
    if (open_script_) --open_script_;
    outcome_.fail(Exit::InputRefused, results_[i].message);
    failed_fast_ = true;
    maybe_done();
    return;
  }
  if (d.differing == 0) return pass(i);
  std::string written;
  std::string actual = actual_path(e.file), diff = diff_path(e.file);
  bool wrote_actual = write_png(actual, frame, err);
  // RunError (4) outranks Expectation (1), so the run keeps status 4 although the pixel failure is
  // still recorded below.
  if (!wrote_actual) outcome_.fail(Exit::RunError, err);
  bool wrote_diff = write_screen_diff(diff, frame, ref, r, err);
  if (!wrote_diff) outcome_.fail(Exit::RunError, err);
  if (wrote_actual && wrote_diff) written = "; wrote " + actual + " and " + diff;
  char first[96];
  std::snprintf(first, sizeof first, "the first at (%u,%u): expected %u, seen %u", d.first_x, d.first_y, d.expected,
                d.seen);
  fail(i, what + ": " + std::to_string(d.differing) + (d.differing == 1 ? " pixel differs at " : " pixels differ at ") +
              time_text(now) + ", " + first + written);
}

void Checker::finish(const std::string& why) {
  if (finished_) return;
  finished_ = true;
  for (const Waiter& w : waiters_) {
    // A forbidden text that never appeared is a pass. Script waiters match neither branch and are
    // failed by the loop below.
    if (w.fail_on_sight) {
      pass(w.result);
    } else if (results_[w.result].suite == "command line") {
      fail(w.result, results_[w.result].label + ": not seen; " + why + "; " + uart_context(w.channel));
    }
  }
  waiters_.clear();
  for (size_t i = 0; i < results_.size(); ++i) {
    CheckResult& r = results_[i];
    if (r.state != CheckResult::State::Pending) continue;
    // A script expectation whose time never came.
    fail(i, r.label + ": not checked; " + why);
  }
}

size_t Checker::failures() const {
  size_t n = 0;
  for (const auto& r : results_) n += r.state == CheckResult::State::Failed;
  return n;
}

}  // namespace ev40
