// Snapshots of the whole board, in memory and as files.
//
// A snapshot is everything a run depends on from that moment: the clock and
// every pending event (each in its place among events due at the same
// time), the CPU in every mode, ROM, SDRAM and on-chip SRAM, every model's
// registers and internal state, the EEPROM with its write cycle, the keys
// and buttons held, and what the front end adds (the script's position).
// Restored and run, it gives exactly what the original run gives from there:
// every later screenshot, UART byte, EEPROM byte and cycle.
//
// File format (little-endian):
//   0   8  magic "EV40SNAP"
//   8   4  format version (3; 2 had the idle detector of single-branch loops
//          and no closed-form count, 1 lacked the instruction count)
//   12  4  header size (48)
//   16  8  image identity: FNV-1a 64 of the 2 MB ROM as loaded
//   24  8  emulated time of the snapshot, picoseconds (informative)
//   32  8  size of the state
//   40  8  FNV-1a 64 of the state
//   48  .  the state, one zstd frame
// A file that is not a snapshot, of a newer version, of another image, or
// damaged (truncated, a byte changed) is refused with a one-line reason;
// nothing in it is used before its checks pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/scheduler.h"

namespace ev40 {

class Board;
class StateReader;
class StateWriter;

inline constexpr uint32_t kSnapshotVersion = 3;

// What a front end saves beside the board (the script's position).
struct SnapshotExtra {
  std::function<void(StateWriter&)> save;
  std::function<bool(StateReader&)> load;
};

// FNV-1a 64 of `n` bytes.
uint64_t fnv1a64(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull);
// The identity of the image in the board's ROM.
uint64_t image_identity(Board& board);

// The board's state as bytes (uncompressed).
std::vector<uint8_t> capture_state(Board& board, const SnapshotExtra* extra = nullptr);
// Restores what capture_state() gave; false with a reason when unusable.
bool restore_state(Board& board, const std::vector<uint8_t>& state, std::string& error,
                   const SnapshotExtra* extra = nullptr);

// A snapshot as the bytes of its file (empty, with the reason, on failure),
// and back; `name` begins the reasons.
std::vector<uint8_t> snapshot_bytes(Board& board, std::string& error, const SnapshotExtra* extra = nullptr);
bool restore_snapshot_bytes(Board& board, const std::vector<uint8_t>& file, const std::string& name, std::string& error,
                            const SnapshotExtra* extra = nullptr);

// Files. False with a one-line reason in `error`.
bool save_snapshot(Board& board, const std::string& path, std::string& error, const SnapshotExtra* extra = nullptr);
bool load_snapshot(Board& board, const std::string& path, std::string& error, const SnapshotExtra* extra = nullptr);

}  // namespace ev40
