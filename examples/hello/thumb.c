/* Compiled as Thumb code (see CMakeLists.txt) and called from ARM code
 * through an interworking branch. */
#include "board.h"

uint32_t thumb_checksum(const uint8_t* data, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ data[i];
  return sum;
}
