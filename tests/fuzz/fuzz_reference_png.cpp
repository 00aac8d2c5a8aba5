// The reference-PNG loader of screen expectations: any file is either
// refused with a one-line reason or read as a grey image of a size it
// declares (at most 4096 x 4096), whose comparison with a frame, over the
// whole screen or a region of the image's size, stays inside both.
#include <cstdint>
#include <string>

#include "frontends/screen_compare.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ev40::fuzz::input_file(data, size, "png");
  ev40::GreyImage ref;
  std::string error;
  if (!ev40::read_png_grey(path, ref, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (ref.width == 0 || ref.height == 0 || ref.width > 4096 || ref.height > 4096) __builtin_trap();
  if (ref.pixels.size() != static_cast<size_t>(ref.width) * ref.height) __builtin_trap();

  static ev40::LcdLevels frame = [] {
    ev40::LcdLevels f{};
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i * 7 + i / 320) & 15);
    return f;
  }();
  ev40::ScreenRegion whole;
  ev40::ScreenDiff d = ev40::compare_screen(frame, ref, whole);
  bool full = ref.width == 320 && ref.height == 240;
  if (d.usable != full) __builtin_trap();
  if (ref.width <= 320 && ref.height <= 240) {
    // A region of the image's size, as far right and down as it fits.
    ev40::ScreenRegion r{320 - ref.width, 240 - ref.height, ref.width, ref.height};
    d = ev40::compare_screen(frame, ref, r);
    if (!d.usable || d.differing > static_cast<size_t>(r.w) * r.h) __builtin_trap();
    if (d.differing && (d.first_x < r.x || d.first_y < r.y || d.first_x >= 320 || d.first_y >= 240)) __builtin_trap();
  }
  return 0;
}
