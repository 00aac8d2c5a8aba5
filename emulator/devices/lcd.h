// LCD controller of the S3C44B0X driving the board's 320 x 240 panel
// (4-bit single scan, 16 grey levels).
//
// Window: 0x01F00000, 0x48 bytes (LCDCON1..3, LCDSADDR1..3, the look-up
// tables, the dithering patterns, DITHMODE). No interrupt line.
//
// What the model does:
// - Timing. While ENVID (LCDCON1 bit 0) is set, frames start one after the
//   other on the virtual clock. A line lasts (HOZVAL+1) VCLK periods, with
//   VCLK = MCLK / (2 x CLKVAL), plus the VLINE pulse (WLH: 4, 8, 12 or 16
//   MCLK), the VLINE-to-VCLK delay (WDLY: the same steps) and the blank time
//   (LINEBLANK x 8 MCLK); a frame lasts LINEVAL+1 lines. MCLK comes from the
//   clock tree at each frame start, so a PLL change applies from the next
//   frame. LINECNT (LCDCON1 bits 31..22) counts down from LINEVAL with the
//   lines of the current frame.
// - Capture. The controller's DMA reading of a frame is modelled as one
//   instantaneous read of the whole frame at the frame's start: frame()
//   is the picture of the frame the panel is showing, and a change of the
//   framebuffer shows from the next frame start on (at most one frame
//   later, as on the board). Setting ENVID starts a frame at once;
//   clearing it blanks the panel at once (frame() all white).
//   The bytes are taken at the frame start but turned into grey levels only
//   when someone asks for frame(): a run that never looks at the panel
//   pays for a copy of the changed frames, not for their conversion.
// - Addressing. The frame starts at LCDBANK:LCDBASEU (A[27:22], A[21:1]);
//   the DMA fetches PAGEWIDTH half-words per line, skips OFFSIZE half-words
//   and stops at LCDBASEL (A[21:1] of the first address after the frame, in
//   the same 4 MB bank; addresses wrap within the bank as the 21-bit counter
//   does). The fetched data is one continuous stream that the panel takes
//   (HOZVAL+1) x 4 dots per line, so a PAGEWIDTH that does not match HOZVAL
//   shears the picture as it would on the board. Data past LCDBASEL, or
//   where no memory is, reads as 0.
// - Byte order. The DMA reads little-endian words and shifts pixels out
//   from bit 31 down. BSWP = 1 swaps the bytes of each word first, so the
//   panel shows bytes in ascending address order, high nibble (or highest
//   bits) first; with BSWP = 0 the bytes of a word come out 3, 2, 1, 0.
// - Pixel formats (MODESEL): 16 grey levels, 4 bits per dot taken directly
//   (this mode uses no look-up table); 4 grey levels, 2 bits per dot mapped
//   through BLUELUT (four 4-bit entries); monochrome, 1 bit per dot (1 is
//   black); colour, 8 bits per pixel (3:3:2) sent to the panel as three dots
//   R, G, B through REDLUT, GREENLUT and BLUELUT - which is what this
//   monochrome panel shows of colour data. INVVD inverts every dot's level.
//
// Judgement calls and what is left out:
// - Grey levels on an STN panel are made by frame-rate control with the
//   DITHMODE and DPx_y patterns. The model gives the level each dot is
//   driven to (its average over the pattern) and does not flicker: the 16
//   levels the firmware writes come out as 16 levels. The pattern registers
//   are stored and read back only.
// - Only the 4-bit single-scan interface the panel is wired for is shown;
//   with DISMODE set to dual scan or 8-bit single scan the panel gets
//   signals it cannot use and the model shows it white. Frames are timed in
//   every mode.
// - The signal polarities INVCLK, INVLINE, INVFRAME, MMODE/MVAL (the VM
//   signal) and LCDCON3 (self refresh) are stored and read back only. The
//   port D pin functions are not checked (the model has no view of them).
// - With the LCD controller's clock gated off in CLKCON (bit 6) no frame is
//   scanned: the panel is white until the clock comes back.
// - The panel is 320 x 240: dots or lines the registers produce beyond it
//   are not shown, and panel dots the registers do not reach stay white.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/bus.h"
#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class LcdController final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01F00000;
  static constexpr uint32_t kSize = 0x48;
  static constexpr unsigned kWidth = 320;
  static constexpr unsigned kHeight = 240;
  static constexpr unsigned kClkconBit = 6;  // LCDC clock gate in CLKCON

  using Frame = std::array<uint8_t, kWidth * kHeight>;

  enum Reg : unsigned {
    LCDCON1,
    LCDCON2,
    LCDSADDR1,
    LCDSADDR2,
    LCDSADDR3,
    REDLUT,
    GREENLUT,
    BLUELUT,
    DP1_2,
    DP4_7,
    DP3_5,
    DP2_3,
    DP5_7,
    DP3_4,
    DP4_5,
    DP6_7,
    LCDCON3,
    DITHMODE,
  };
  // Unimplemented bits read 0. The dithering patterns reset to the values
  // the chip documents as its defaults.
  static constexpr RegDef kRegs[] = {
      RegDef(LCDCON1, "LCDCON1", 0x00).mask(0x003FFFFF).owned(0xFFC00000),  // LINECNT counts by itself
      RegDef(LCDCON2, "LCDCON2", 0x04),
      RegDef(LCDSADDR1, "LCDSADDR1", 0x08).mask(0x1FFFFFFF),
      RegDef(LCDSADDR2, "LCDSADDR2", 0x0C).mask(0x3FFFFFFF),
      RegDef(LCDSADDR3, "LCDSADDR3", 0x10).mask(0x000FFFFF),
      RegDef(REDLUT, "REDLUT", 0x14),
      RegDef(GREENLUT, "GREENLUT", 0x18),
      RegDef(BLUELUT, "BLUELUT", 0x1C).mask(0x0000FFFF),
      RegDef(DP1_2, "DP1_2", 0x20).resets_to(0x0000A5A5).mask(0x0000FFFF),
      RegDef(DP4_7, "DP4_7", 0x24).resets_to(0x0BA5DA65).mask(0x0FFFFFFF),
      RegDef(DP3_5, "DP3_5", 0x28).resets_to(0x000A5A5F).mask(0x000FFFFF),
      RegDef(DP2_3, "DP2_3", 0x2C).resets_to(0x00000D6B).mask(0x00000FFF),
      RegDef(DP5_7, "DP5_7", 0x30).resets_to(0x0EB7B5ED).mask(0x0FFFFFFF),
      RegDef(DP3_4, "DP3_4", 0x34).resets_to(0x00007DBE).mask(0x0000FFFF),
      RegDef(DP4_5, "DP4_5", 0x38).resets_to(0x0007EBDF).mask(0x000FFFFF),
      RegDef(DP6_7, "DP6_7", 0x3C).resets_to(0x07FDFBFE).mask(0x0FFFFFFF),
      RegDef(LCDCON3, "LCDCON3", 0x40).mask(0x00000007),
      RegDef(DITHMODE, "DITHMODE", 0x44).mask(0x0007FFFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kLcdControllerFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field LCDCON1_LINECNT{22, 10};
  static constexpr Field LCDCON1_CLKVAL{12, 10};
  static constexpr Field LCDCON1_WLH{10, 2};
  static constexpr Field LCDCON1_WDLY{8, 2};
  static constexpr Field LCDCON1_MMODE{7};
  static constexpr Field LCDCON1_DISMODE{5, 2};
  static constexpr Field LCDCON1_INVCLK{4};
  static constexpr Field LCDCON1_INVLINE{3};
  static constexpr Field LCDCON1_INVFRAME{2};
  static constexpr Field LCDCON1_INVVD{1};
  static constexpr Field LCDCON1_ENVID{0};
  static constexpr Field LCDCON2_LINEBLANK{21, 11};
  static constexpr Field LCDCON2_HOZVAL{10, 11};
  static constexpr Field LCDCON2_LINEVAL{0, 10};
  static constexpr Field LCDSADDR1_MODESEL{27, 2};
  static constexpr Field LCDSADDR1_LCDBANK{21, 6};
  static constexpr Field LCDSADDR1_LCDBASEU{0, 21};
  static constexpr Field LCDSADDR2_BSWP{29};
  static constexpr Field LCDSADDR2_MVAL{21, 8};
  static constexpr Field LCDSADDR2_LCDBASEL{0, 21};
  static constexpr Field LCDSADDR3_OFFSIZE{9, 11};
  static constexpr Field LCDSADDR3_PAGEWIDTH{0, 9};

  LcdController(Scheduler& sched, const ClockTree& clocks, Bus& bus);
  ~LcdController() override;

  uint64_t stable_until(const RegDef& reg) const override;

  // Grey levels, 0 (white) to 15 (black), row by row from the top left, of
  // the frame the panel shows now; all white while the output is off.
  const Frame& frame() const {
    if (pending_) convert_pending();
    return frame_;
  }
  // Frames scanned since power-on.
  uint64_t frames() const { return frames_; }
  // Called after each frame start (new picture) and when the output goes
  // off; front ends redraw from frame().
  void on_frame(std::function<void()> fn) { on_frame_ = std::move(fn); }

  bool output_enabled() const { return LCDCON1_ENVID.in(stored(LCDCON1)); }
  // Duration of one frame with the current registers and MCLK, in
  // picoseconds (0 if MCLK is 0).
  Picos frame_period() const;
  // The same in MCLK cycles.
  uint64_t frame_cycles() const;
  uint64_t line_cycles() const;

 private:
  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  void start_frame(Picos when);
  void stop_output();
  void capture();
  bool capture_direct(bool invert);
  void convert_pending() const;
  void blank();

  Scheduler& sched_;
  const ClockTree& clocks_;
  Bus& bus_;
  // The picture shown, unless a conversion is pending.
  mutable Frame frame_{};
  // The frame shown is in copy_ as the framebuffer's bytes at its start (the
  // usual 16-level layout, read straight from SDRAM): row y's first byte is
  // at copy_first_ + y * copy_stride_, each byte's address taken XOR
  // copy_swap_ (copy_ starts at a word boundary), levels XOR copy_flip_.
  mutable bool pending_ = false;
  std::vector<uint8_t> copy_;
  uint32_t copy_first_ = 0, copy_stride_ = 0, copy_swap_ = 0;
  uint8_t copy_flip_ = 0;
  // The frame in frame_ was copied with these registers and nothing in the
  // framebuffer has been written since: the next frame start can keep it.
  bool frame_current_ = false;
  uint64_t frames_ = 0;
  Picos frame_start_ = 0;
  Picos frame_end_ = 0;    // start of the next frame
  Picos line_period_ = 0;  // of the frame being scanned
  unsigned frame_lines_ = 0;
  Scheduler::EventId next_frame_ = 0;
  std::function<void()> on_frame_;
};

// LcdController's named fields by register, for descriptions of the model.
inline constexpr FieldDef kLcdControllerFields[] = {
    {"LCDCON1", "LINECNT", LcdController::LCDCON1_LINECNT},
    {"LCDCON1", "CLKVAL", LcdController::LCDCON1_CLKVAL},
    {"LCDCON1", "WLH", LcdController::LCDCON1_WLH},
    {"LCDCON1", "WDLY", LcdController::LCDCON1_WDLY},
    {"LCDCON1", "MMODE", LcdController::LCDCON1_MMODE},
    {"LCDCON1", "DISMODE", LcdController::LCDCON1_DISMODE},
    {"LCDCON1", "INVCLK", LcdController::LCDCON1_INVCLK},
    {"LCDCON1", "INVLINE", LcdController::LCDCON1_INVLINE},
    {"LCDCON1", "INVFRAME", LcdController::LCDCON1_INVFRAME},
    {"LCDCON1", "INVVD", LcdController::LCDCON1_INVVD},
    {"LCDCON1", "ENVID", LcdController::LCDCON1_ENVID},
    {"LCDCON2", "LINEBLANK", LcdController::LCDCON2_LINEBLANK},
    {"LCDCON2", "HOZVAL", LcdController::LCDCON2_HOZVAL},
    {"LCDCON2", "LINEVAL", LcdController::LCDCON2_LINEVAL},
    {"LCDSADDR1", "MODESEL", LcdController::LCDSADDR1_MODESEL},
    {"LCDSADDR1", "LCDBANK", LcdController::LCDSADDR1_LCDBANK},
    {"LCDSADDR1", "LCDBASEU", LcdController::LCDSADDR1_LCDBASEU},
    {"LCDSADDR2", "BSWP", LcdController::LCDSADDR2_BSWP},
    {"LCDSADDR2", "MVAL", LcdController::LCDSADDR2_MVAL},
    {"LCDSADDR2", "LCDBASEL", LcdController::LCDSADDR2_LCDBASEL},
    {"LCDSADDR3", "OFFSIZE", LcdController::LCDSADDR3_OFFSIZE},
    {"LCDSADDR3", "PAGEWIDTH", LcdController::LCDSADDR3_PAGEWIDTH},
};
static_assert(fields_valid(LcdController::kRegs, kLcdControllerFields));
inline std::span<const FieldDef> LcdController::fields() const {
  return kLcdControllerFields;
}

}  // namespace ev40
