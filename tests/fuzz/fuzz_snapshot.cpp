// The snapshot loader. The first byte chooses what the rest is:
//   even: a snapshot file, read through the loader as --load-state reads it
//         (magic, version, image, sizes, zstd frame, check sum);
//   odd:  edits to the state of a busy board (snapshot/board_busy.S, run
//         for a few milliseconds), restored as a file that passed its checks
//         would be: records of [op][offset, 3 bytes][length][bytes], where
//         op 0 overwrites, 1 inserts, 2 removes; offsets fall outside the
//         memories (ROM, SDRAM, SRAM), where the models' state is.
// A state is either refused with a one-line reason or restored; a restored
// board saves the state it restored (saved again and restored, it gives the
// same bytes) and runs on without a fault of the emulator.
// EV40_SNAPSHOT_SEED=FILE writes the busy board's snapshot file, as a seed
// for the even case.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/snapshot.h"
#include "core/scheduler.h"
#include "fuzz_common.h"

namespace {

#include "snapshot/board_busy.inc"

struct Base {
  ev40::Board board;
  std::vector<uint8_t> state;
  // [begin, end) of each memory block's bytes in the state.
  std::vector<std::pair<size_t, size_t>> memories;
  size_t outside = 0;  // bytes outside them
};

Base& base() {
  static Base* b = [] {
    auto* b = new Base;
    auto& rom = b->board.bus().rom();
    std::memcpy(rom.data(), board_busy, std::min<size_t>(board_busy_len, rom.size() * sizeof rom[0]));
    b->board.power_on();
    b->board.run_until(ev40::kPsPerMs * 7 / 2);
    b->state = ev40::capture_state(b->board);
    // The memories follow the board's tag, each as a length and its bytes.
    const uint8_t tag[4] = {'B', 'O', 'R', 'D'};
    auto at = std::search(b->state.begin(), b->state.end(), tag, tag + 4);
    if (at == b->state.end()) __builtin_trap();
    size_t pos = static_cast<size_t>(at - b->state.begin()) + 4;
    for (int i = 0; i < 3; ++i) {
      uint64_t n;
      std::memcpy(&n, &b->state[pos], 8);
      b->memories.push_back({pos + 8, pos + 8 + n});
      pos += 8 + n;
    }
    b->outside = b->state.size();
    for (auto& m : b->memories) b->outside -= m.second - m.first;
    if (const char* seed = std::getenv("EV40_SNAPSHOT_SEED")) {
      std::string error;
      std::vector<uint8_t> file = ev40::snapshot_bytes(b->board, error);
      file.insert(file.begin(), 0);
      if (FILE* f = std::fopen(seed, "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
      }
    }
    return b;
  }();
  return *b;
}

// The n-th byte outside the memories, as an offset into the state.
size_t place(const Base& b, size_t n) {
  n %= b.outside + 1;  // + 1: the end of the state too
  for (const auto& m : b.memories) {
    if (n < m.first) return n;
    n += m.second - m.first;
  }
  return n;
}

struct Edit {
  size_t at;
  uint8_t op;
  std::vector<uint8_t> bytes;
  size_t len;
};

// The base state with the edits, in a buffer kept from call to call (a
// fresh 10 MB buffer each time costs more than the rest).
const std::vector<uint8_t>& edited(const Base& b, const uint8_t* p, size_t n) {
  std::vector<Edit> edits;
  while (n >= 5) {
    Edit e;
    e.op = p[0] % 3;
    e.at = place(b, p[1] | p[2] << 8 | static_cast<size_t>(p[3]) << 16);
    e.len = p[4];
    p += 5;
    n -= 5;
    if (e.op != 2) {
      e.len = std::min(e.len, n);
      e.bytes.assign(p, p + e.len);
      p += e.len;
      n -= e.len;
    }
    edits.push_back(std::move(e));
  }
  // From the end backwards, so that each offset still means the base's.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& c) { return a.at > c.at; });
  static std::vector<uint8_t> s;
  s.assign(b.state.begin(), b.state.end());
  for (const Edit& e : edits) {
    size_t at = std::min(e.at, s.size());
    if (e.op == 0) {
      for (size_t i = 0; i < e.bytes.size() && at + i < s.size(); ++i) s[at + i] = e.bytes[i];
    } else if (e.op == 1) {
      s.insert(s.begin() + static_cast<long>(at), e.bytes.begin(), e.bytes.end());
    } else {
      s.erase(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(std::min(at + e.len, s.size())));
    }
  }
  return s;
}

void one_line(const std::string& error) {
  if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Base& b = base();
  std::string error;
  if (!ev40::restore_state(b.board, b.state, error)) __builtin_trap();  // every input starts from the busy board

  bool restored;
  const std::vector<uint8_t>* state = nullptr;
  if (data[0] % 2 == 0) {
    const std::string& path = ev40::fuzz::input_file(data + 1, size - 1, "snapshot");
    restored = ev40::load_snapshot(b.board, path, error);
  } else {
    state = &edited(b, data + 1, size - 1);
    restored = ev40::restore_state(b.board, *state, error);
  }
  if (!restored) {
    one_line(error);
    return 0;
  }
  // What was restored is what the board saves: the same bytes, or bytes
  // that restore to themselves.
  std::vector<uint8_t> again = ev40::capture_state(b.board);
  if (!state || again != *state) {
    if (!ev40::restore_state(b.board, again, error)) __builtin_trap();
    if (ev40::capture_state(b.board) != again) __builtin_trap();
  }
  b.board.run_until(b.board.scheduler().now() + 2 * ev40::kPsPerMs);
  return 0;
}
