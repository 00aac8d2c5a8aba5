// The run's history: cheap snapshots of the board every few milliseconds of
// emulated time, the inputs that came from outside with their positions,
// and going to any earlier position by restoring the nearest snapshot before
// it and running forward to it exactly. What reverse execution in the
// debugger stands on.
//
// A position is the CPU's count of retired instructions (exact, the same
// with idle skipping on or off) and the emulated time: the count alone
// names every stop in a run except those while the core sleeps in IDLE,
// where time goes on and the count does not.
//
// Snapshots are cheap: of the models' state (80 KB, most of it the LCD's
// frame) only the 2 KB chunks that differ from the previous snapshot's are
// kept, and of the memories (ROM, SDRAM, on-chip SRAM) only the 1 KB pages
// written since the previous snapshot are copied (the bus flags them as
// they are written). A page of zeros or of erased flash (most of the
// memories at the first snapshot: SDRAM after power-on, the ROM past the
// image) is not copied but shares one such page; it counts towards the
// budget as a copy all the same, so what is kept and dropped does not depend
// on the memories' contents.
// Each page keeps its versions; restoring writes back only the pages that
// differ. When the snapshots, pages and inputs together pass the memory
// budget, the oldest snapshot goes first.
//
// Inputs from outside (a debugger's writes to memory or registers, keys and
// buttons pressed between runs, bytes typed into a UART) are given to
// input() instead of being applied directly: applied now and logged, they
// are applied again at the same position whenever the run is re-executed.
// Whatever happens inside a run (script actions, the models' events) is
// part of the board's state and repeats by itself. An input given while the
// board is at an earlier position than the newest it reached changes the
// past: everything recorded after the current position is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/cpu.h"
#include "core/scheduler.h"

namespace ev40 {

class Board;
struct SnapshotExtra;

struct Position {
  uint64_t instructions = 0;
  Picos time = 0;
  friend bool operator==(const Position&, const Position&) = default;
  friend bool operator<(const Position& a, const Position& b) {
    return a.instructions != b.instructions ? a.instructions < b.instructions : a.time < b.time;
  }
  friend bool operator<=(const Position& a, const Position& b) { return !(b < a); }
};

struct HistoryOptions {
  Picos interval = 5 * kPsPerMs;            // emulated time between two snapshots
  size_t budget_bytes = size_t{256} << 20;  // snapshots, page copies and inputs together
};

class History {
 public:
  // `extra` is what the front end saves beside the board (the script's
  // position); it must outlive the history.
  History(Board& board, HistoryOptions opts = {}, const SnapshotExtra* extra = nullptr);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Where the board is now.
  Position now() const;
  // The oldest position the history can go back to, and the newest the
  // board reached (history ends there; going on beyond it records more).
  Position oldest() const;
  Position newest() const { return newest_; }
  bool in_past() const { return now() < newest_; }

  // Called between runs (the front end's slices): takes a snapshot when the
  // interval has passed since the last one, and moves the newest position
  // on. Runs that go beyond the newest position must call it often enough
  // (a slice of a few ms), or the history only has snapshots at its ends.
  void after_run();

  // An input from outside: applied now and logged at the current position.
  void input(std::function<void()> apply);

  // Goes to `p` (oldest() <= p <= newest()): the nearest snapshot at or
  // before it is restored and the board runs forward to it, applying the
  // logged inputs on the way. Breakpoints do not stop it. False when `p` is
  // out of the history.
  bool seek(Position p);

  // Runs forward from the current position towards `end` (at most
  // newest()), applying the logged inputs at their positions, and returns
  // what stopped it: TimeReached at `end`, or a breakpoint, watchpoint or
  // stop request on the way (call again to go on).
  StopReason replay(Position end);

  // Snapshots, in order (oldest first), for scans that go back one at a time.
  size_t snapshots() const { return ring_.size(); }
  Position snapshot_position(size_t i) const { return ring_[i].pos; }
  // Restores snapshot `i` (no running).
  void restore(size_t i);

  // Figures for the README and the tools.
  size_t bytes() const { return bytes_; }
  size_t page_bytes() const { return page_bytes_; }
  size_t inputs() const { return log_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    uint64_t seq;
    Position pos;
    // The board without its memories, in chunks; a chunk equal to the
    // previous snapshot's is shared with it (the LCD's frame, most of it,
    // changes seldom).
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> state;
    std::vector<uint32_t> pages;  // pages copied at this snapshot
  };
  // Frees a page's copy of its own; the shared pages stay.
  struct FreeCopy {
    void operator()(const uint8_t* bytes) const;
  };
  struct Version {
    uint64_t seq;
    // The page's bytes at that snapshot: its own copy, or the one page of
    // zeros or of erased flash that every such version shares.
    std::unique_ptr<const uint8_t[], FreeCopy> data;
  };
  struct Input {
    Position pos;
    uint64_t seq;  // in one sequence with the snapshots'
    std::function<void()> apply;
  };

  void take();
  void drop_oldest();
  void drop_after(Position p);
  void save_devices(Entry& e);
  size_t release_state(Entry& e);  // the bytes no other snapshot shares
  static constexpr size_t kChunk = 2048;
  std::vector<uint8_t> scratch_;
  StopReason run_to(Position p);
  size_t entry_index(uint64_t seq) const;

  Board& board_;
  HistoryOptions opts_;
  const SnapshotExtra* extra_;
  std::deque<Entry> ring_;
  std::vector<std::vector<Version>> versions_;  // per page, oldest first
  std::vector<Input> log_;                      // by position
  size_t cursor_ = 0;                           // the next input to apply again
  uint64_t next_seq_ = 0;
  uint64_t synced_seq_ = 0;  // the snapshot whose memory the dirty flags are relative to
  Position newest_;
  size_t bytes_ = 0, page_bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace ev40
