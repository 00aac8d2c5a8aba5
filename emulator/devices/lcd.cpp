#include "devices/lcd.h"

#include "core/state.h"

#include <algorithm>

namespace ev40 {

namespace {

using L = LcdController;

// A look-up table's entry: `bits` bits from bit `lo`.
constexpr uint32_t field(uint32_t v, unsigned lo, unsigned bits) {
  return (v >> lo) & ((1u << bits) - 1u);
}

enum : uint32_t { kModeMono = 0, kModeGrey4 = 1, kModeGrey16 = 2, kModeColour = 3 };
constexpr uint32_t kDisModeSingle4 = 1;

// Reads the fetched data as the DMA delivers it: PAGEWIDTH half-words per
// line, OFFSIZE skipped, nothing past LCDBASEL, bytes in display order.
class FrameStream {
 public:
  FrameStream(const Bus& bus, uint32_t saddr1, uint32_t saddr2, uint32_t saddr3)
      : bus_(bus),
        bank_(L::LCDSADDR1_LCDBANK.get(saddr1) << 22),
        base_hw_(L::LCDSADDR1_LCDBASEU.get(saddr1)),
        span_hw_((L::LCDSADDR2_LCDBASEL.get(saddr2) - L::LCDSADDR1_LCDBASEU.get(saddr1)) & 0x1FFFFFu),
        swap_(L::LCDSADDR2_BSWP.in(saddr2)),
        page_(L::LCDSADDR3_PAGEWIDTH.get(saddr3)),
        stride_(L::LCDSADDR3_PAGEWIDTH.get(saddr3) + L::LCDSADDR3_OFFSIZE.get(saddr3)) {}

  uint8_t next_byte() {
    uint64_t n = pos_++;  // stream byte number
    if (page_ == 0) return 0;
    uint64_t hw = n / 2;
    uint64_t index = (hw / page_) * stride_ + hw % page_;  // half-words from LCDBASEU
    if (index >= span_hw_) return 0;
    uint32_t addr = bank_ | ((static_cast<uint32_t>((base_hw_ + index) & 0x1FFFFFu) << 1) + (n & 1u));
    if (!swap_) addr ^= 3u;  // pixels leave each little-endian word from bit 31
    uint32_t word_addr = addr & ~3u;
    if (word_addr != cached_addr_) {
      cached_addr_ = word_addr;
      if (!bus_.peek(word_addr, 4, cached_word_)) cached_word_ = 0;
    }
    return static_cast<uint8_t>(cached_word_ >> ((addr & 3u) * 8));
  }

 private:
  const Bus& bus_;
  uint32_t bank_;
  uint32_t base_hw_;
  uint32_t span_hw_;
  bool swap_;
  uint32_t page_;
  uint32_t stride_;
  uint64_t pos_ = 0;
  uint32_t cached_addr_ = 0xFFFFFFFFu;
  uint32_t cached_word_ = 0;
};

}  // namespace

LcdController::LcdController(Scheduler& sched, const ClockTree& clocks, Bus& bus)
    : Device("LCD", kBase, kSize, kRegs), sched_(sched), clocks_(clocks), bus_(bus) {
  gate_by(clocks, kClkconBit, "LCD");
  reset();
}

LcdController::~LcdController() {
  sched_.cancel(next_frame_);
}

void LcdController::on_reset() {
  sched_.cancel(next_frame_);
  frames_ = 0;
  frame_start_ = 0;
  frame_end_ = 0;
  line_period_ = 0;
  frame_lines_ = 0;
  frame_.fill(0);
  pending_ = false;
}

uint64_t LcdController::line_cycles() const {
  uint32_t con1 = stored(LCDCON1), con2 = stored(LCDCON2);
  uint64_t clkval = std::max<uint32_t>(LCDCON1_CLKVAL.get(con1), 1);  // 0 would stop VCLK; taken as 1
  uint64_t hozval = LCDCON2_HOZVAL.get(con2);
  uint64_t wlh = 4 * (LCDCON1_WLH.get(con1) + 1);
  uint64_t wdly = 4 * (LCDCON1_WDLY.get(con1) + 1);
  uint64_t lineblank = 8 * static_cast<uint64_t>(LCDCON2_LINEBLANK.get(con2));
  return (hozval + 1) * 2 * clkval + wlh + wdly + lineblank;
}

uint64_t LcdController::frame_cycles() const {
  return line_cycles() * (LCDCON2_LINEVAL.get(stored(LCDCON2)) + 1);
}

Picos LcdController::frame_period() const {
  uint64_t mclk = clocks_.mclk_hz();
  if (mclk == 0) return 0;
  __extension__ using u128 = unsigned __int128;
  return static_cast<Picos>(static_cast<u128>(frame_cycles()) * kPsPerSecond / mclk);
}

uint32_t LcdController::value(const RegDef& reg) const {
  uint32_t v = stored(reg);
  if (reg.id == LCDCON1 && output_enabled() && line_period_ != 0) {
    Picos t = sched_.now();
    uint64_t line = t >= frame_start_ ? (t - frame_start_) / line_period_ : 0;
    uint32_t linecnt = line < frame_lines_ ? static_cast<uint32_t>(frame_lines_ - 1 - line) : 0;
    v = LCDCON1_LINECNT.put(v, linecnt);
  }
  return v;
}

void LcdController::on_write(const RegDef& reg, uint32_t old, uint32_t /*written*/) {
  frame_current_ = false;
  if (reg.id != LCDCON1) return;  // other settings apply from the next frame start
  bool was_on = LCDCON1_ENVID.in(old);
  bool on = output_enabled();
  if (on && !was_on) {
    start_frame(sched_.now());
  } else if (!on && was_on) {
    stop_output();
  }
}

uint64_t LcdController::stable_until(const RegDef& reg) const {
  // Only LINECNT moves by itself: at the next line boundary.
  if (reg.id != LCDCON1 || !output_enabled() || line_period_ == 0) return kNever;
  Picos t = sched_.now();
  if (t < frame_start_) return frame_start_;
  return std::min(frame_start_ + ((t - frame_start_) / line_period_ + 1) * line_period_, frame_end_);
}

void LcdController::start_frame(Picos when) {
  next_frame_ = 0;
  Picos period = frame_period();
  frame_start_ = when;
  frame_end_ = when + period;
  frame_lines_ = LCDCON2_LINEVAL.get(stored(LCDCON2)) + 1;
  line_period_ = frame_lines_ ? period / frame_lines_ : 0;
  if (clocks_.clock_enabled(kClkconBit) && period != 0) {
    capture();
    ++frames_;
  } else {
    blank();
  }
  if (on_frame_) on_frame_();
  // Without MCLK nothing runs; a later ENVID write restarts the timing.
  if (period != 0) next_frame_ = sched_.schedule_at(when + period, [this](Picos t) { start_frame(t); });
}

void LcdController::stop_output() {
  sched_.cancel(next_frame_);
  line_period_ = 0;
  blank();
  if (on_frame_) on_frame_();
}

void LcdController::blank() {
  frame_.fill(0);
  pending_ = false;
  frame_current_ = false;
}

// The usual case, read straight from SDRAM: 16 grey levels, 160 bytes per
// panel row, every row inside SDRAM and before LCDBASEL. Gives the same
// picture as the general path below. The rows' bytes are copied now and
// converted when the frame is asked for.
bool LcdController::capture_direct(bool invert) {
  const uint32_t saddr1 = stored(LCDSADDR1), saddr2 = stored(LCDSADDR2), saddr3 = stored(LCDSADDR3);
  const uint32_t con2 = stored(LCDCON2);
  const uint32_t page = LCDSADDR3_PAGEWIDTH.get(saddr3), stride = page + LCDSADDR3_OFFSIZE.get(saddr3);
  if (page != kWidth / 4 || (LCDCON2_HOZVAL.get(con2) + 1) * 4 != kWidth || LCDCON2_LINEVAL.get(con2) + 1 < kHeight)
    return false;
  const uint32_t base_hw = LCDSADDR1_LCDBASEU.get(saddr1);
  const uint32_t span_hw = (LCDSADDR2_LCDBASEL.get(saddr2) - base_hw) & 0x1FFFFFu;
  const uint64_t last_hw = uint64_t{stride} * (kHeight - 1) + page;  // half-words up to the end of row 239
  if (last_hw > span_hw || uint64_t{base_hw} + last_hw > 0x200000u) return false;  // stops early or wraps the bank
  const uint32_t start = (LCDSADDR1_LCDBANK.get(saddr1) << 22) | (base_hw << 1);
  if (start < kSdramBase || uint64_t{start} + last_hw * 2 > uint64_t{kSdramBase} + kSdramSize) return false;

  // Whole words around the rows: a byte is read at its address XOR 3
  // without byte swap, inside the word it lies in.
  const uint32_t lo = (start - kSdramBase) & ~3u;
  const uint32_t hi = (start - kSdramBase + static_cast<uint32_t>(last_hw * 2) + 3u) & ~3u;
  const auto* mem = reinterpret_cast<const uint8_t*>(bus_.sdram().data());
  copy_.assign(mem + lo, mem + hi);
  copy_first_ = start - kSdramBase - lo;
  copy_stride_ = stride * 2;
  copy_swap_ = LCDSADDR2_BSWP.in(saddr2) ? 0u : 3u;
  copy_flip_ = invert ? 0xF : 0;
  pending_ = true;
  return true;
}

void LcdController::convert_pending() const {
  pending_ = false;
  const uint8_t* mem = copy_.data();
  for (unsigned y = 0; y < kHeight; ++y) {
    const uint32_t row = copy_first_ + y * copy_stride_;
    uint8_t* out = frame_.data() + y * kWidth;
    for (unsigned k = 0; k < kWidth / 2; ++k) {
      const uint8_t b = mem[(row + k) ^ copy_swap_];
      out[2 * k] = static_cast<uint8_t>((b >> 4) ^ copy_flip_);
      out[2 * k + 1] = static_cast<uint8_t>((b & 0xF) ^ copy_flip_);
    }
  }
}

void LcdController::capture() {
  // The firmware redraws a few times a second at most; between redraws every
  // frame is the same picture.
  if (bus_.take_tracked_writes()) frame_current_ = false;
  if (frame_current_) return;
  frame_current_ = true;
  // Watch the memory the frame comes from: LCDBASEU up to LCDBASEL in the
  // 4 MB bank LCDBANK selects (all of the bank if the frame wraps it).
  const uint32_t bank = LCDSADDR1_LCDBANK.get(stored(LCDSADDR1)) << 22;
  const uint32_t lo = bank | (LCDSADDR1_LCDBASEU.get(stored(LCDSADDR1)) << 1);
  const uint32_t hi = bank | (LCDSADDR2_LCDBASEL.get(stored(LCDSADDR2)) << 1);
  if (hi > lo)
    bus_.track_writes(lo, hi);
  else
    bus_.track_writes(bank, bank + (4u << 20));
  bus_.take_tracked_writes();
  uint32_t con1 = stored(LCDCON1), con2 = stored(LCDCON2);
  pending_ = false;
  if (LCDCON1_DISMODE.get(con1) != kDisModeSingle4) {
    blank();
    return;
  }
  const uint32_t mode = LCDSADDR1_MODESEL.get(stored(LCDSADDR1));
  const bool invert = LCDCON1_INVVD.in(con1);
  const uint32_t red = stored(REDLUT), green = stored(GREENLUT), blue = stored(BLUELUT);
  const unsigned dots_per_line = (LCDCON2_HOZVAL.get(con2) + 1) * 4;
  const unsigned lines = LCDCON2_LINEVAL.get(con2) + 1;

  if (mode == kModeGrey16 && capture_direct(invert)) return;

  FrameStream stream(bus_, stored(LCDSADDR1), stored(LCDSADDR2), stored(LCDSADDR3));
  // Dots of the byte being shifted out, most significant first.
  std::array<uint8_t, 8> dots{};
  unsigned ndots = 0, next = 0;
  auto next_dot = [&]() -> uint8_t {
    if (next == ndots) {
      uint8_t b = stream.next_byte();
      next = 0;
      switch (mode) {
        case kModeGrey16:
          dots[0] = b >> 4;
          dots[1] = b & 0xF;
          ndots = 2;
          break;
        case kModeGrey4:
          for (unsigned k = 0; k < 4; ++k) dots[k] = field(blue, 4 * ((b >> (6 - 2 * k)) & 3u), 4);
          ndots = 4;
          break;
        case kModeMono:
          for (unsigned k = 0; k < 8; ++k) dots[k] = (b & (0x80u >> k)) ? 15 : 0;
          ndots = 8;
          break;
        default:  // colour 3:3:2, one dot per component
          dots[0] = static_cast<uint8_t>(field(red, 4 * (b >> 5), 4));
          dots[1] = static_cast<uint8_t>(field(green, 4 * ((b >> 2) & 7u), 4));
          dots[2] = static_cast<uint8_t>(field(blue, 4 * (b & 3u), 4));
          ndots = 3;
          break;
      }
    }
    uint8_t d = dots[next++];
    return invert ? static_cast<uint8_t>(15 - d) : d;
  };

  frame_.fill(0);
  const unsigned shown_lines = std::min(lines, kHeight);
  for (unsigned y = 0; y < shown_lines; ++y) {
    uint8_t* row = frame_.data() + y * kWidth;
    for (unsigned x = 0; x < dots_per_line; ++x) {
      uint8_t d = next_dot();
      if (x < kWidth) row[x] = d;
    }
  }
}

void LcdController::save_state(StateWriter& w) const {
  w.bytes(frame().data(), frame_.size());
  w.u64(frames_);
  w.u64(frame_start_);
  w.u64(frame_end_);
  w.u64(line_period_);
  w.u32(frame_lines_);
  sched_.save_event(w, next_frame_);
}

void LcdController::load_state(StateReader& r) {
  sched_.cancel(next_frame_);
  r.bytes(frame_.data(), frame_.size());
  for (uint8_t& dot : frame_) dot &= 0xF;
  pending_ = false;
  frames_ = r.u64();
  frame_start_ = r.u64();
  frame_end_ = r.u64();
  line_period_ = r.u64();
  frame_lines_ = r.u32();
  // The next frame start copies the framebuffer again (the same picture if
  // nothing in it changed).
  frame_current_ = false;
  next_frame_ = sched_.load_event(r, [this](Picos t) { start_frame(t); });
}

}  // namespace ev40
