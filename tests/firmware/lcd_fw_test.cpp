// The LCD driver of the firmware on the emulated board: controller set-up,
// framebuffer drawing, text, and what the panel shows of it.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "devices/lcd.h"
#include "frontends/png.h"
#include "harness/harness.h"
#include "harness/screen_text.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

// Two 4-bit pixels share a byte, so a row takes 160 bytes and the whole buffer 160 x 240 = 38400.
constexpr uint32_t kWidth = 320, kHeight = 240, kBufSize = 38400;
// Levels run from 0 for white to 15 for black, so a buffer of zero bytes is a white screen.
constexpr uint8_t BLACK = 0xf, WHITE = 0x0, LIGHTGRAY = 0x5, DARKGRAY = 0xa;

// Free SDRAM well above the image and below the stacks, for strings and images.
constexpr uint32_t kScratch = 0x0C600000;

// The font as the driver's documentation lists it (tests/firmware/data/
// glyphs.txt): code -> rows 0..15. Codes not listed are blank.
std::map<unsigned, std::array<uint8_t, 16>> documented_glyphs() {
  std::map<unsigned, std::array<uint8_t, 16>> out;
  std::ifstream in(std::string(EV40_TEST_DATA) + "/firmware/data/glyphs.txt");
  // An EXPECT is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns a map. With the file missing, the map stays empty and the size check
  // below fails as well.
  EXPECT_TRUE(in.good()) << "glyph table missing";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    unsigned code = 0;
    row >> std::hex >> code;
    std::array<uint8_t, 16> g{};
    // A row with fewer than 16 values puts the stream in its fail state, which is checked once
    // after the loop. The missing bytes are then stored as 0.
    for (uint8_t& b : g) {
      unsigned v = 0;
      row >> std::hex >> v;
      b = static_cast<uint8_t>(v);
    }
    EXPECT_FALSE(row.fail()) << line;
    // A code listed twice would overwrite its first entry, and the count below would then come out
    // short.
    out[code] = g;
  }
  EXPECT_EQ(out.size(), 98u) << "94 printable characters, two triangles, two n with tilde";
  return out;
}

// Fixture that boots the firmware, calls its LCD functions directly and reads the results back
// from lcd_buffer. The drawing checks look at emulated memory; only tests that pass time with
// idle() depend on the controller scanning the buffer out.
class LcdFw : public FirmwareTest {
 protected:
  // The driver is initialised and the buffer cleared here, so each test starts on a white screen.
  // The buffer address comes from the image's symbol, so the tests follow it if the link layout
  // changes.
  void SetUp() override {
    FirmwareTest::SetUp();
    boot_to_main();
    buf_ = sym("lcd_buffer");
    ASSERT_TRUE(call("lcd_init"));
    ASSERT_TRUE(call("lcd_clear"));
  }

  // Calls with more than four arguments: the fifth and sixth go on the stack.
  void call6(const std::string& fn, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5 = 0) {
    Cpu& cpu = board().cpu();
    uint32_t sp = cpu.reg(13);
    // Reserves at least 16 bytes and rounds down to the 8-byte alignment the convention asks for
    // at a call: an sp ending in 0xF4 gives 0xE4, then 0xE0.
    uint32_t nsp = (sp - 16) & ~7u;
    write32(nsp, a4);
    write32(nsp + 4, a5);
    cpu.set_reg(13, nsp);
    ASSERT_TRUE(call(fn, {a0, a1, a2, a3}));
    // The callee must hand back sp as it got it; the caller, here the test, owns and releases the
    // stacked arguments.
    EXPECT_EQ(cpu.reg(13), nsp) << fn << " did not keep the stack";
    cpu.set_reg(13, sp);
  }

  std::vector<uint8_t> buffer() { return read_bytes(buf_, kBufSize); }
  void fill(uint8_t v) { write_bytes(buf_, std::vector<uint8_t>(kBufSize, v)); }
  // An even x is the high nibble of its byte, an odd x the low one. (319, 239) is offset 239 * 160
  // + 159 = 38399, low nibble, the last pixel of the buffer.
  uint8_t pixel(uint32_t x, uint32_t y) {
    uint8_t b = read8(buf_ + y * 160 + x / 2);
    return (x & 1) ? (b & 0xF) : (b >> 4);
  }
  // Pixels that differ from `level`, as (x, y).
  std::set<std::pair<uint32_t, uint32_t>> pixels_not(uint8_t level) {
    // The buffer is fetched once and unpacked here, instead of one emulated read per pixel as
    // pixel() would need.
    std::set<std::pair<uint32_t, uint32_t>> out;
    std::vector<uint8_t> b = buffer();
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint8_t v = (x & 1) ? (b[y * 160 + x / 2] & 0xF) : (b[y * 160 + x / 2] >> 4);
        if (v != level) out.emplace(x, y);
      }
    return out;
  }
  // Places a zero-terminated string at kScratch and returns its address. Each call overwrites the
  // last string, and the wallpaper images use the same place, so only one of them can be in use at
  // a time.
  uint32_t str(const std::string& s) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    write_bytes(kScratch, bytes);
    return kScratch;
  }
  // Built on first use and kept for the rest of the test. It matches against the font in the
  // firmware image itself, so it recognises what the driver drew but cannot tell whether that font
  // is right; EveryGlyphIsTheDocumentedOne checks that.
  const ScreenText& reader() {
    if (!text_) {
      std::string err;
      text_ = ScreenText::from_elf(elf(), err);
      EXPECT_TRUE(text_.has_value()) << err;
    }
    return *text_;
  }
  // The framebuffer as the panel would show it, without the controller.
  ScreenText::Frame buffer_frame() {
    ScreenText::Frame f{};
    std::vector<uint8_t> b = buffer();
    // The parity of the running index i equals that of x because a row has an even number of
    // pixels.
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) f[i] = (i & 1) ? (b[i / 2] & 0xF) : (b[i / 2] >> 4);
    return f;
  }

  // Lets emulated time pass with the CPU in a loop of its own (interrupts
  // stay masked), then puts it back where it was.
  void idle(Picos dt) {
    // The loop needs a spot in memory that the firmware does not touch, since the instruction is
    // written over whatever is there.
    constexpr uint32_t kLoop = 0x10000100;  // on-chip SRAM, unused by the firmware
    write32(kLoop, 0xEAFFFFFE);             // b .
    Cpu& cpu = board().cpu();
    uint32_t pc = cpu.pc();
    cpu.set_pc(kLoop);
    run_for(dt);
    // If the CPU had taken an exception or left the loop, the pc would differ here and the elapsed
    // time would not have been idle.
    EXPECT_EQ(cpu.pc(), kLoop);
    cpu.set_pc(pc);
  }

  uint32_t buf_ = 0;
  std::optional<ScreenText> text_;
};

// --- controller set-up ---

TEST_F(LcdFw, InitProgramsTheControllerInOrderAndLeavesTheOutputOff) {
  // SetUp has already run lcd_init once; this second run is made only to record its register
  // accesses.
  auto log = recording([&] { ASSERT_TRUE(call("lcd_init")); });
  const uint32_t start = buf_, end = buf_ + kBufSize;
  // The whole list is compared, so a changed value, a swapped pair and an extra write all fail.
  // The two buffer addresses are in halfwords, hence the shifts by 1, and the end address keeps
  // only its low 22 bits, its place within a 4 MB bank.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {LCDCON1, 0x0001c020},
      {LCDCON2, 0x00013cef},
      {LCDSADDR1, (start >> 1) | 0x10000000},
      {LCDSADDR2, ((end & 0x3FFFFF) >> 1) | 0x20000000},
      {LCDSADDR3, 0x00000050},
      {LCDCON3, 0},
      {REDLUT, 0},
      {GREENLUT, 0},
      {BLUELUT, 0},
      {DITHMODE, 0x00012210},
      {DP1_2, 0x0000a5a5},
      {DP4_7, 0x0ba5da65},
      {DP3_5, 0x000a5a5f},
      {DP2_3, 0x00000d6b},
      {DP5_7, 0x0eb7b5ed},
      {DP3_4, 0x00007dbe},
      {DP4_5, 0x0007ebdf},
      {DP6_7, 0x07fdfbfe},
      {LCDCON1, 0x0001c020},  // lcd_off: read-modify-write clearing ENVID
  };
  EXPECT_EQ(writes(log), expected);
  // Guards the index arithmetic below, which would wrap on a log with fewer than two entries.
  ASSERT_GE(log.size(), 2u);
  EXPECT_FALSE(log[log.size() - 2].write);  // the read of lcd_off's read-modify-write
  EXPECT_EQ(log[log.size() - 2].addr, LCDCON1);
  // The buffer lies in one 4 MB bank, word-aligned.
  EXPECT_EQ(start % 4, 0u);
  // end is one past the buffer, so end - 1 is the last byte. Both ends must agree above bit 21,
  // because the end register carries only the offset within the bank.
  EXPECT_EQ(start >> 22, (end - 1) >> 22);

  EXPECT_EQ(call("lcd_status"), 0u);
  EXPECT_FALSE(board().lcd().output_enabled());

  // The panel's frame rate from these registers at MCLK 64 MHz:
  // 240 lines x (80 VCLK x 56 MCLK + 8 MCLK) = 1 077 120 MCLK = 16.83 ms.
  EXPECT_EQ(board().lcd().frame_cycles(), 1'077'120u);
  double hz = 1.0 / to_seconds(board().lcd().frame_period());
  EXPECT_NEAR(hz, 59.42, 0.01);
  RecordProperty("lcd_frame_rate_hz", std::to_string(hz));

  ASSERT_TRUE(call("lcd_on"));
  EXPECT_EQ(call("lcd_status"), 1u);
  // The mask drops bits 22 and up, where the line counter changes while the controller runs.
  EXPECT_EQ(reg_read(LCDCON1) & 0x003FFFFFu, 0x0001c021u);  // without LINECNT
  ASSERT_TRUE(call("lcd_off"));
  EXPECT_EQ(call("lcd_status"), 0u);
  EXPECT_EQ(reg_read(LCDCON1) & 1u, 0u);
}

// --- framebuffer ---

TEST_F(LcdFw, ClearPixelsAndTheirNibbles) {
  // SetUp left the buffer at zero already, so it is dirtied first; otherwise a clear that did
  // nothing would pass.
  fill(0x5A);
  ASSERT_TRUE(call("lcd_clear"));
  EXPECT_EQ(buffer(), std::vector<uint8_t>(kBufSize, 0));

  ASSERT_TRUE(call("lcd_putpixel", {0, 0, BLACK}));
  EXPECT_EQ(read8(buf_), 0xF0);
  ASSERT_TRUE(call("lcd_putpixel", {1, 0, DARKGRAY}));
  // The second pixel must keep its neighbour's nibble: 0xF0 becomes 0xFA.
  EXPECT_EQ(read8(buf_), 0xFA);
  EXPECT_EQ(call("lcd_getpixel", {0, 0}), 0xFu);
  EXPECT_EQ(call("lcd_getpixel", {1, 0}), 0xAu);

  // The last byte gets a known value so that both nibbles can be judged: x = 319 is odd, so only
  // the low one changes and 0x33 becomes 0x3F.
  write8(buf_ + kBufSize - 1, 0x33);
  ASSERT_TRUE(call("lcd_putpixel", {319, 239, BLACK}));
  EXPECT_EQ(read8(buf_ + kBufSize - 1), 0x3F);
  EXPECT_EQ(read8(buf_ + kBufSize - 2), 0x00);

  // A colour beyond 4 bits does not reach the neighbouring pixel.
  write8(buf_, 0x00);
  // Unmasked, 0x1F would spill its upper 1 into pixel 0 and leave 0x1F in the byte instead of
  // 0x0F.
  ASSERT_TRUE(call("lcd_putpixel", {1, 0, 0x1F}));
  EXPECT_EQ(read8(buf_), 0x0F);
  ASSERT_TRUE(call("lcd_putpixel", {0, 0, 0x12}));
  EXPECT_EQ(read8(buf_), 0x2F);
}

TEST_F(LcdFw, LinesAndBoxesCoverExactlyTheirPixels) {
  using Px = std::set<std::pair<uint32_t, uint32_t>>;
  // Both ends are inclusive, as in the driver's calls: x from 10 to 20 is 11 pixels.
  auto rect = [](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    Px s;
    for (uint32_t y = y0; y <= y1; ++y)
      for (uint32_t x = x0; x <= x1; ++x) s.emplace(x, y);
    return s;
  };
  // A set union counts shared corners once, so the box of width 1 has 2 * 166 + 2 * 136 - 4 = 600
  // pixels.
  auto join = [](Px a, const Px& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    const char* fn;
    std::vector<uint32_t> args;  // without the colour, which is the fourth argument
    Px expected;
  };
  // Arguments are x0, x1, y, width for hline, y0, y1, x, width for vline and x0, y0, x1, y1, width
  // for a box. A thick box is not symmetric: with width 4 and y1 = 140 the lower side grows
  // outwards to row 143, while with x1 = 180 the right side grows inwards from column 177.
  const std::vector<Case> cases = {
      {"reversed hline", "lcd_draw_hline", {10, 9, 50, 1}, {}},
      {"hline width 0", "lcd_draw_hline", {0, 9, 50, 0}, {}},
      {"hline 11 pixels", "lcd_draw_hline", {10, 20, 5, 1}, rect(10, 20, 5, 5)},
      {"hline 2 rows", "lcd_draw_hline", {15, 180, 70, 2}, rect(15, 180, 70, 71)},
      {"reversed vline", "lcd_draw_vline", {30, 29, 7, 1}, {}},
      {"vline width 0", "lcd_draw_vline", {0, 29, 7, 0}, {}},
      {"vline 3 columns", "lcd_draw_vline", {30, 40, 7, 3}, rect(7, 9, 30, 40)},
      {"box width 0", "lcd_draw_box", {15, 5, 180, 140, 0}, {}},
      {"box width 1",
       "lcd_draw_box",
       {15, 5, 180, 140, 1},
       join(join(rect(15, 180, 5, 5), rect(15, 180, 140, 140)), join(rect(15, 15, 5, 140), rect(180, 180, 5, 140)))},
      {"application frame",
       "lcd_draw_box",
       {15, 5, 180, 140, 4},
       join(join(rect(15, 180, 5, 8), rect(15, 180, 140, 143)), join(rect(15, 18, 5, 140), rect(177, 180, 5, 140)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(call("lcd_clear"));
    const auto& a = c.args;
    // The colour follows the coordinates, so it is the fifth argument for a box, with the width
    // sixth, but the fourth for a line, with the width fifth.
    if (std::string(c.fn) == "lcd_draw_box")
      call6(c.fn, a[0], a[1], a[2], a[3], DARKGRAY, a[4]);
    else
      call6(c.fn, a[0], a[1], a[2], DARKGRAY, a[3]);
    Px drawn = pixels_not(WHITE);
    EXPECT_EQ(drawn.size(), c.expected.size());
    EXPECT_TRUE(drawn == c.expected);
    // pixels_not only shows that a pixel is not white; this checks that it has the requested
    // level.
    for (auto [x, y] : drawn) ASSERT_EQ(pixel(x, y), DARKGRAY);
  }
  // The application's frame: the corners the screens rely on.
  EXPECT_EQ(pixel(180, 100), DARKGRAY);
  // These checks read what the last table entry left in the buffer, so the application frame must
  // stay last in cases. Each pair probes the final drawn row or column and the one just beyond it.
  EXPECT_EQ(pixel(15, 143), DARKGRAY);
  EXPECT_EQ(pixel(181, 100), WHITE);
  EXPECT_EQ(pixel(100, 144), WHITE);
  EXPECT_EQ(pixel(100, 9), WHITE);
}

TEST_F(LcdFw, DrawingBeyondTheScreenStaysInsideTheBuffer) {
  // Every CPU write near the buffer is recorded; none may fall outside it.
  std::vector<uint32_t> stray;
  // Writes are watched for 64 KB on either side of the buffer.
  const uint32_t lo = buf_ - 0x10000, hi = buf_ + kBufSize + 0x10000;
  board().bus().set_watch(
      [&](uint32_t addr, unsigned, bool write) {
        if (write && (addr < buf_ || addr >= buf_ + kBufSize)) stray.push_back(addr);
      },
      lo, hi);
  ASSERT_TRUE(call("lcd_putpixel", {320, 0, BLACK}));
  // Row 240 would begin at offset 240 * 160 = 38400, the first byte after the buffer.
  ASSERT_TRUE(call("lcd_putpixel", {0, 240, BLACK}));
  ASSERT_TRUE(call("lcd_putpixel", {65535, 65535, BLACK}));
  // Reading off the screen gives 0, the same value as a white pixel.
  EXPECT_EQ(call("lcd_getpixel", {400, 300}), 0u);
  call6("lcd_draw_hline", 300, 400, 238, BLACK, 10);
  call6("lcd_draw_vline", 230, 1000, 318, BLACK, 50);
  call6("lcd_draw_box", 0, 0, 65535, 65535, BLACK, 65535);
  call6("lcd_draw_box", 310, 230, 330, 250, BLACK, 3);
  ASSERT_TRUE(call("lcd_putchar", {316, 230, BLACK, 'W'}));
  ASSERT_TRUE(call("lcd_putchar_x2", {65530, 65530, BLACK, 'W'}));
  ASSERT_TRUE(call("lcd_puts", {300, 0, BLACK, str("a string much longer than the screen is wide, by far")}));
  ASSERT_TRUE(call("lcd_puts_x2", {0, 230, BLACK, str("low")}));
  // The callback holds a reference to the local stray, so the watch must be removed before the
  // test returns.
  board().bus().set_watch(nullptr);
  // The streamed operands are evaluated only when the check fails, so stray[0] is not touched on
  // an empty vector.
  EXPECT_TRUE(stray.empty()) << stray.size() << " writes outside lcd_buffer, first at 0x" << std::hex << stray[0];

  // What lies on the screen is drawn and clipped at the edge.
  ASSERT_TRUE(call("lcd_clear"));
  call6("lcd_draw_hline", 300, 400, 238, BLACK, 10);
  auto drawn = pixels_not(WHITE);
  // Columns 300 to 319 and rows 238 and 239 are what remains of a line asked to reach x = 400 and
  // ten rows down.
  EXPECT_EQ(drawn.size(), 20u * 2u);
  EXPECT_EQ(pixel(319, 239), BLACK);
}

// --- wallpaper ---

// A 4-bit 320 x 240 bottom-up BMP whose pixel data starts at `offset`.
std::vector<uint8_t> bmp(uint32_t offset = 118) {
  // The default offset of 118 is a 14-byte file header, a 40-byte info header and 16 palette
  // entries of 4 bytes.
  std::vector<uint8_t> b(offset + kBufSize, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le32(2, static_cast<uint32_t>(b.size()));
  le32(10, offset);
  le32(14, 40);
  le32(18, 320);
  le32(22, 240);
  b[26] = 1;    // planes
  b[28] = 4;    // bits per pixel
  le32(30, 0);  // BI_RGB
  le32(34, kBufSize);
  le32(46, 16);  // palette entries
  // Neighbouring bytes differ by 1 and, since 7 is odd, no two of the 240 rows share a value in
  // the same column, so a swapped or shifted row shows up in the comparison.
  for (uint32_t r = 0; r < kHeight; ++r)
    for (uint32_t k = 0; k < 160; ++k) b[offset + r * 160 + k] = static_cast<uint8_t>(r * 7 + k);
  b[offset] = 0x12;
  return b;
}

TEST_F(LcdFw, WallpaperIsStoredBottomUpAndComplemented) {
  // The second offset, 419, is odd, so the pixel data is not even halfword-aligned.
  for (uint32_t offset : {118u, 118u + 301u}) {  // a larger header is honoured, at any alignment
    SCOPED_TRACE(offset);
    ASSERT_TRUE(call("lcd_clear"));
    std::vector<uint8_t> image = bmp(offset);
    write_bytes(kScratch, image);
    ASSERT_TRUE(call("lcd_putWallpaper", {kScratch}));
    std::vector<uint8_t> b = buffer();
    // The first byte of the file belongs to the bottom screen row, and its complement is ~0x12 =
    // 0xED.
    EXPECT_EQ(b[239 * 160], 0xED);
    for (uint32_t r = 0; r < kHeight; ++r)
      for (uint32_t k = 0; k < 160; ++k)
        ASSERT_EQ(b[(239 - r) * 160 + k], static_cast<uint8_t>(~image[offset + r * 160 + k])) << r << "," << k;
  }
}

// Each case spoils one field of an otherwise valid image, so a rejection can be put down to that
// field. Two sit right at the limit: a stated size of 38517 is one byte short of 118 + 38400, and
// an offset of 119 pushes the pixels one byte past the stated end.
TEST_F(LcdFw, WallpaperRejectsAnImageItCannotShow) {
  auto le32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int bytes;
  } cases[] = {
      {"signature", 0, 'X', 1},
      {"file size too small for the pixels", 2, 118 + kBufSize - 1, 4},
      {"pixel offset past the pixels' room", 10, 119, 4},
      {"pixel offset inside the header", 10, 20, 4},
      {"core header", 14, 12, 4},
      {"width", 18, 321, 4},
      {"top-down height", 22, static_cast<uint32_t>(-240), 4},
      {"8 bits per pixel", 28, 8, 2},
      {"RLE4 compression", 30, 2, 4},
      {"planes", 26, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused image must leave the screen as it was, so the buffer holds a pattern that is
    // neither cleared nor part of the image.
    fill(0x5A);
    std::vector<uint8_t> image = bmp();
    if (c.bytes == 1) image[c.at] = static_cast<uint8_t>(c.value);
    if (c.bytes == 2) image[c.at] = static_cast<uint8_t>(c.value), image[c.at + 1] = 0;
    if (c.bytes == 4) le32(image, c.at, c.value);
    write_bytes(kScratch, image);
    ASSERT_TRUE(call("lcd_putWallpaper", {kScratch}));
    EXPECT_EQ(buffer(), std::vector<uint8_t>(kBufSize, 0x5A));
  }

  // A short file: nothing past its stated size is read.
  std::vector<uint8_t> full = bmp();
  std::vector<uint8_t> header(full.begin(), full.begin() + 118);
  // The stated size now ends where the pixel data would begin. The previous case's pixels still
  // lie behind it at kScratch, so only the watch can tell whether they were read.
  le32(header, 2, 118);
  write_bytes(kScratch, header);
  std::vector<uint32_t> past;
  board().bus().set_watch(
      [&](uint32_t addr, unsigned, bool write) {
        if (!write) past.push_back(addr);
      },
      kScratch + 118, kScratch + 118 + kBufSize);
  ASSERT_TRUE(call("lcd_putWallpaper", {kScratch}));
  board().bus().set_watch(nullptr);
  EXPECT_TRUE(past.empty());
}

// --- font and text ---

TEST_F(LcdFw, FontTableHoldsTheGlyphsAndBlanks) {
  const auto& font = reader().font();
  // A glyph is 16 bytes, top row first, with bit 7 as the leftmost pixel.
  auto glyph = [&](unsigned c) { return std::vector<uint8_t>(font.begin() + c * 16, font.begin() + c * 16 + 16); };
  EXPECT_EQ(glyph('A'),
            (std::vector<uint8_t>{0, 0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0}));
  EXPECT_EQ(glyph(0x80),
            (std::vector<uint8_t>{0, 0, 0, 0, 0x10, 0x10, 0x38, 0x38, 0x7c, 0x7c, 0xfe, 0xfe, 0, 0, 0, 0}));
  EXPECT_EQ(glyph(0x81),
            (std::vector<uint8_t>{0, 0, 0, 0, 0xfe, 0xfe, 0x7c, 0x7c, 0x38, 0x38, 0x10, 0x10, 0, 0, 0, 0}));
  EXPECT_EQ(glyph('g'), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x76, 0xcc, 0xcc, 0xcc, 0x7c, 0x0c, 0xcc, 0x78, 0, 0}));
  EXPECT_EQ(glyph(0xD1), glyph(0xF1));
  EXPECT_EQ(glyph(0xF1),
            (std::vector<uint8_t>{0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}));
  std::set<unsigned> with_glyph;
  for (unsigned c = 0; c < 256; ++c) {
    auto g = glyph(c);
    // Rows 0, 14 and 15 are empty in all 256 codes, which keeps stacked lines of text apart.
    EXPECT_EQ(g[0] | g[14] | g[15], 0) << c;
    for (uint8_t b : g)
      if (b) with_glyph.insert(c);
  }
  std::set<unsigned> expected;
  for (unsigned c = 0x21; c <= 0x7E; ++c) expected.insert(c);
  expected.insert({0x80, 0x81, 0xD1, 0xF1});
  EXPECT_EQ(with_glyph, expected);
}

// Every code drawn by the driver against the documented glyph table, not
// against the image's own font: a wrong bit in any glyph row shows.
TEST_F(LcdFw, EveryGlyphIsTheDocumentedOne) {
  const auto table = documented_glyphs();
  auto documented = [&](unsigned c, unsigned r) -> uint8_t {
    auto it = table.find(c);
    return it == table.end() ? 0 : it->second[r];
  };
  // The table in the image, byte for byte.
  const std::vector<uint8_t> font = read_bytes(sym("font"), 4096);
  for (unsigned c = 0; c < 256; ++c)
    for (unsigned r = 0; r < 16; ++r)
      ASSERT_EQ(font[c * 16 + r], documented(c, r)) << "code 0x" << std::hex << c << " row " << std::dec << r;

  // What the driver draws: codes 1..255 in rows of 40 cells (a string
  // cannot hold code 0), on a black screen so every background pixel must
  // be painted white.
  fill(0xFF);
  // Forty cells of 8 pixels fill the 320-pixel width exactly. The 255 codes need seven lines, the
  // last one holding 241 to 255.
  for (unsigned line = 0; line * 40 + 1 < 256; ++line) {
    std::string s;
    for (unsigned k = 0; k < 40 && line * 40 + 1 + k < 256; ++k) s += static_cast<char>(line * 40 + 1 + k);
    ASSERT_TRUE(call("lcd_puts", {0, 16 * line, DARKGRAY, str(s)}));
  }
  for (unsigned c = 1; c < 256; ++c) {
    // Undoes the layout above: code 41 is the first cell of the second line, at x = 0, y = 16.
    const unsigned x0 = (c - 1) % 40 * 8, y0 = (c - 1) / 40 * 16;
    for (unsigned r = 0; r < 16; ++r)
      for (unsigned k = 0; k < 8; ++k) {
        const bool ink = documented(c, r) & (0x80u >> k);
        ASSERT_EQ(pixel(x0 + k, y0 + r), ink ? DARKGRAY : WHITE)
            << "code 0x" << std::hex << c << std::dec << " row " << r << " column " << k;
      }
  }
}

TEST_F(LcdFw, CharactersPaintTheirWholeCell) {
  fill(0xFF);  // all black
  ASSERT_TRUE(call("lcd_putchar", {8, 16, BLACK, ' '}));
  ASSERT_TRUE(call("lcd_puts_x2", {100, 100, DARKGRAY, str("  ")}));
  auto f = buffer_frame();
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      // The single space covers 8 x 16 pixels; two spaces at double size cover 32 x 32.
      bool blank = (x >= 8 && x < 16 && y >= 16 && y < 32) || (x >= 100 && x < 132 && y >= 100 && y < 132);
      ASSERT_EQ(f[y * kWidth + x], blank ? WHITE : BLACK) << x << "," << y;
    }

  ASSERT_TRUE(call("lcd_clear"));
  ASSERT_TRUE(call("lcd_putchar", {0, 0, BLACK, 'A'}));
  // Row 3 of 'A' is 0x10, a single bit that falls in column 3.
  EXPECT_EQ(pixel(3, 3), BLACK);
  EXPECT_EQ(pixel(2, 3), WHITE);
  ASSERT_TRUE(call("lcd_putchar_x2", {0, 32, BLACK, 'A'}));
  // Doubling turns column 3 into x = 6 and 7, and row 3 into y = 32 + 6 and 32 + 7.
  const std::pair<uint32_t, uint32_t> block[] = {{6, 38}, {7, 38}, {6, 39}, {7, 39}};
  for (auto [x, y] : block) EXPECT_EQ(pixel(x, y), BLACK);
  EXPECT_EQ(pixel(5, 38), WHITE);

  // Each code draws its glyph; codes above 0x7F are not sign-extended, and
  // codes without a glyph paint a blank cell.
  struct Case {
    uint32_t code;
    char reads_as;
  } cases[] = {{0x80, '\x80'}, {0x81, '\x81'}, {0xF1, '\xF1'}, {0xD1, '\xF1'}, {'%', '%'},
               {0x7F, ' '},    {0xFF, ' '},    {0x0A, ' '},    {0x00, ' '}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Level 3 is neither the paper nor the ink, so both the glyph and the white around it stand
    // out from untouched pixels.
    fill(0x33);
    ASSERT_TRUE(call("lcd_putchar", {40, 48, DARKGRAY, c.code}));
    ASSERT_TRUE(call("lcd_putchar_x2", {80, 96, DARKGRAY, c.code}));
    auto fr = buffer_frame();
    // 0xEE stands for a cell that matches no glyph and is not among the expected values. The cast
    // keeps codes above 0x7F from comparing as negative where char is signed.
    EXPECT_EQ(reader().char_at(fr, 40, 48, 1, DARKGRAY).value_or(0xEE), static_cast<uint8_t>(c.reads_as));
    EXPECT_EQ(reader().char_at(fr, 80, 96, 2, DARKGRAY).value_or(0xEE), static_cast<uint8_t>(c.reads_as));
    // Exactly the two cells changed.
    for (auto [x, y] : pixels_not(3)) {
      bool in = (x >= 40 && x < 48 && y >= 48 && y < 64) || (x >= 80 && x < 96 && y >= 96 && y < 128);
      ASSERT_TRUE(in) << x << "," << y;
    }
  }
}

TEST_F(LcdFw, StringsAdvanceOneCellPerCharacter) {
  fill(0x33);
  // x = 25 is odd, so every cell starts in the low nibble of a byte and straddles byte boundaries.
  // Nine cells of 8 pixels cover x = 25 to 96.
  ASSERT_TRUE(call("lcd_puts", {25, 72, BLACK, str("Trip Time")}));
  auto f = buffer_frame();
  EXPECT_EQ(reader().read_text(f, 25, 72, 9, 1, BLACK), "Trip Time");
  for (uint32_t y = 72; y < 88; ++y) {
    EXPECT_EQ(f[y * kWidth + 24], 3);  // left of the first cell
    EXPECT_EQ(f[y * kWidth + 97], 3);  // the text ends at x = 96
  }
  EXPECT_EQ(f[71 * kWidth + 30], 3);
  EXPECT_EQ(f[88 * kWidth + 30], 3);

  fill(0x33);
  ASSERT_TRUE(call("lcd_puts_x2", {10, 40, LIGHTGRAY, str("Km/h\n")}));
  f = buffer_frame();
  // The newline does not move to another line: it is painted as a fifth, blank cell.
  EXPECT_EQ(reader().read_text(f, 10, 40, 5, 2, LIGHTGRAY), "Km/h ");
  EXPECT_EQ(f[40 * kWidth + 90], 3);  // five cells of 16: x 10..89

  fill(0x33);
  ASSERT_TRUE(call("lcd_puts", {10, 10, BLACK, str("")}));
  EXPECT_TRUE(pixels_not(3).empty());
}

TEST_F(LcdFw, NumberFormatsAreTheSameInBothSizes) {
  // lcd_putinttime pads to two digits after the sign, so -5 gives "-05", and longer numbers are
  // not cut. 0x80000000 is the int whose magnitude does not fit in an int, and it must still print
  // in full. Hex is lower case without leading zeros.
  struct Case {
    const char* fn;
    uint32_t arg;
    const char* text;
  } cases[] = {
      {"lcd_putint", 0, "0"},
      {"lcd_putint", static_cast<uint32_t>(-7), "-7"},
      {"lcd_putint", static_cast<uint32_t>(-45), "-45"},
      {"lcd_putint", 1234, "1234"},
      {"lcd_putint", 2147483647, "2147483647"},
      {"lcd_putint", static_cast<uint32_t>(-2147483647), "-2147483647"},
      {"lcd_putint", 0x80000000u, "-2147483648"},
      {"lcd_putinttime", 0, "00"},
      {"lcd_putinttime", 5, "05"},
      {"lcd_putinttime", 9, "09"},
      {"lcd_putinttime", 10, "10"},
      {"lcd_putinttime", 59, "59"},
      {"lcd_putinttime", 100, "100"},
      {"lcd_putinttime", static_cast<uint32_t>(-5), "-05"},
      {"lcd_putinttime", 0x80000000u, "-2147483648"},
      {"lcd_puthex", 0, "0"},
      {"lcd_puthex", 10, "a"},
      {"lcd_puthex", 0xAB, "ab"},
      {"lcd_puthex", 0x1000, "1000"},
      {"lcd_puthex", 0xFFFFFFFF, "ffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + c.text);
    const int n = static_cast<int>(std::strlen(c.text));
    ASSERT_TRUE(call("lcd_clear"));
    ASSERT_TRUE(call(c.fn, {0, 0, BLACK, c.arg}));
    // The double-size variant draws 64 rows lower, so both texts can be checked on one screen
    // without touching each other.
    ASSERT_TRUE(call(std::string(c.fn) + "_x2", {0, 64, DARKGRAY, c.arg}));
    auto f = buffer_frame();
    // The text and a blank cell after it: nothing more was drawn.
    EXPECT_EQ(reader().read_text(f, 0, 0, n + 1, 1, BLACK), std::string(c.text) + " ");
    EXPECT_EQ(reader().read_text(f, 0, 64, n + 1, 2, DARKGRAY), std::string(c.text) + " ");
    EXPECT_EQ(pixels_not(WHITE).empty(), false);
    // Reading one extra cell covers only the space just after the text; this loop extends the
    // check to the whole screen.
    for (auto [x, y] : pixels_not(WHITE))
      ASSERT_TRUE((y < 16 && x < 8u * n) || (y >= 64 && y < 96 && x < 16u * n)) << x << "," << y;
  }
}

// --- what the panel shows ---

TEST_F(LcdFw, ScreenshotShowsTheTextOnlyWhileTheOutputIsOn) {
  ASSERT_TRUE(call("lcd_puts", {40, 100, BLACK, str("Hola 123")}));
  ASSERT_TRUE(call("lcd_puts_x2", {40, 150, LIGHTGRAY, str("km/h")}));
  ASSERT_TRUE(call("lcd_putchar", {0, 0, BLACK, 'A'}));
  // About three frame periods of 16.83 ms, enough for a frame to appear if the output were on.
  idle(seconds(0.05));
  const auto& lcd = board().lcd();
  for (uint8_t v : lcd.frame()) ASSERT_EQ(v, 0);  // output off: white

  ASSERT_TRUE(call("lcd_on"));
  uint64_t before = lcd.frames();
  idle(seconds(0.1));
  // 100 ms holds 5.94 frames, and where the interval begins within a frame decides whether 5 or 6
  // are counted.
  EXPECT_NEAR(static_cast<double>(lcd.frames() - before), 0.1 * 59.42, 1.0);
  const auto& f = lcd.frame();
  EXPECT_EQ(reader().read_text(f, 40, 100, 8, 1, BLACK), "Hola 123");
  EXPECT_EQ(reader().read_text(f, 40, 150, 4, 2, LIGHTGRAY), "km/h");
  EXPECT_EQ(reader().read_text(f, 40, 150, 4, 2, ScreenText::kAnyColour), "km/h");
  EXPECT_EQ(reader().read_text(f, 40, 150, 4, 2, BLACK), "????");  // the wrong colour matches nothing
  auto at = reader().find(f, "123", 1, BLACK);
  ASSERT_TRUE(at.has_value());
  // The position is in pixels: "123" follows the five characters of "Hola ", so x = 40 + 5 * 8 =
  // 80.
  EXPECT_EQ(*at, std::make_pair(80, 100));
  std::string screen = reader().dump(f, 1, BLACK, 0, 100);
  // The text starts at x = 40, which is five 8-pixel cells, hence the five leading spaces.
  EXPECT_EQ(screen.substr(0, screen.find('\n')), "     Hola 123") << screen;
  EXPECT_EQ(f[3 * 320 + 3], BLACK);
  EXPECT_EQ(f[3 * 320 + 2], WHITE);
  EXPECT_EQ(f, buffer_frame());

  // The PNG of that frame: 255 - 17 L.
  std::string path = (std::filesystem::path(::testing::TempDir()) / "lcd_fw.png").string(), err;
  ASSERT_TRUE(write_png(path, f, err)) << err;
  png_image img;
  // libpng's simplified API requires the structure to be zeroed and its version set before reading
  // begins.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(320 * 240);
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 320, nullptr)) << img.message;
  EXPECT_EQ(px[3 * 320 + 3], 0);    // black
  EXPECT_EQ(px[3 * 320 + 2], 255);  // white
  // LIGHTGRAY: the 'k' of "km/h" (row 3 of the glyph is 0xe0) at double size.
  EXPECT_EQ(px[(150 + 6) * 320 + 40], 255 - 17 * 5);
  std::filesystem::remove(path);

  // A stray pixel in a cell makes it unreadable rather than misread.
  ASSERT_TRUE(call("lcd_putpixel", {41, 101, DARKGRAY}));
  // 20 ms is longer than one frame period, so the new pixel gets scanned out.
  idle(seconds(0.02));
  // The pixel at (41, 101) lies in the cell of the 'H' alone, so its neighbours still read
  // correctly.
  EXPECT_EQ(reader().read_text(lcd.frame(), 40, 100, 3, 1, BLACK), "?ol");

  ASSERT_TRUE(call("lcd_off"));
  // No time passes after lcd_off, so the frame must turn white at once and not at the next scan.
  for (uint8_t v : lcd.frame()) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace ev40::test
