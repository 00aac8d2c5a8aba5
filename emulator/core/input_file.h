// Reading an input file (a firmware image, a script) once and safely: only a
// regular file is read, its size is checked before a byte of it is, and it
// is read in one pass, so a directory, a FIFO, a device or a huge file is
// refused at once with a one-line reason instead of blocking, failing late
// or filling memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ev40 {

// Reads `path` whole into `bytes`. `what` names the input in the reasons
// ("image", "script"); a file larger than `max_size` bytes is refused.
bool read_input_file(const std::string& path, const std::string& what, size_t max_size, std::vector<uint8_t>& bytes,
                     std::string& error);

}  // namespace ev40
