/*
 * Reads text back from LCD pixels by matching them against the firmware's own font. The
 * constructor turns the font into a map from glyph to character code, and char_at() rebuilds a
 * glyph from the frame and looks it up. read_text(), find() and dump() are loops over char_at(),
 * so its rules on size, colour and screen edges hold for them too.
 */
#include "frontends/screen_text.h"

#include <algorithm>
#include <vector>

namespace ev40 {

std::optional<ScreenText> ScreenText::from_elf(const ElfImage& elf, std::string& error) {
  auto sym = elf.symbol("font");
  if (!sym) {
    error = "the firmware has no symbol 'font'";
    return std::nullopt;
  }
  // 256 characters of 16 bytes each, one byte a row.
  if (sym->size != 4096) {
    error = "the firmware's 'font' is " + std::to_string(sym->size) + " bytes, not 4096";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes = elf.bytes_at(sym->addr, 4096);
  if (bytes.size() != 4096) {
    error = "the firmware's 'font' is not loadable data";
    return std::nullopt;
  }
  std::array<uint8_t, 4096> table{};
  std::copy(bytes.begin(), bytes.end(), table.begin());
  return ScreenText(table);
}

// Codes with the same glyph read back as the first in the order below, so find() cannot match a
// text that holds one of the others.
ScreenText::ScreenText(const std::array<uint8_t, 4096>& font) : font_(font) {
  // Preference among codes that share a glyph: printable ASCII, the n with
  // tilde of Latin-1, then everything else.
  std::vector<unsigned> order;
  for (unsigned c = 0x20; c <= 0x7E; ++c) order.push_back(c);
  order.push_back(0xF1);
  for (unsigned c = 0; c < 256; ++c)
    if ((c < 0x20 || c > 0x7E) && c != 0xF1) order.push_back(c);
  for (unsigned c : order) {
    std::array<uint8_t, 16> g;
    std::copy_n(font_.begin() + c * 16, 16, g.begin());
    by_glyph_.emplace(g, static_cast<uint8_t>(c));  // keeps the first code of a glyph
  }
}

// Gives nothing for a cell that leaves the screen, mixes ink colours or matches no glyph.
std::optional<uint8_t> ScreenText::char_at(const Frame& frame, int x, int y, int size, int colour) const {
  if (size != 1 && size != 2) return std::nullopt;
  const int w = 8 * size, h = 16 * size;
  if (x < 0 || y < 0 || x + w > static_cast<int>(kWidth) || y + h > static_cast<int>(kHeight)) return std::nullopt;
  int ink = colour;
  std::array<uint8_t, 16> glyph{};
  for (int r = 0; r < 16; ++r) {
    for (int k = 0; k < 8; ++k) {
      // Every pixel of the font pixel's block must agree.
      uint8_t v = frame[(y + r * size) * kWidth + (x + k * size)];
      for (int dy = 0; dy < size; ++dy)
        for (int dx = 0; dx < size; ++dx)
          if (frame[(y + r * size + dy) * kWidth + (x + k * size + dx)] != v) return std::nullopt;
      // Level 0 is background whatever colour is asked for, so an empty cell matches a blank glyph
      // in any colour.
      if (v == 0) continue;
      // The first inked pixel fixes the colour that the rest of the cell must have.
      if (ink == kAnyColour) ink = v;
      if (v != ink) return std::nullopt;
      // The top bit is the leftmost pixel: column 2 sets 0x20.
      glyph[r] |= static_cast<uint8_t>(0x80u >> k);
    }
  }
  auto it = by_glyph_.find(glyph);
  if (it == by_glyph_.end()) return std::nullopt;
  return it->second;
}

// Yields one character per cell, so positions in the result stay aligned even where a cell is
// unreadable or off the screen.
std::string ScreenText::read_text(const Frame& frame, int x, int y, int n, int size, int colour, char unknown) const {
  std::string s;
  for (int i = 0; i < n; ++i) {
    auto c = char_at(frame, x + i * 8 * size, y, size, colour);
    s.push_back(c ? static_cast<char>(*c) : unknown);
  }
  return s;
}

std::optional<std::pair<int, int>> ScreenText::find(const Frame& frame, const std::string& text, int size,
                                                    int colour) const {
  if (text.empty() || (size != 1 && size != 2)) return std::nullopt;
  const int w = 8 * size * static_cast<int>(text.size()), h = 16 * size;
  for (int y = 0; y + h <= static_cast<int>(kHeight); ++y) {
    // Tries every pixel offset, not just whole cells, and returns the topmost match, then the
    // leftmost.
    for (int x = 0; x + w <= static_cast<int>(kWidth); ++x) {
      bool all = true;
      for (size_t i = 0; i < text.size() && all; ++i) {
        auto c = char_at(frame, x + static_cast<int>(i) * 8 * size, y, size, colour);
        // The cast matters for codes from 0x80 up, which are negative where char is signed.
        all = c && *c == static_cast<uint8_t>(text[i]);
      }
      if (all) return std::make_pair(x, y);
    }
  }
  return std::nullopt;
}

std::string ScreenText::dump(const Frame& frame, int size, int colour, int x0, int y0) const {
  std::string out;
  if (size != 1 && size != 2) return out;
  // Partial cells at the right and bottom are left out. Each row of cells adds a line, blank ones
  // included, so line numbers still give the height on screen.
  for (int y = y0; y + 16 * size <= static_cast<int>(kHeight); y += 16 * size) {
    std::string line;
    for (int x = x0; x + 8 * size <= static_cast<int>(kWidth); x += 8 * size) {
      auto c = char_at(frame, x, y, size, colour);
      // '#' marks a known glyph outside printable ASCII, '?' a cell that could not be read.
      line.push_back(c && *c >= 0x20 && *c <= 0x7E ? static_cast<char>(*c) : (c ? '#' : '?'));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace ev40
