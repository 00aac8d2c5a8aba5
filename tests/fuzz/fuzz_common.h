// Shared by the fuzz targets: a file holding the current input, for the
// loaders that read from a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace ev40::fuzz {

// Writes the input to a file of this process (in the fuzzer's temporary
// directory) and returns its path; the same path every call.
inline const std::string& input_file(const uint8_t* data, size_t size, const char* tag) {
  static const std::string path = [tag] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ev40-fuzz-" + tag + "-" + std::to_string(getpid());
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (size && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);
  return path;
}

}  // namespace ev40::fuzz
