// Reads text back from an LCD frame by matching the firmware's own font.
//
// The glyph table is the `font` symbol of the firmware ELF (256 glyphs of
// 16 bytes, row 0 first, bit 7 the leftmost column). A character cell
// matches a code only exactly: every glyph pixel has the ink colour and
// every other pixel of the cell is white, with each font pixel a 2 x 2 block
// in double size. Codes that share a glyph read as the first of: printable
// ASCII (so every blank cell reads as ' '), 0xF1, then the other codes in
// ascending order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/elf_image.h"

namespace ev40 {

class ScreenText {
 public:
  static constexpr unsigned kWidth = 320, kHeight = 240;
  using Frame = std::array<uint8_t, kWidth * kHeight>;
  // Ink colour that matches whatever single non-white level a cell holds.
  static constexpr int kAnyColour = -1;

  // The font table from the ELF's `font` symbol; nullopt with a reason when
  // the symbol is missing or is not 4096 bytes of loadable data.
  static std::optional<ScreenText> from_elf(const ElfImage& elf, std::string& error);
  // From a table of 4096 bytes (tests of the reader itself).
  explicit ScreenText(const std::array<uint8_t, 4096>& font);

  // The code whose glyph exactly fills the cell with its top-left corner at
  // pixel (x, y); size 1 is 8 x 16, size 2 is 16 x 32. Nothing when no
  // glyph matches or the cell does not lie wholly on the screen.
  std::optional<uint8_t> char_at(const Frame& frame, int x, int y, int size, int colour) const;
  // The same at a cell of a grid of cells of that size: column `col`, row `row`.
  std::optional<uint8_t> char_at_cell(const Frame& frame, int col, int row, int size, int colour) const {
    return char_at(frame, col * 8 * size, row * 16 * size, size, colour);
  }
  // `n` characters from (x, y), advancing 8 x size pixels each; a cell that
  // matches nothing reads as `unknown`.
  std::string read_text(const Frame& frame, int x, int y, int n, int size, int colour, char unknown = '?') const;
  // Top-left pixel of the first place (row by row) where `text` is drawn
  // whole, or nothing.
  std::optional<std::pair<int, int>> find(const Frame& frame, const std::string& text, int size, int colour) const;
  // The screen as lines of text on the 8 x 16 (or 16 x 32) grid from (x0, y0).
  std::string dump(const Frame& frame, int size, int colour, int x0 = 0, int y0 = 0) const;

  const std::array<uint8_t, 4096>& font() const { return font_; }

 private:
  std::array<uint8_t, 4096> font_;
  std::map<std::array<uint8_t, 16>, uint8_t> by_glyph_;
};

}  // namespace ev40
