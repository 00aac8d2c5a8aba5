// The pieces a CI run is made of, without firmware: the script's actions
// and expectations as text, the host's end of the serial line, bouncing
// push-button contacts, the expectation checker on the board's clock, the
// screen comparison and the JUnit report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "board/board.h"
#include "board/serial_line.h"
#include "devices/ioports.h"
#include "devices/lcd.h"
#include "devices/uart.h"
#include "frontends/expect.h"
#include "frontends/screen_compare.h"
#include "frontends/script.h"
#include "harness/temp_files.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::temp_dir;

// Wraps a single script line for the parser and returns its action. The checks are EXPECT, since
// gtest's ASSERT needs a void function. A failed parse or any count other than one yields a
// default action, so callers fail on their own comparisons instead of reading an empty result.
ScriptAction one(const std::string& line) {
  std::string err;
  auto s = parse_script(line + "\n", "t.txt", err);
  EXPECT_TRUE(s) << line << ": " << err;
  if (!s || s->actions.size() != 1) return {};
  return s->actions[0];
}

using K = ScriptAction::Kind;
using W = ExpectSpec::What;

TEST(ScriptSyntax, NewActions) {
  // The first `#` sits inside the quotes and belongs to the text; only the one after the closing
  // quote starts a comment. `\x41` decodes to `A`.
  ScriptAction a = one(R"(at 1.5 uart "AT\r\n\x41\\\"#x" # a comment)");
  EXPECT_EQ(a.kind, K::Uart);
  EXPECT_EQ(a.code, 0u);
  EXPECT_EQ(a.text, std::string("AT\r\nA\\\"#x"));
  EXPECT_EQ(a.at, seconds(1.5));
  // The source keeps the escapes as typed, but loses the trailing comment and the space before it.
  EXPECT_EQ(a.source, R"(at 1.5 uart "AT\r\n\x41\\\"#x")");
  // An empty text is accepted for sending, while `expect uart ""` is refused, as the error table
  // below shows.
  EXPECT_EQ(one(R"(at 1 uart1 "")").code, 1u);

  a = one("at 2 fault eeprom absent for 0.5");
  EXPECT_EQ(a.kind, K::Fault);
  EXPECT_EQ(a.fault, ScriptAction::FaultKind::EepromAbsent);
  EXPECT_EQ(a.hold, seconds(0.5));
  a = one("at 2 fault iic stuck");
  EXPECT_EQ(a.fault, ScriptAction::FaultKind::IicStuck);
  EXPECT_EQ(a.hold, kNever);  // to the end of the run

  a = one("at 3 bounce buttons on");
  EXPECT_EQ(a.kind, K::Bounce);
  EXPECT_EQ(a.code, 1u);
  EXPECT_TRUE(a.on);
  EXPECT_FALSE(one("at 3 bounce keys off").on);
  EXPECT_EQ(one("at 4 power-off").kind, K::PowerOff);
  EXPECT_EQ(one("at 5 power-on").kind, K::PowerOn);
}

TEST(ScriptSyntax, Expectations) {
  ScriptAction a = one(R"(at 5 expect uart "Autor: " within 2.5)");
  EXPECT_EQ(a.kind, K::Expect);
  EXPECT_EQ(a.expect.what, W::Uart);
  EXPECT_EQ(a.expect.channel, 0u);
  EXPECT_EQ(a.expect.text, "Autor: ");
  EXPECT_EQ(a.expect.within, seconds(2.5));
  EXPECT_EQ(one(R"(at 5 expect uart1 "x")").expect.channel, 1u);
  a = one("at 5 expect led right on");
  EXPECT_EQ(a.expect.what, W::Led);
  EXPECT_EQ(a.expect.index, 1u);
  EXPECT_TRUE(a.expect.on);
  // The value may be hexadecimal with a prefix or plain decimal.
  EXPECT_EQ(one("at 5 expect segs 0x7f").expect.value, 0x7F);
  EXPECT_EQ(one("at 5 expect segs 63").expect.value, 63);
  a = one("at 5 expect screen ref.png at 10,20 size 300,220");
  EXPECT_EQ(a.expect.file, "ref.png");
  EXPECT_TRUE(a.expect.region);
  // Tying the four fields compares them in one go. The region ends at x 310 and exactly on the
  // bottom edge, 20 + 220 = 240, which is still allowed.
  EXPECT_EQ(std::tie(a.expect.x, a.expect.y, a.expect.w, a.expect.h), std::make_tuple(10u, 20u, 300u, 220u));
  EXPECT_FALSE(one("at 5 expect screen ref.png").expect.region);
  a = one("at 31 expect eeprom 0 51 4f 52");
  EXPECT_EQ(a.expect.address, 0u);
  // Data bytes are hexadecimal without a prefix, so `51` means 0x51. The address follows the usual
  // number rules instead: `0x1ff` is 511, the last of the EEPROM's 512 bytes.
  EXPECT_EQ(a.expect.bytes, (std::vector<uint8_t>{0x51, 0x4F, 0x52}));
  EXPECT_EQ(one("at 31 expect eeprom 0x1ff 00").expect.address, 511u);
}

TEST(ScriptSyntax, Errors) {
  // Each reason is a fragment looked up in the full message, so wording around it may change
  // freely. Two limits by number: x 10 plus width 320 gives 330, past the 320 columns; address 510
  // plus three bytes gives 513, past 512.
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {R"(at 1 uart "open)", "unterminated text"},
      {"at 1 uart hello", "expected a text in double quotes"},
      {R"(at 1 uart "a\q")", "unknown escape '\\q'"},
      {R"(at 1 uart "\x4")", "'\\x' wants two hexadecimal digits"},
      {R"(at 1 uart "a"b)", "expected a space after the closing"},
      {"at 1 fault eeprom", "unknown fault"},
      {"at 1 fault eeprom absent for", "expected 'for SECONDS'"},
      {"at 1 bounce keys maybe", "expected 'on' or 'off'"},
      {"at 1 expect", "expected what to expect"},
      {"at 1 expect nothing", "unknown expectation 'nothing'"},
      {R"(at 1 expect uart "")", "the expected text is empty"},
      {R"(at 1 expect uart "x" within soon)", "expected 'within SECONDS'"},
      {"at 1 expect led middle on", "expected 'led left|right on|off'"},
      {"at 1 expect segs 0x100", "expected 'segs VALUE'"},
      {"at 1 expect screen", "missing reference PNG"},
      {"at 1 expect screen r.png at 10,10 size 320,10", "the region leaves the 320 x 240 screen"},
      {"at 1 expect screen r.png at 10,10", "expected 'at X,Y size W,H'"},
      {"at 1 expect screen r.png at 10,10 size 0,5", "expected 'at X,Y size W,H'"},
      {"at 1 expect eeprom 512 00", "bad EEPROM address '512'"},
      {"at 1 expect eeprom 510 00 11 22", "the bytes run past the EEPROM's 512 bytes"},
      {"at 1 expect eeprom 0 123", "bad byte '123'"},
      {"at 1 expect eeprom 0", "expected 'eeprom ADDRESS BYTE...'"},
      {"at 1 expect led left on now", "unexpected 'now'"},
      // Missing words: refused, never read past the line.
      {"at 1 adc", "bad ADC channel '' (0-7)"},
      {"at 1 adc 3", "bad voltage '' (volts"},
      {"at 1 adc 9 1.0", "bad ADC channel '9'"},
      {"at 1 adc 2 1.0V", "bad voltage '1.0V'"},
  };
  for (const Case& c : cases) {
    std::string err;
    auto s = parse_script(std::string("at 0 key 1\n") + c.line + "\n", "t.txt", err);
    EXPECT_FALSE(s) << c.line;
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.rfind("t.txt:2: ", 0), 0u) << c.line << " -> " << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.line << " -> " << err;
  }
}

TEST(ScriptSyntax, FormattedActionsParseBack) {
  // The lines are already spelled the way the formatter writes them: six decimals in times, two
  // hexadecimal digits for segments and bytes, a decimal EEPROM address. Another valid spelling,
  // such as `at 1`, would not compare equal.
  const char* lines[] = {
      R"(at 1.000000 uart "a\tb\\\"\x01")",
      "at 2.000000 uart1 \"x\"",
      "at 3.000000 fault eeprom absent for 1.500000",
      "at 3.000000 fault iic stuck",
      "at 4.000000 bounce buttons off",
      "at 5.000000 power-off",
      "at 6.000000 power-on",
      R"(at 7.000000 expect uart1 "ok\n" within 0.250000)",
      "at 8.000000 expect led left off",
      "at 8.000000 expect segs 0x3f",
      "at 9.000000 expect screen a.png at 1,2 size 3,4",
      "at 9.000000 expect eeprom 12 07 d0",
  };
  for (const char* line : lines) EXPECT_EQ(format_action(one(line)), line);
}

TEST(ScriptSyntax, EndCountsWaitsAndTimedFaults) {
  std::string err;
  // The wait ends at 1 + 4 = 5 s. The stuck fault at 2 s has no duration, and its `kNever` hold
  // must not stretch the script's end to infinity.
  auto s = parse_script("at 1 expect uart \"x\" within 4\nat 2 fault iic stuck\n", "t", err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->end(), seconds(5));
  // With a duration the fault does count: 1 + 7 = 8 s.
  s = parse_script("at 1 fault iic stuck for 7\n", "t", err);
  EXPECT_EQ(s->end(), seconds(8));
}

TEST(Escapes, BothWays) {
  // The wanted side of the last pair is built with an explicit length of 3, because its first byte
  // is NUL and a plain C string would end there.
  const std::pair<const char*, std::string> cases[] = {
      {R"(plain)", "plain"},
      {R"(\n\r\t)", "\n\r\t"},
      {R"(\\ \")", "\\ \""},
      {R"(\x00\xff\x4A)", std::string("\0\xff\x4a", 3)},
  };
  for (auto& [in, want] : cases) {
    std::string out, err;
    ASSERT_TRUE(unescape_text(in, out, err)) << in << ": " << err;
    EXPECT_EQ(out, want) << in;
    std::string back;
    // The round trip compares decoded bytes rather than escaped text, since one byte can be
    // spelled in several ways: `\x4A` and `J` are the same.
    ASSERT_TRUE(unescape_text(escape_text(out), back, err));
    EXPECT_EQ(back, want) << in;
  }
  std::string out, err;
  // A backslash with nothing after it is an error, not a literal backslash.
  EXPECT_FALSE(unescape_text("ends\\", out, err));
}

// The UART's receiver set up through its registers, as firmware does.
void receiver_on(Board& b, unsigned ch, bool fifo) {
  uint32_t base = ch ? Uart::kUart1Base : Uart::kUart0Base;
  // Each pin has a two-bit field. 0x28 puts 2 into the fields of pins 1 and 2; 0x0F000000 in the
  // next write puts 3 into those of pins 12 and 13. The whole register is replaced, so the other
  // pins' fields become 0.
  if (ch == 0) b.bus().write(0x01D20028, 0x28, 4);        // PCONE: PE1 TxD0, PE2 RxD0
  if (ch == 1) b.bus().write(0x01D20010, 0x0F000000, 4);  // PCONC: PC12 TxD1, PC13 RxD1
  b.bus().write(base + 0x08, fifo ? 1 : 0, 4);            // UFCON
  b.bus().write(base + 0x00, 3, 4);                       // ULCON 8N1
  b.bus().write(base + 0x28, 34, 4);                      // UBRDIV
  // Written last, so the receiver starts only when pins, FIFO, frame format and divisor are in
  // place.
  b.bus().write(base + 0x04, 5, 4);                       // UCON: polling
}

TEST(SerialLine, WaitsForTheReceiverAndNeverOverrunsIt) {
  Board b;
  b.power_on();
  std::string bytes;
  // Forty bytes are more than two fills of the 16-byte FIFO, and the running alphabet makes a lost
  // or swapped byte visible.
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>('A' + i % 26);
  b.uart(0).line().send(bytes);
  b.scheduler().run_until(seconds(0.01));  // receiver off: nothing moves
  EXPECT_EQ(b.uart(0).line().waiting(), 40u);
  receiver_on(b, 0, true);
  b.scheduler().run_until(seconds(0.05));  // the FIFO fills and the line stops
  const uint32_t base = Uart::kUart0Base;
  EXPECT_EQ(b.uart(0).model().rx_fifo_count(), 16u);
  // Of the 40 bytes 16 are in the FIFO, so 24 must still be held at the host's end.
  EXPECT_EQ(b.uart(0).line().waiting(), 24u);
  EXPECT_EQ(b.bus().read(base + 0x14, 4) & 1, 0u) << "overrun";
  // Reading makes room; everything arrives, in order.
  std::string got;
  for (int round = 0; round < 10 && got.size() < 40; ++round) {
    while (b.bus().read(base + 0x10, 4) & 1) got += static_cast<char>(b.bus().read(base + 0x24, 1));
    b.scheduler().run_until(b.scheduler().now() + seconds(0.01));
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(b.bus().read(base + 0x14, 4) & 1, 0u) << "overrun";
}

TEST(SerialLine, NonFifoChannelTakesOneByteAtATime) {
  Board b;
  b.power_on();
  receiver_on(b, 1, false);
  b.uart(1).send('x');
  b.uart(1).send('y');
  b.scheduler().run_until(seconds(0.01));
  const uint32_t base = Uart::kUart1Base;
  // Without the FIFO there is room for one byte: `x` occupies it and `y` waits. Reading `x` below
  // frees the place, but `y` arrives only once emulated time moves on.
  EXPECT_EQ(b.uart(1).line().waiting(), 1u);
  EXPECT_EQ(b.bus().read(base + 0x24, 1), uint32_t{'x'});
  b.scheduler().run_until(seconds(0.02));
  EXPECT_EQ(b.bus().read(base + 0x24, 1), uint32_t{'y'});
  EXPECT_EQ(b.bus().read(base + 0x14, 4) & 1, 0u);
}

// The left button's pin, sampled every 100 us for `span` from now.
std::string pin_trace(Board& b, Picos span) {
  std::string s;
  Picos t0 = b.scheduler().now();
  // Both ends are sampled, so 4 ms gives 40 steps and 41 characters. The scheduler runs up to `t`
  // before the pin is read, so a change due exactly at `t` already shows in that sample. A closed
  // contact reads low.
  for (Picos t = t0; t <= t0 + span; t += 100 * kPsPerUs) {
    b.scheduler().run_until(t);
    s += b.ports().level(Port::G, 6) ? 'H' : 'L';
  }
  return s;
}

TEST(ButtonBounce, PressAndReleaseChatterThenSettle) {
  Board b;
  b.power_on();
  b.set_button(Button::Left, true);
  EXPECT_EQ(pin_trace(b, seconds(0.004)), std::string(41, 'L')) << "a clean press";
  b.set_button(Button::Left, false);
  // Lets the clean release pass well before bouncing is switched on, so that the next trace starts
  // from an open contact.
  b.scheduler().run_until(seconds(0.1));
  b.set_fault(Board::Fault::ButtonBounce, true);
  b.set_button(Button::Left, true);
  // Closed at once; open again at 0.4 ms, closed at 1.1, open at 1.9, closed
  // for good at 3.0.
  EXPECT_EQ(pin_trace(b, seconds(0.004)), std::string(4, 'L') + std::string(7, 'H') + std::string(8, 'L') +
                                              std::string(11, 'H') + std::string(11, 'L'));
  // The previous trace ended 4 ms after the press, past its last edge at 3.0 ms, so no leftover
  // chatter mixes with the release.
  b.set_button(Button::Left, false);
  // Open at once; closed at 0.5, open at 1.2, closed at 2.0, open at 3.2.
  EXPECT_EQ(pin_trace(b, seconds(0.004)), std::string(5, 'H') + std::string(7, 'L') + std::string(8, 'H') +
                                              std::string(12, 'L') + std::string(9, 'H'));
}

TEST(Power, OffStopsTheBoardAndOnStartsItAgain) {
  Board b;
  b.power_on();
  // A nonzero pattern, so that reading 0 after power-off shows the contents are gone.
  b.bus().write(0x0C000000, 0x12345678, 4);
  int changes = 0;
  bool last = true;
  // Registered after the first `power_on`, so the count of 2 at the end covers just the off and
  // the second on.
  b.add_power_observer([&](bool on) {
    ++changes;
    last = on;
  });
  b.power_off();
  EXPECT_FALSE(b.powered());
  EXPECT_EQ(b.bus().read(0x0C000000, 4), 0u) << "SDRAM lost";
  // Time goes on without the core; a stop request ends the wait.
  bool fired = false;
  b.scheduler().schedule_at(seconds(1), [&](Picos) { fired = true; });
  EXPECT_EQ(b.run_until(seconds(2)), StopReason::TimeReached);
  EXPECT_TRUE(fired);
  EXPECT_EQ(b.scheduler().now(), seconds(2));
  EXPECT_EQ(b.cpu().cycles(), 0u);
  b.scheduler().schedule_at(seconds(3), [&](Picos) { b.request_stop(); });
  EXPECT_EQ(b.run_until(seconds(5)), StopReason::Requested);
  EXPECT_EQ(b.scheduler().now(), seconds(3));
  b.power_on();
  EXPECT_TRUE(b.powered());
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(last);
}

// The checker on a bare board: UART bytes come from scheduled events.
struct CheckerTest : ::testing::Test {
  Board b;
  Outcome outcome;
  // Members are built in declaration order, and the checker takes the board and the outcome, so it
  // has to stay below both.
  Checker checker{b, outcome};
  void send_at(double t, unsigned ch, const std::string& s) {
    // The text is captured by value because the event runs after the caller's string may be gone.
    // Bytes go straight to the checker, so these tests need no receiver set up.
    b.scheduler().schedule_at(seconds(t), [this, ch, s](Picos) {
      for (char c : s) checker.uart_byte(ch, static_cast<uint8_t>(c));
    });
  }
  void script(const std::string& text) {
    std::string err;
    auto s = parse_script(text, "c.txt", err);
    // ASSERT leaves only this helper; the calling test carries on after a parse failure.
    ASSERT_TRUE(s) << err;
    ScriptHooks hooks;
    hooks.checker = &checker;
    static std::vector<Script> keep;  // the actions outlive the call
    keep.push_back(*s);
    schedule_script(b, keep.back(), hooks);
  }
  // Results keep the order in which expectations were added, and `at` throws on a bad index
  // instead of reading past the end.
  const CheckResult& result(size_t i) { return checker.results().at(i); }
};

TEST_F(CheckerTest, UartByAndWithin) {
  b.power_on();
  send_at(1.0, 0, "boot ok\n");
  send_at(3.0, 0, "late\n");
  send_at(2.0, 1, "one");
  script(
      "at 1.5 expect uart \"boot ok\"\n"        // there already
      "at 1.5 expect uart \"late\" within 2\n"  // comes at 3
      "at 1.5 expect uart \"late\" within 1\n"  // too late for 2.5
      "at 2.5 expect uart1 \"one\"\n"
      "at 2.5 expect uart \"one\"\n");  // on the other channel
  b.scheduler().run_until(seconds(5));
  checker.finish("end");
  using S = CheckResult::State;
  EXPECT_EQ(result(0).state, S::Passed);
  EXPECT_EQ(result(1).state, S::Passed);
  EXPECT_EQ(result(1).decided, seconds(3));
  EXPECT_EQ(result(2).state, S::Failed);
  // The message describes the moment of the deadline, 1.5 + 1 = 2.5 s: `boot ok` and its newline
  // make 8 bytes, and `late` from 3 s is not counted.
  EXPECT_EQ(result(2).message,
            "c.txt:3: expect uart \"late\" within 1: not seen by 2.500 s; UART0 sent 8 bytes, \"boot ok\\n\"");
  EXPECT_EQ(result(3).state, S::Passed);
  EXPECT_EQ(result(4).state, S::Failed);
  EXPECT_EQ(outcome.status(), Exit::Expectation);
  EXPECT_EQ(checker.failures(), 2u);
}

TEST_F(CheckerTest, CommandLineTextsEndTheRun) {
  b.power_on();
  int done = 0;
  checker.on_done([&] { ++done; });
  checker.expect_uart("ready", "ready");
  checker.expect_uart("go", "go");
  checker.fail_uart("FATAL", "FATAL");
  send_at(1, 0, "ready");
  send_at(2, 0, "go");
  b.scheduler().run_until(seconds(1.5));
  // One of the two expected texts has come, which is not enough to end the run.
  EXPECT_FALSE(checker.done());
  b.scheduler().run_until(seconds(2.5));
  EXPECT_TRUE(checker.done());
  EXPECT_EQ(done, 1);
  checker.finish("end");
  // This includes the fail text: it never appeared, so it passes once the run is finished, and it
  // did not hold up `done` before that.
  for (const auto& r : checker.results()) EXPECT_EQ(r.state, CheckResult::State::Passed) << r.name;
  EXPECT_TRUE(outcome.ok());
}

TEST_F(CheckerTest, AFailTextEndsTheRunFailed) {
  b.power_on();
  int done = 0;
  checker.on_done([&] { ++done; });
  checker.fail_uart("ERROR FATAL", "ERROR FATAL");
  // The text is matched across the byte stream, not per send. It is complete only with the second
  // part, hence the 1.100 s in the message.
  send_at(1, 0, "*** ERROR FA");
  send_at(1.1, 0, "TAL: x");  // split across two sends
  b.scheduler().run_until(seconds(2));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(result(0).state, CheckResult::State::Failed);
  EXPECT_EQ(result(0).message.rfind("--fail-uart \"ERROR FATAL\": appeared at 1.100 s", 0), 0u) << result(0).message;
}

TEST_F(CheckerTest, WhatTheRunNeverReachedFails) {
  b.power_on();
  // The run stops at 1 s, long before this is due. It still takes result 0, so a script
  // expectation is recorded when scheduled, not when its time comes.
  script("at 9 expect segs 0x00\n");
  checker.expect_uart("x", "x");
  b.scheduler().run_until(seconds(1));
  checker.finish("the run timed out at 1.000 s of emulated time");
  EXPECT_EQ(result(0).message, "c.txt:1: expect segs 0x00: not checked; the run timed out at 1.000 s of emulated time");
  EXPECT_EQ(result(1).message,
            "--expect-uart \"x\": not seen; the run timed out at 1.000 s of emulated time; UART0 sent nothing");
}

TEST(ScreenCompare, WholeScreenRegionAndSizes) {
  LcdLevels frame{};
  // Pixels are stored row by row, 320 to a row. Level 0, which fills the rest, is white, and 15 is
  // black.
  frame[10 * 320 + 20] = 15;  // one black pixel at (20,10)
  GreyImage white{320, 240, std::vector<uint8_t>(320 * 240, 255)};
  ScreenDiff d = compare_screen(frame, white, {});
  EXPECT_EQ(d.differing, 1u);
  EXPECT_EQ(std::tie(d.first_x, d.first_y, d.expected, d.seen), std::make_tuple(20u, 10u, uint8_t{255}, uint8_t{0}));
  // The region covers columns 30 to 129, so the black pixel in column 20 lies outside it.
  EXPECT_EQ(compare_screen(frame, white, {30, 0, 100, 100}).differing, 0u);
  // A reference of the region's size.
  GreyImage patch{4, 2, std::vector<uint8_t>(8, 255)};
  patch.pixels[1] = 0;  // (1,0) of the patch = (20,10) of the screen
  EXPECT_EQ(compare_screen(frame, patch, {19, 10, 4, 2}).differing, 0u);
  // Moved one column left, the screen's black pixel falls on (2,0) of the patch while the patch
  // has its own at (1,0), so both places differ.
  EXPECT_EQ(compare_screen(frame, patch, {18, 10, 4, 2}).differing, 2u);
  // A reference must match either the screen's size or the region's; 4 x 2 is neither, so nothing
  // is compared.
  ScreenDiff bad = compare_screen(frame, patch, {0, 0, 5, 5});
  EXPECT_FALSE(bad.usable);
  EXPECT_EQ(bad.error, "is 4 x 2; the screen is 320 x 240 and the region 5 x 5");
  // Grey levels as the screenshot format gives them: L -> 255 - 17 L.
  for (uint8_t level = 0; level < 16; ++level) {
    frame[0] = level;
    // A full-size reference with a 1 x 1 region: only the corner pixel is compared, which keeps
    // the black pixel from above out of the result. Level 1 gives 238, level 15 gives 0.
    GreyImage one{320, 240, std::vector<uint8_t>(320 * 240, 255)};
    one.pixels[0] = static_cast<uint8_t>(255 - 17 * level);
    EXPECT_EQ(compare_screen(frame, one, {0, 0, 1, 1}).differing, 0u) << int(level);
  }
  EXPECT_EQ(actual_path("refs/a.png"), "refs/a.actual.png");
  EXPECT_EQ(diff_path("refs/a.png"), "refs/a.diff.png");
  // A name without `.png` gets the whole ending appended.
  EXPECT_EQ(diff_path("b"), "b.diff.png");
}

TEST(JUnit, EscapesAndCounts) {
  fs::path dir = temp_dir("ev40-junit");
  std::vector<CheckResult> r(2);
  // The two results carry different suite names, so the report must group them into separate
  // suites with their own counts, under totals for both.
  r[0].suite = "a&b.txt";
  r[0].name = "line 1: at 1 expect uart \"<x>\"";
  r[0].state = CheckResult::State::Passed;
  r[1].suite = "command line";
  r[1].name = "--fail-uart \"F\"";
  r[1].state = CheckResult::State::Failed;
  // XML 1.0 cannot hold this control character even as a character reference, so the report has to
  // spell it out as visible text.
  r[1].message = "seen \x01 here";
  std::string err;
  // The captured output holds an escape character and a lone 0xC3, which starts a UTF-8 sequence
  // that never completes. Both must come out spelled as text for the file to stay valid XML.
  ASSERT_TRUE(write_junit((dir / "j.xml").string(), r, "out\x1b[0m\xc3", 1.5, err)) << err;
  std::string x = slurp(dir / "j.xml");
  EXPECT_NE(x.find("<testsuites name=\"ev40sim\" tests=\"2\" failures=\"1\""), std::string::npos) << x;
  EXPECT_NE(x.find("<testsuite name=\"a&amp;b.txt\" tests=\"1\" failures=\"0\""), std::string::npos) << x;
  EXPECT_NE(x.find("name=\"line 1: at 1 expect uart &quot;&lt;x&gt;&quot;\""), std::string::npos) << x;
  EXPECT_NE(x.find("<failure message=\"seen \\x01 here\""), std::string::npos) << x;
  EXPECT_NE(x.find("out\\x1b[0m\\xc3"), std::string::npos) << x;
  // The directory `no` does not exist; the writer reports failure rather than creating it.
  EXPECT_FALSE(write_junit((dir / "no/j.xml").string(), r, "", 0, err));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ev40
