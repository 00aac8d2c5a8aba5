// UART0 console driver: initialisation, the text and number formats sent,
// and the line and number input, including lines longer than the buffers
// and a receive FIFO that filled up before the read began.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch_fixture.h"
#include "harness/harness.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

constexpr uint32_t kText = 0x0C010000;    // strings handed to the driver
constexpr uint32_t kBuffer = 0x0C011000;  // line buffers
constexpr uint8_t kGuard = 0xA5;

class UartTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    prepare_foreground();
  }

  // Calls fn and lets the transmitter drain; returns what went out.
  std::string sent_by(const std::string& fn, std::initializer_list<uint32_t> args) {
    clear_uart();
    EXPECT_TRUE(call(fn, args).has_value()) << fn;
    board().cpu().set_pc(kSpin);
    run_for(seconds(0.01));
    return uart_output();
  }

  uint32_t put_string(const std::string& s) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    write_bytes(kText, bytes);
    return kText;
  }

  // Types `bytes` on the host side and lets them arrive into the receive
  // FIFO before the firmware reads (at most 16, the FIFO's size).
  void type(const std::string& bytes) {
    ASSERT_LE(bytes.size(), 16u);
    uart_input(bytes);
    board().cpu().set_pc(kSpin);
    run_for(seconds(0.002 * static_cast<double>(bytes.size()) + 0.001));
  }

  std::string read_cstring(uint32_t addr, size_t max) {
    std::string s;
    for (uint8_t b : read_bytes(addr, max)) {
      if (b == 0) return s;
      s += static_cast<char>(b);
    }
    ADD_FAILURE() << "no NUL within " << max << " bytes";
    return s;
  }
};

TEST_F(UartTest, InitWritesTheFiveControlRegistersInOrder) {
  auto rec = recording([&] { ASSERT_TRUE(call("uart0_init").has_value()); });
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {UFCON0, 1}, {UMCON0, 0}, {ULCON0, 3}, {UBRDIV0, 0x22}, {UCON0, 5}};
  EXPECT_EQ(writes(rec), expected);
}

TEST_F(UartTest, PutsSendsTheBytesUnchanged) {
  EXPECT_EQ(sent_by("uart0_puts", {put_string("")}), "");
  const std::string msg = "\n\n*** ERROR FATAL: ejecutando isr_SWI_dummy";
  ASSERT_EQ(msg.size(), 43u);
  EXPECT_EQ(sent_by("uart0_puts", {put_string(msg)}), msg);
  // Longer than the transmit FIFO: the driver waits for room.
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  EXPECT_EQ(sent_by("uart0_puts", {put_string(line)}), line);
  EXPECT_EQ(sent_by("uart0_putchar", {'Z'}), "Z");
}

struct NumberCase {
  const char* fn;
  uint32_t arg;
  const char* text;
};

TEST_F(UartTest, NumberFormats) {
  const NumberCase cases[] = {
      {"uart0_putint", 0, "0"},
      {"uart0_putint", 7, "7"},
      {"uart0_putint", static_cast<uint32_t>(-45), "-45"},
      {"uart0_putint", 2147483647, "2147483647"},
      {"uart0_putint", 0x80000000u, "-2147483648"},
      {"uart0_putinttime", 0, "00"},
      {"uart0_putinttime", 7, "07"},
      {"uart0_putinttime", 9, "09"},
      {"uart0_putinttime", 10, "10"},
      {"uart0_putinttime", 59, "59"},
      {"uart0_putinttime", 100, "100"},
      {"uart0_putinttime", static_cast<uint32_t>(-5), "-05"},
      {"uart0_putinttime", 0x80000000u, "-2147483648"},
      {"uart0_puthex", 0, "0"},
      {"uart0_puthex", 0xAB, "ab"},
      {"uart0_puthex", 0x1000, "1000"},
      {"uart0_puthex", 0x0123ABCD, "123abcd"},
      {"uart0_puthex", 0xFFFFFFFF, "ffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent_by(c.fn, {c.arg}), c.text) << c.fn << "(0x" << std::hex << c.arg << ")";
  }
}

TEST_F(UartTest, GetsStoresTheLineWithoutItsLineFeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\n", "abc"}, {"\n", ""}, {"a\rb\bc\n", "a\rb\bc"},  // no editing: carriage return and backspace are stored
  };
  for (const auto& [input, stored] : cases) {
    write_bytes(kBuffer, std::vector<uint8_t>(32, kGuard));
    type(input);
    ASSERT_TRUE(call("uart0_gets", {kBuffer, 32}).has_value());
    EXPECT_EQ(read_cstring(kBuffer, 32), stored);
    EXPECT_EQ(read8(kBuffer + stored.size() + 1), kGuard) << "nothing stored after the NUL";
  }
}

TEST_F(UartTest, GetsKeepsLongLinesInsideTheBuffer) {
  // size -> stored text of the line "abcdefghij"
  const std::pair<uint32_t, std::string> cases[] = {{1, ""}, {4, "abc"}, {10, "abcdefghi"}, {11, "abcdefghij"}};
  for (const auto& [size, stored] : cases) {
    write_bytes(kBuffer, std::vector<uint8_t>(64, kGuard));
    type("abcdefghij\n");
    ASSERT_TRUE(call("uart0_gets", {kBuffer, size}).has_value());
    EXPECT_EQ(read_cstring(kBuffer, size), stored) << "size " << size;
    const auto after = read_bytes(kBuffer + size, 64 - size);
    EXPECT_EQ(after, std::vector<uint8_t>(64 - size, kGuard)) << "bytes after a buffer of " << size << " changed";
    // The rest of the long line was dropped: the next line reads whole.
    type("xy\n");
    ASSERT_TRUE(call("uart0_gets", {kBuffer, 16}).has_value());
    EXPECT_EQ(read_cstring(kBuffer, 16), "xy");
  }
  // Size 0: nothing stored at all.
  write_bytes(kBuffer, std::vector<uint8_t>(4, kGuard));
  type("q\n");
  ASSERT_TRUE(call("uart0_gets", {kBuffer, 0}).has_value());
  EXPECT_EQ(read_bytes(kBuffer, 4), std::vector<uint8_t>(4, kGuard));
}

struct InputCase {
  const char* line;  // as typed, without the line feed
  uint32_t value;
};

TEST_F(UartTest, GetintAndGethexValues) {
  const InputCase dec[] = {
      {"123", 123},
      {"-42", static_cast<uint32_t>(-42)},
      {"", 0},
      {"-", 0},
      {"2147483647", 2147483647},
      {"-2147483648", 0x80000000u},
      // 15 digits: the first 11 are kept, in wrapping 32-bit arithmetic.
      {"123456789012345", static_cast<uint32_t>(12345678901ull)},
  };
  for (const auto& c : dec) {
    uart_input(std::string(c.line) + "\n");  // arrives while the driver reads
    EXPECT_EQ(call("uart0_getint"), std::optional<uint32_t>(c.value)) << '"' << c.line << '"';
  }
  const InputCase hex[] = {
      {"0x1F", 31},
      {"1F", 31},
      {"1f", 31},
      {"ff", 255},
      {"", 0},
      {"ffffffff", 0xFFFFFFFF},
      {"0xABCDEF", 0xABCDEF},
      {"123456789", 0x12345678},  // 9 digits: the first 8 are kept
  };
  for (const auto& c : hex) {
    uart_input(std::string(c.line) + "\n");
    EXPECT_EQ(call("uart0_gethex"), std::optional<uint32_t>(c.value)) << '"' << c.line << '"';
  }
}

TEST_F(UartTest, LongNumberLinesLeaveTheCallersStackAlone) {
  Cpu& cpu = board().cpu();
  const uint32_t sp = cpu.reg(13);
  const auto above = read_bytes(sp, 128);
  for (const char* fn : {"uart0_getint", "uart0_gethex"}) {
    std::string line(40, '7');
    line += '\n';
    uart_input(line);
    ASSERT_TRUE(call(fn).has_value()) << fn;
    EXPECT_EQ(cpu.reg(13), sp);
    EXPECT_EQ(read_bytes(sp, 128), above) << fn << " wrote above its frame";
    uart_input("12\n");
    EXPECT_EQ(call(fn), std::optional<uint32_t>(std::string(fn) == "uart0_getint" ? 12u : 0x12u));
  }
}

TEST_F(UartTest, AFullReceiveFifoIsRead) {
  // Sixteen bytes waiting before the read begins: the count field reads 0
  // and the full flag is set.
  const std::string line = "0123456789abcde\n";
  ASSERT_EQ(line.size(), 16u);
  type(line);
  write_bytes(kBuffer, std::vector<uint8_t>(32, kGuard));
  ASSERT_TRUE(call("uart0_gets", {kBuffer, 32}, seconds(0.1)).has_value()) << "hung on a full FIFO";
  EXPECT_EQ(read_cstring(kBuffer, 32), "0123456789abcde");
}

}  // namespace
}  // namespace ev40::test
