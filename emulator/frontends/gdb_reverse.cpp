// Reverse execution for the GDB stub: bs (one instruction back) and bc
// (back to the latest earlier breakpoint or watchpoint hit, or to the start
// of the history), on the run's history (board/history.h).
#include <optional>
#include <string>

#include "board/board.h"
#include "board/history.h"
#include "frontends/gdb_stub.h"

namespace ev40 {

namespace {
constexpr const char* kHistoryStart = "T05replaylog:begin;";
}  // namespace

History& GdbStub::history() {
  if (!history_) history_ = std::make_unique<History>(board_, HistoryOptions{}, snapshot_extra_);
  return *history_;
}

// Packets that change the board from outside the run: memory and register
// writes, flash writes, the monitor's reset and power cycle. Under a
// history they are logged and applied again when the run is re-executed.
bool GdbStub::outside_input(std::string_view p) const {
  if (p.empty()) return false;
  if (p[0] == 'M' || p[0] == 'X' || p[0] == 'G' || p[0] == 'P') return true;
  if (p.starts_with("vFlashWrite") || p.starts_with("vFlashErase")) return true;
  // qRcmd,<hex>: "reset", "reset halt", "power-cycle".
  return p.starts_with("qRcmd,7265736574") || p.starts_with("qRcmd,706f7765722d6379636c65");
}

void GdbStub::outside(std::function<void()> apply) {
  if (history_)
    history_->input(std::move(apply));
  else
    apply();
}

std::string GdbStub::cmd_history() {
  if (!history_) return "no history yet: it starts when the board first runs under the debugger\n";
  History& h = *history_;
  char b[256];
  std::snprintf(b, sizeof b,
                "history from %.6f s (instruction %llu) to %.6f s (instruction %llu)%s\n"
                "%zu snapshots, %zu inputs, %.1f MB of %.0f MB (%.1f MB of memory pages), %llu dropped\n",
                to_seconds(h.oldest().time), static_cast<unsigned long long>(h.oldest().instructions),
                to_seconds(h.newest().time), static_cast<unsigned long long>(h.newest().instructions),
                h.in_past() ? "; replaying" : "", h.snapshots(), h.inputs(), static_cast<double>(h.bytes()) / (1 << 20),
                static_cast<double>(HistoryOptions{}.budget_bytes) / (1 << 20),
                static_cast<double>(h.page_bytes()) / (1 << 20), static_cast<unsigned long long>(h.dropped()));
  return b;
}

std::string GdbStub::reverse(bool step) {
  History& h = history();
  watch_stop_pc_.reset();
  watch_hit_type_ = 0;
  last_signal_ = 5;  // SIGTRAP
  exited_ = false;   // going back from the end of the run
  const Position cur = h.now();
  const Position oldest = h.oldest();
  if (!(oldest < cur)) return kHistoryStart;
  if (step) {
    if (cur.instructions == oldest.instructions) {
      h.seek(oldest);
      watch_hit_type_ = 0;
      return kHistoryStart;
    }
    h.seek(Position{cur.instructions - 1, kNever});
    watch_hit_type_ = 0;  // a watched access on the way there is no stop
    return stop_reply();
  }
  // Back one snapshot at a time: each stretch from a snapshot to the next
  // (the last to where the board is) runs again with the breakpoints and
  // watchpoints set; the last hit in the latest stretch that has one is
  // where the board goes.
  struct Hit {
    Position at;
    int type;
    uint32_t addr;
  };
  for (size_t i = h.snapshots(); i-- > 0;) {
    const Position from = h.snapshot_position(i);
    if (!(from < cur)) continue;
    Position to = cur;
    if (i + 1 < h.snapshots() && h.snapshot_position(i + 1) < cur) to = h.snapshot_position(i + 1);
    h.restore(i);
    std::optional<Hit> last;
    for (;;) {
      watch_hit_type_ = 0;
      StopReason r = h.replay(to);
      if (r != StopReason::Breakpoint && r != StopReason::Watchpoint && r != StopReason::Trap) break;
      Position at = h.now();
      if (!(at < cur)) break;
      last = Hit{at, r == StopReason::Watchpoint ? watch_hit_type_ : 0, watch_hit_addr_};
    }
    if (last) {
      h.seek(last->at);
      watch_hit_type_ = last->type;
      watch_hit_addr_ = last->addr;
      return stop_reply();
    }
  }
  h.seek(oldest);
  watch_hit_type_ = 0;
  return kHistoryStart;
}

}  // namespace ev40
