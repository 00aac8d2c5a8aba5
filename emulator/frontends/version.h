// The emulator's version, and what an image says about its own build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ev40 {

// "ev40sim 0.1.0", followed by " (git 1a2b3c4d5e6f)" when built from a git
// checkout (" (git 1a2b3c4d5e6f, modified)" with uncommitted changes).
std::string version_line();

// The build date and time a firmware carries as text: GCC's __DATE__
// ("Mmm dd yyyy", the day padded with a blank) and __TIME__ ("hh:mm:ss"),
// each a NUL-terminated string somewhere in the image. Found in the raw
// bytes, so a ROM image and an ELF are read alike. Empty when the image
// carries no such text (the first of each is taken).
std::string find_build_date(const std::vector<uint8_t>& image);

}  // namespace ev40
