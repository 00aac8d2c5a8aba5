// The board as the host sees it: per-channel UART access with any number of
// observers, diagnostics through the bus's logger, the EEPROM file.
#include "board/board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "core/observers.h"
#include "devices/at24c04.h"
#include "harness/temp_files.h"

namespace ev40 {
namespace {

// UART registers, offsets from the channel's base (S3C44B0X manual).
constexpr uint32_t kUlcon = 0x00, kUcon = 0x04, kUtrstat = 0x10, kUtxh = 0x20, kUrxh = 0x24, kUbrdiv = 0x28;
// PCONE with PE1 as TxD0 and PE2 as RxD0 (function 2 each), PCONC with
// PC12 as TxD1 and PC13 as RxD1 (function 3 each), so the UARTs reach
// their serial connectors.
constexpr uint32_t kPcone = 0x01D20028, kPconeUart0 = (2u << 2) | (2u << 4);
constexpr uint32_t kPconc = 0x01D20010, kPconcUart1 = (3u << 24) | (3u << 26);

class BoardHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.bus().set_logger([this](const std::string& line) { log_.push_back(line); });
    board_.power_on();  // no image: the core runs the empty ROM
  }
  void setup_uart(unsigned ch) {
    uint32_t base = wiring::kUart[ch].base;
    if (ch == 0) board_.bus().write(kPcone, kPconeUart0, 4);
    if (ch == 1) board_.bus().write(kPconc, kPconcUart1, 4);
    board_.bus().write(base + kUlcon, 0x03, 4);  // 8N1
    board_.bus().write(base + kUbrdiv, 34, 4);   // 115200 Bd at 64 MHz
    board_.bus().write(base + kUcon, 0x05, 4);   // receive and transmit: interrupt/polling
  }
  void run_for(double s) { board_.run_until(board_.scheduler().now() + seconds(s)); }
  Board board_;
  std::vector<std::string> log_;
};

TEST_F(BoardHostTest, EachUartChannelHasItsOwnObserversAndReceiver) {
  struct Case {
    unsigned channel;
    uint32_t base;  // the board's wiring
  } cases[] = {{0, 0x01D00000}, {1, 0x01D04000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ASSERT_EQ(wiring::kUart[c.channel].base, c.base);
    unsigned other = 1 - c.channel;
    std::string a, b, elsewhere;
    UartPort& port = board_.uart(c.channel);
    ObserverId ia = port.add_tx_observer([&](uint8_t v) { a += static_cast<char>(v); });
    port.add_tx_observer([&](uint8_t v) { b += static_cast<char>(v); });
    ObserverId io = board_.uart(other).add_tx_observer([&](uint8_t v) { elsewhere += static_cast<char>(v); });
    setup_uart(c.channel);
    board_.bus().write(c.base + kUtxh, 'O', 1);
    run_for(0.001);
    board_.bus().write(c.base + kUtxh, 'K', 1);
    run_for(0.001);
    EXPECT_EQ(a, "OK");
    EXPECT_EQ(b, "OK") << "a second observer hears the same bytes";
    EXPECT_EQ(elsewhere, "") << "the other channel sent nothing";
    port.remove_tx_observer(ia);
    board_.bus().write(c.base + kUtxh, '!', 1);
    run_for(0.001);
    EXPECT_EQ(a, "OK") << "removed";
    EXPECT_EQ(b, "OK!");

    port.receive('x');
    run_for(0.001);
    EXPECT_EQ(board_.bus().read(c.base + kUtrstat, 4) & 1, 1u) << "received on this channel";
    EXPECT_EQ(board_.bus().read(c.base + kUrxh, 1), uint32_t('x'));
    EXPECT_EQ(board_.bus().read(wiring::kUart[other].base + kUtrstat, 4) & 1, 0u) << "and not on the other";
    board_.uart(other).remove_tx_observer(io);
  }
}

TEST(Observers, ObserversMayLeaveOrJoinFromInsideACall) {
  Observers<int> obs;
  std::vector<std::string> calls;
  ObserverId second = 0;
  ObserverId first = obs.add([&](int v) {
    calls.push_back("first " + std::to_string(v));
    obs.remove(second);
    obs.add([&](int w) { calls.push_back("late " + std::to_string(w)); });
  });
  second = obs.add([&](int v) { calls.push_back("second " + std::to_string(v)); });
  obs.notify(1);
  EXPECT_EQ(calls, std::vector<std::string>{"first 1"}) << "second removed before its turn, late not yet there";
  obs.remove(first);
  obs.remove(first);  // twice: ignored
  calls.clear();
  obs.notify(2);
  EXPECT_EQ(calls, std::vector<std::string>{"late 2"});
  EXPECT_EQ(obs.size(), 1u);
}

TEST_F(BoardHostTest, AFetchFromNothingIsLoggedOncePerBoardThroughItsLogger) {
  board_.cpu().set_pc(0x04000000);  // bank 2: nothing there
  run_for(0.0001);
  board_.cpu().set_pc(0x04000000);
  run_for(0.0001);
  auto fetches = [](const std::vector<std::string>& log) {
    unsigned n = 0;
    for (const std::string& l : log) n += l.find("instruction fetch from unmapped address 0x04000000") != l.npos;
    return n;
  };
  EXPECT_EQ(fetches(log_), 1u);

  Board second;
  std::vector<std::string> log2;
  second.bus().set_logger([&](const std::string& line) { log2.push_back(line); });
  second.power_on();
  second.cpu().set_pc(0x04000000);
  second.run_until(seconds(0.0001));
  EXPECT_EQ(fetches(log2), 1u) << "a second board says it too";
}

TEST(BoardEeprom, TheBoardWritesItsFileAfterEveryWriteCycle) {
  namespace fs = std::filesystem;
  fs::path dir = test::temp_dir("ev40_board_eeprom");
  std::string path = (dir / "e.bin").string();
  {
    Board board;
    board.bus().set_logger(nullptr);
    std::string err;
    ASSERT_TRUE(board.open_eeprom(path, err)) << err;
    board.power_on();
    EXPECT_EQ(fs::file_size(path), 512u) << "created erased";
    // A byte write as the IIC controller would make it: address 0xA0, word
    // address 7, data; the file changes when the 5 ms write cycle ends.
    At24c04& part = board.eeprom();
    ASSERT_TRUE(part.start(0xA0));
    ASSERT_TRUE(part.write(7));
    ASSERT_TRUE(part.write(0x42));
    part.stop();
    auto byte7 = [&] {
      std::ifstream f(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), {});
      return bytes.size() == 512 ? static_cast<uint8_t>(bytes[7]) : 0;
    };
    board.run_until(seconds(0.004));
    EXPECT_EQ(byte7(), 0xFF) << "still programming";
    board.run_until(seconds(0.006));
    EXPECT_EQ(byte7(), 0x42);
    EXPECT_TRUE(board.eeprom_error().empty());
  }
  {
    Board next_run;
    std::string err;
    ASSERT_TRUE(next_run.open_eeprom(path, err)) << err;
    EXPECT_EQ(next_run.eeprom().data()[7], 0x42);
  }
  std::string bad = (dir / "short.bin").string();
  std::ofstream(bad, std::ios::binary) << std::string(100, 'x');
  Board board;
  std::string err;
  EXPECT_FALSE(board.open_eeprom(bad, err));
  EXPECT_NE(err.find("100 bytes"), std::string::npos) << err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ev40

namespace ev40 {
namespace {

// The RAMs start as zeros, lose what was written at a power cycle or a power
// off (whichever way their pages are cleared) and take writes again
// afterwards; ROM keeps its contents; the reset button keeps SDRAM.
TEST(BoardMemory, RamStartsZeroAndIsLostAtPowerCyclesRomIsKept) {
  struct Place {
    const char* name;
    uint32_t addr;
    unsigned width;
  };
  const Place places[] = {
      {"SDRAM first word", kSdramBase, 4},
      {"SDRAM halfword at the end of a page", kSdramBase + 4096 - 2, 2},
      {"SDRAM byte in the middle", kSdramBase + kSdramSize / 2 + 1, 1},
      {"SDRAM last word", kSdramBase + kSdramSize - 4, 4},
      {"SRAM first word", kSramBase, 4},
      {"SRAM last halfword", kSramBase + kSramSize - 2, 2},
  };
  auto masked = [](uint32_t v, unsigned width) { return width == 4 ? v : v & ((1u << (8 * width)) - 1); };
  struct Loss {
    const char* name;
    std::function<void(Board&)> apply;
    bool keeps_ram;
  };
  const Loss losses[] = {
      {"power cycle", [](Board& b) { b.power_cycle(); }, false},
      {"power off and on",
       [](Board& b) {
         b.power_off();
         b.power_on();
       },
       false},
      {"reset button", [](Board& b) { b.reset(); }, true},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    Board board;
    ASSERT_TRUE(board.bus().poke(kRomBase + 0x100, 0x12345678u, 4));
    for (const Place& p : places) {
      uint32_t v = 1;
      ASSERT_TRUE(board.bus().peek(p.addr, p.width, v)) << p.name;
      EXPECT_EQ(v, 0u) << p.name << ": a new board's RAM reads zero";
      ASSERT_TRUE(board.bus().poke(p.addr, 0xA5A5A5A5u, p.width)) << p.name;
    }
    loss.apply(board);
    for (const Place& p : places) {
      uint32_t v = 0;
      ASSERT_TRUE(board.bus().peek(p.addr, p.width, v)) << p.name;
      EXPECT_EQ(v, loss.keeps_ram ? masked(0xA5A5A5A5u, p.width) : 0u) << p.name;
      ASSERT_TRUE(board.bus().poke(p.addr, 0x5A5A5A5Au, p.width));
      ASSERT_TRUE(board.bus().peek(p.addr, p.width, v));
      EXPECT_EQ(v, masked(0x5A5A5A5Au, p.width)) << p.name << ": written again";
    }
    uint32_t rom = 0;
    ASSERT_TRUE(board.bus().peek(kRomBase + 0x100, 4, rom));
    EXPECT_EQ(rom, 0x12345678u);
    // Nothing is left over anywhere in the RAMs after another loss.
    if (!loss.keeps_ram) {
      loss.apply(board);
      size_t nonzero = 0;
      for (uint32_t w : board.bus().sdram()) nonzero += w != 0;
      for (uint32_t w : board.bus().sram()) nonzero += w != 0;
      EXPECT_EQ(nonzero, 0u);
    }
  }
}

}  // namespace
}  // namespace ev40
