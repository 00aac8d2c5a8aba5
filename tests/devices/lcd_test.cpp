// The LCD controller model driven through its registers, SDRAM and the
// clock; and the PNG writer of its frames.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "core/bus.h"
#include "core/scheduler.h"
#include "core/state.h"
#include "devices/lcd.h"
#include "frontends/png.h"
#include "harness/soc_regs.h"

namespace ev40 {
namespace {

using namespace ev40::soc;

class FakeClocks : public ClockTree {
 public:
  uint64_t mclk = 64'000'000;
  bool lcd_clock = true;
  uint64_t mclk_hz() const override { return mclk; }
  bool clock_enabled(unsigned bit) const override { return bit != LcdController::kClkconBit || lcd_clock; }
};

// The values the firmware programs: 4-bit single scan, CLKVAL 28, 320 x 240,
// 16 grey levels, byte swap on, 160 bytes per row.
constexpr uint32_t kCon1 = 0x0001c020, kCon2 = 0x00013cef, kSaddr3 = 0x50;
constexpr uint64_t kFrameCycles = 240 * (80 * 2 * 28 + 4 + 4);  // 1 077 120 MCLK
constexpr Picos kFramePs = kFrameCycles * 15'625;               // 16.83 ms at 64 MHz

struct Rig {
  Scheduler sched;
  Bus bus{sched};
  FakeClocks clocks;
  LcdController lcd{sched, clocks, bus};

  Rig() {
    bus.set_logger(nullptr);
    bus.map(lcd);
  }
  void w(uint32_t addr, uint32_t v) { bus.write(addr, v, 4); }
  uint32_t r(uint32_t addr) { return bus.read(addr, 4); }
  // The registers as the firmware sets them for a buffer at `buf`.
  void program(uint32_t buf, bool bswp = true) {
    w(LCDCON1, kCon1);
    w(LCDCON2, kCon2);
    w(LCDSADDR1, (buf >> 1) | 0x10000000);
    w(LCDSADDR2, (((buf + 38400) & 0x3FFFFF) >> 1) | (bswp ? 0x20000000 : 0));
    w(LCDSADDR3, kSaddr3);
  }
  void on() { w(LCDCON1, r(LCDCON1) | 1); }
  void off() { w(LCDCON1, r(LCDCON1) & ~1u); }
  void poke8(uint32_t addr, uint8_t v) { ASSERT_TRUE(bus.poke(addr, v, 1)); }
  uint8_t px(unsigned x, unsigned y) const { return lcd.frame()[y * 320 + x]; }
  bool all_white() const {
    for (uint8_t v : lcd.frame())
      if (v) return false;
    return true;
  }
  void advance(Picos dt) { sched.run_until(sched.now() + dt); }
};

constexpr uint32_t kBuf = 0x0C123450;  // word-aligned, inside the first 4 MB bank of SDRAM

TEST(Lcd, RegistersResetMaskAndReadBack) {
  Rig rig;
  struct Case {
    const char* name;
    uint32_t addr, reset;
  } cases[] = {{"LCDCON1", LCDCON1, 0},
               {"LCDSADDR1", LCDSADDR1, 0},
               {"BLUELUT", BLUELUT, 0},
               {"DP4_7", DP4_7, 0x0BA5DA65},
               {"DITHMODE", DITHMODE, 0}};
  for (const auto& c : cases) EXPECT_EQ(rig.r(c.addr), c.reset) << c.name;
  // Write-only-in-part registers keep the bits the chip has.
  rig.w(BLUELUT, 0xFFFFFFFF);
  EXPECT_EQ(rig.r(BLUELUT), 0xFFFFu);
  rig.w(LCDCON1, 0xFFFFFFFE);  // LINECNT (31..22) is read-only; ENVID stays off
  EXPECT_EQ(rig.r(LCDCON1), 0x003FFFFEu);
  EXPECT_FALSE(rig.lcd.output_enabled());
  // A byte store changes only its lane.
  rig.w(REDLUT, 0x11223344);
  rig.bus.write(REDLUT + 2, 0xAB, 1);
  EXPECT_EQ(rig.r(REDLUT), 0x11AB3344u);
  EXPECT_EQ(rig.bus.read(REDLUT + 1, 1), 0x33u);
  EXPECT_TRUE(rig.bus.unknown_accesses().empty());
}

TEST(Lcd, FrameTimingFollowsTheRegistersAndMclk) {
  struct Case {
    uint32_t con1, con2;
    uint64_t mclk;
    uint64_t cycles;
  } cases[] = {
      {kCon1, kCon2, 64'000'000, kFrameCycles},
      // CLKVAL 10, WLH 16, WDLY 12 MCLK, LINEBLANK 5 (40 MCLK): 80*20 + 16 + 12 + 40 per line
      {(10u << 12) | (3u << 10) | (2u << 8) | 0x20, (5u << 21) | kCon2, 64'000'000, 240 * 1668},
      // 8 MHz (PLL not yet set): same cycles, eight times the time
      {kCon1, kCon2, 8'000'000, kFrameCycles},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.clocks.mclk = c.mclk;
    rig.w(LCDCON1, c.con1);
    rig.w(LCDCON2, c.con2);
    EXPECT_EQ(rig.lcd.frame_cycles(), c.cycles);
    Picos period = static_cast<Picos>(c.cycles * (kPsPerSecond / c.mclk));
    EXPECT_EQ(rig.lcd.frame_period(), period);

    rig.advance(kPsPerMs);
    rig.on();
    EXPECT_EQ(rig.lcd.frames(), 1u);  // the first frame starts with ENVID
    rig.advance(period - 1);
    EXPECT_EQ(rig.lcd.frames(), 1u);
    rig.advance(1);
    EXPECT_EQ(rig.lcd.frames(), 2u);
    rig.advance(8 * period);
    EXPECT_EQ(rig.lcd.frames(), 10u);
  }
  EXPECT_NEAR(1.0 / to_seconds(kFramePs), 59.42, 0.01);
}

TEST(Lcd, LinecntCountsDownThroughTheFrame) {
  Rig rig;
  rig.program(kBuf);
  rig.advance(kPsPerMs);
  rig.on();
  auto linecnt = [&] { return rig.r(LCDCON1) >> 22; };
  EXPECT_EQ(linecnt(), 239u);
  rig.advance(kFramePs / 240 * 10 + kFramePs / 480);  // 10.5 lines in
  EXPECT_EQ(linecnt(), 229u);
  // Idle skipping may rely on the value until the next line starts.
  const RegDef* con1 = rig.bus.reg_at(rig.lcd, 0);
  ASSERT_NE(con1, nullptr);
  EXPECT_EQ(rig.lcd.stable_until(*con1), kPsPerMs + kFramePs / 240 * 11);
  EXPECT_EQ(rig.lcd.stable_until(*rig.bus.reg_at(rig.lcd, 0x1C)), kNever);
  rig.advance(kFramePs / 240 * 229);  // the last line
  EXPECT_EQ(linecnt(), 0u);
  rig.off();
  EXPECT_EQ(linecnt(), 0u);
}

TEST(Lcd, PixelsComeFromTheBufferInAscendingOrderWithByteSwap) {
  Rig rig;
  rig.program(kBuf);
  rig.poke8(kBuf + 0, 0x12);
  rig.poke8(kBuf + 1, 0x34);
  rig.poke8(kBuf + 3, 0x78);
  rig.poke8(kBuf + 160, 0xF0);    // row 1
  rig.poke8(kBuf + 38399, 0xAB);  // last byte
  rig.poke8(kBuf + 38400, 0xFF);  // first byte after the buffer
  rig.poke8(kBuf - 1, 0xFF);      // last byte before it
  rig.on();
  EXPECT_EQ(rig.px(0, 0), 1);
  EXPECT_EQ(rig.px(1, 0), 2);
  EXPECT_EQ(rig.px(2, 0), 3);
  EXPECT_EQ(rig.px(3, 0), 4);
  EXPECT_EQ(rig.px(6, 0), 7);
  EXPECT_EQ(rig.px(7, 0), 8);
  EXPECT_EQ(rig.px(0, 1), 15);
  EXPECT_EQ(rig.px(1, 1), 0);
  EXPECT_EQ(rig.px(318, 239), 0xA);
  EXPECT_EQ(rig.px(319, 239), 0xB);
  EXPECT_EQ(rig.px(319, 0), 0);
}

TEST(Lcd, WithoutByteSwapEachWordComesOutHighByteFirst) {
  Rig rig;
  rig.program(kBuf, /*bswp=*/false);
  for (uint8_t i = 0; i < 4; ++i) rig.poke8(kBuf + i, static_cast<uint8_t>(0x10 * (i + 1) + i + 1));  // 11 22 33 44
  rig.on();
  const uint8_t expected[8] = {4, 4, 3, 3, 2, 2, 1, 1};
  for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(rig.px(x, 0), expected[x]) << x;
}

TEST(Lcd, AddressDecodingUsesBankBaseEndAndRowStride) {
  // The buffer in the second 4 MB bank: LCDBANK selects it, LCDBASEU only
  // gives the offset inside it.
  {
    Rig rig;
    constexpr uint32_t buf = 0x0C400000 + 0x1000;
    rig.program(buf);
    rig.poke8(0x0C000000 + 0x1000, 0x11);  // same offset, first bank
    rig.poke8(buf, 0x99);
    rig.on();
    EXPECT_EQ(rig.px(0, 0), 9);
  }
  // LCDBASEL ends the frame: nothing past it is fetched.
  {
    Rig rig;
    rig.program(kBuf);
    rig.w(LCDSADDR2, (((kBuf + 100 * 160) & 0x3FFFFF) >> 1) | 0x20000000);
    rig.poke8(kBuf + 99 * 160, 0x55);
    rig.poke8(kBuf + 100 * 160, 0x55);
    rig.on();
    EXPECT_EQ(rig.px(0, 99), 5);
    EXPECT_EQ(rig.px(0, 100), 0);
  }
  // A virtual screen: 80 half-words shown per row, 20 skipped.
  {
    Rig rig;
    rig.program(kBuf);
    rig.w(LCDSADDR3, (20u << 9) | 80);
    rig.w(LCDSADDR2, (((kBuf + 240 * 200) & 0x3FFFFF) >> 1) | 0x20000000);
    rig.poke8(kBuf + 160, 0x77);  // in the skipped part of row 0
    rig.poke8(kBuf + 200, 0x66);  // row 1
    rig.poke8(kBuf + 239 * 200 + 159, 0x0C);
    rig.on();
    EXPECT_EQ(rig.px(0, 1), 6);
    EXPECT_EQ(rig.px(319, 239), 0xC);
    for (unsigned x = 0; x < 320; ++x) ASSERT_NE(rig.px(x, 0), 7) << x;
  }
}

TEST(Lcd, RandomFramesMatchTheMemoryLayout) {
  struct Case {
    const char* what;
    uint32_t buf;
    bool bswp;
  } cases[] = {
      {"byte swap", kBuf, true},
      {"no byte swap", kBuf, false},
      // Starts 8000 bytes before the end of the first 4 MB bank: the
      // address counter wraps to the bank's start, as the chip's does.
      {"wrapping the bank", 0x0C400000 - 8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.program(c.buf, c.bswp);
    uint32_t seed = 12345;
    auto addr_of = [&](uint32_t n) {  // n-th byte of the frame, wrapped in the bank
      return (c.buf & ~0x3FFFFFu) | ((c.buf + n) & 0x3FFFFFu);
    };
    for (uint32_t n = 0; n < 38400; ++n) {
      seed = seed * 1103515245u + 12345u;
      rig.poke8(addr_of(n), static_cast<uint8_t>(seed >> 16));
    }
    rig.on();
    for (unsigned y = 0; y < 240; ++y)
      for (unsigned x = 0; x < 320; ++x) {
        uint32_t a = addr_of(y * 160 + x / 2);
        if (!c.bswp) a ^= 3;
        uint32_t b = 0;
        ASSERT_TRUE(rig.bus.peek(a, 1, b));
        ASSERT_EQ(rig.px(x, y), (x & 1) ? (b & 0xF) : (b >> 4)) << x << "," << y;
      }
  }
}

TEST(Lcd, EnvidSwitchesTheOutputAndChangesShowAtTheNextFrame) {
  Rig rig;
  int callbacks = 0;
  rig.lcd.on_frame([&] { ++callbacks; });
  rig.program(kBuf);
  rig.poke8(kBuf, 0xFF);
  rig.advance(5 * kFramePs);
  EXPECT_TRUE(rig.all_white());  // output still off
  EXPECT_EQ(rig.lcd.frames(), 0u);

  rig.on();
  EXPECT_EQ(rig.px(0, 0), 15);
  rig.poke8(kBuf, 0x00);
  rig.advance(kFramePs / 2);
  EXPECT_EQ(rig.px(0, 0), 15);  // the frame on the panel was scanned before the change
  rig.advance(kFramePs / 2);
  EXPECT_EQ(rig.px(0, 0), 0);
  rig.poke8(kBuf, 0xA0);
  rig.advance(kFramePs);
  EXPECT_EQ(rig.px(0, 0), 10);
  EXPECT_EQ(rig.lcd.frames(), 3u);

  rig.off();
  EXPECT_TRUE(rig.all_white());
  rig.advance(10 * kFramePs);
  EXPECT_EQ(rig.lcd.frames(), 3u);
  EXPECT_EQ(callbacks, 4);  // three frames and the switch-off

  // The output comes back with a new frame at once; the buffer was kept.
  rig.on();
  EXPECT_EQ(rig.px(0, 0), 10);
  EXPECT_EQ(rig.lcd.frames(), 4u);
}

TEST(Lcd, SixteenLevelsComeOutAsSixteenLevelsAndInvvdInverts) {
  Rig rig;
  rig.program(kBuf);
  for (unsigned i = 0; i < 8; ++i) rig.poke8(kBuf + i, static_cast<uint8_t>((2 * i) << 4 | (2 * i + 1)));
  rig.on();
  for (unsigned x = 0; x < 16; ++x) EXPECT_EQ(rig.px(x, 0), x);
  rig.w(LCDCON1, rig.r(LCDCON1) | 0x2);  // INVVD, from the next frame
  rig.advance(kFramePs);
  for (unsigned x = 0; x < 16; ++x) EXPECT_EQ(rig.px(x, 0), 15 - x);
  EXPECT_EQ(rig.px(100, 100), 15);
}

TEST(Lcd, OtherPixelFormats) {
  // 4 grey levels through BLUELUT, 2 bits per dot.
  {
    Rig rig;
    rig.program(kBuf);
    rig.w(LCDSADDR1, (kBuf >> 1) | (1u << 27));
    rig.w(BLUELUT, 0xF950);  // 0 -> 0, 1 -> 5, 2 -> 9, 3 -> 15
    rig.poke8(kBuf, 0b00011011);
    rig.on();
    const uint8_t expected[4] = {0, 5, 9, 15};
    for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(rig.px(x, 0), expected[x]);
  }
  // Monochrome, 1 bit per dot.
  {
    Rig rig;
    rig.program(kBuf);
    rig.w(LCDSADDR1, kBuf >> 1);
    rig.poke8(kBuf, 0b10100000);
    rig.on();
    EXPECT_EQ(rig.px(0, 0), 15);
    EXPECT_EQ(rig.px(1, 0), 0);
    EXPECT_EQ(rig.px(2, 0), 15);
  }
  // Colour 3:3:2: one pixel is three dots, R G B through their tables.
  {
    Rig rig;
    rig.program(kBuf);
    rig.w(LCDSADDR1, (kBuf >> 1) | (3u << 27));
    rig.w(REDLUT, 0xF0000000);    // red 7 -> 15
    rig.w(GREENLUT, 0x00000030);  // green 1 -> 3
    rig.w(BLUELUT, 0x0700);       // blue 2 -> 7
    rig.poke8(kBuf, (7u << 5) | (1u << 2) | 2u);
    rig.on();
    EXPECT_EQ(rig.px(0, 0), 15);
    EXPECT_EQ(rig.px(1, 0), 3);
    EXPECT_EQ(rig.px(2, 0), 7);
  }
}

TEST(Lcd, NothingShowsWithoutTheClockOrWithAnotherInterface) {
  {
    Rig rig;
    rig.program(kBuf);
    rig.poke8(kBuf, 0xFF);
    rig.clocks.lcd_clock = false;
    rig.on();
    rig.advance(3 * kFramePs);
    EXPECT_TRUE(rig.all_white());
    EXPECT_EQ(rig.lcd.frames(), 0u);
    rig.clocks.lcd_clock = true;
    rig.advance(kFramePs);
    EXPECT_EQ(rig.px(0, 0), 15);
  }
  {
    Rig rig;
    rig.program(kBuf);
    rig.poke8(kBuf, 0xFF);
    rig.w(LCDCON1, (kCon1 & ~0x60u) | 0x40);  // 8-bit single scan
    rig.on();
    EXPECT_TRUE(rig.all_white());
    EXPECT_EQ(rig.lcd.frames(), 1u);
  }
}

TEST(Lcd, ResetBlanksAndStopsTheFrames) {
  Rig rig;
  rig.program(kBuf);
  rig.poke8(kBuf, 0xFF);
  rig.on();
  rig.advance(2 * kFramePs);
  rig.lcd.reset();
  EXPECT_TRUE(rig.all_white());
  EXPECT_EQ(rig.lcd.frames(), 0u);
  EXPECT_EQ(rig.r(LCDCON1), 0u);
  rig.advance(5 * kFramePs);
  EXPECT_EQ(rig.lcd.frames(), 0u);
  EXPECT_EQ(rig.sched.next_event_time(), kNever);
}

// The panel shows the buffer as it was when the frame started, however
// late the picture is asked for and whatever the CPU, the debugger or a
// register write changed in between; until the next frame start.
TEST(Lcd, TheFrameShownIsTheBufferAtItsStartWhenAskedForLater) {
  constexpr uint32_t kOther = kBuf + 0x10000;  // a second buffer
  struct Case {
    const char* what;
    std::function<void(Rig&)> change;
    uint8_t next_frame;  // level of dot (0,0) from the next frame on
  } cases[] = {
      {"word store", [](Rig& r) { r.bus.write(kBuf, 0x000000C0, 4); }, 0xC},
      {"byte store", [](Rig& r) { r.bus.write(kBuf, 0xD0, 1); }, 0xD},
      {"store through the core's path", [](Rig& r) { r.bus.store(kBuf, 0xE0, 1, nullptr); }, 0xE},
      {"debugger poke", [](Rig& r) { r.poke8(kBuf, 0xB0); }, 0xB},
      {"block load",
       [](Rig& r) {
         const uint8_t b[4] = {0x90, 0, 0, 0};
         ASSERT_TRUE(r.bus.poke_block(kBuf, b, 4));
       },
       0x9},
      // Other registers apply from the next frame start.
      {"INVVD", [](Rig& r) { r.w(LCDCON1, r.r(LCDCON1) | 0x2); }, 15 - 0x3},
      {"another buffer",
       [](Rig& r) {
         r.w(LCDSADDR1, (kOther >> 1) | 0x10000000);
         r.w(LCDSADDR2, (((kOther + 38400) & 0x3FFFFF) >> 1) | 0x20000000);
       },
       0x6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.program(kBuf);
    rig.poke8(kBuf, 0x3F);
    rig.poke8(kBuf + 239 * 160 + 159, 0x5A);
    rig.poke8(kOther, 0x60);
    rig.on();  // the first frame starts; nobody has looked at it yet
    c.change(rig);
    rig.advance(kFramePs / 2);
    EXPECT_EQ(rig.px(0, 0), 3);
    EXPECT_EQ(rig.px(1, 0), 15);
    EXPECT_EQ(rig.px(318, 239), 5);
    EXPECT_EQ(rig.px(319, 239), 10);
    rig.advance(kFramePs / 2);
    EXPECT_EQ(rig.px(0, 0), c.next_frame);
  }
  // A frame switched off or reset before anyone looked at it is white.
  for (bool reset : {false, true}) {
    Rig rig;
    rig.program(kBuf);
    rig.poke8(kBuf, 0xFF);
    rig.on();
    if (reset)
      rig.lcd.reset();
    else
      rig.off();
    EXPECT_TRUE(rig.all_white()) << reset;
  }
}

// A snapshot holds the picture the panel shows, even one nobody has looked
// at and whose buffer has changed since its frame started.
TEST(Lcd, ASnapshotKeepsTheFrameShown) {
  Rig a;
  a.program(kBuf);
  a.poke8(kBuf, 0x7C);
  a.on();
  a.advance(kFramePs / 3);
  a.poke8(kBuf, 0x11);
  StateWriter w;
  a.sched.save(w);
  a.lcd.save(w);

  Rig b;
  StateReader r(w.buffer());
  ASSERT_TRUE(b.sched.load(r));
  ASSERT_TRUE(b.lcd.load(r));
  ASSERT_TRUE(b.bus.poke(kBuf, 0x11, 1));  // memories travel apart from the models
  EXPECT_EQ(b.px(0, 0), 7);
  EXPECT_EQ(b.px(1, 0), 12);
  // The next frame shows the buffer as it is then, on both.
  a.advance(kFramePs);
  b.advance(kFramePs);
  EXPECT_EQ(a.px(0, 0), 1);
  EXPECT_EQ(b.px(0, 0), 1);
  EXPECT_EQ(a.lcd.frames(), b.lcd.frames());
}

// --- PNG screenshots ---

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / name).string();
}

TEST(Png, GreyLevelsBecomeValuesAndFilesAreReproducible) {
  LcdController::Frame frame{};
  for (unsigned i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i + i / 320) % 16);
  std::string a = temp_path("lcd_a.png"), b = temp_path("lcd_b.png"), error;
  ASSERT_TRUE(write_png(a, frame, error)) << error;
  ASSERT_TRUE(write_png(b, frame, error)) << error;
  EXPECT_EQ(file_bytes(a), file_bytes(b));

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, a.c_str())) << img.message;
  EXPECT_EQ(img.width, 320u);
  EXPECT_EQ(img.height, 240u);
  EXPECT_EQ(img.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));
  std::vector<uint8_t> pixels(320 * 240);
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, pixels.data(), 320, nullptr)) << img.message;
  for (unsigned i = 0; i < frame.size(); ++i) ASSERT_EQ(pixels[i], 255 - 17 * frame[i]) << i;

  // 8-bit greyscale, no time stamp.
  std::vector<uint8_t> bytes = file_bytes(a);
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes[24], 8);  // IHDR bit depth
  EXPECT_EQ(bytes[25], 0);  // colour type grey
  std::string s(bytes.begin(), bytes.end());
  EXPECT_EQ(s.find("tIME"), std::string::npos);
  std::filesystem::remove(a);
  std::filesystem::remove(b);
}

TEST(Png, BadInputIsAClearError) {
  LcdController::Frame frame{};
  std::string error;
  EXPECT_FALSE(write_png("/nonexistent-dir/shot.png", frame, error));
  EXPECT_NE(error.find("/nonexistent-dir/shot.png"), std::string::npos) << error;

  frame[5 * 320 + 7] = 16;
  std::string path = temp_path("lcd_bad.png");
  error.clear();
  EXPECT_FALSE(write_png(path, frame, error));
  EXPECT_NE(error.find("(7, 5)"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ev40
