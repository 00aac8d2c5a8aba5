#include "board/history.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "board/board.h"
#include "board/snapshot.h"
#include "core/state.h"

namespace ev40 {

namespace {
constexpr uint32_t kExtraTag = 0x54584548;  // "HEXT"
// What one logged input costs beside its closure's captures (estimated).
constexpr size_t kInputBytes = 96;
// What every version of a page of zeros, or of erased flash, reads.
constexpr std::array<uint8_t, Bus::kPageSize> kZeroPage{};
constexpr std::array<uint8_t, Bus::kPageSize> kErasedPage = [] {
  std::array<uint8_t, Bus::kPageSize> page{};
  page.fill(0xFF);
  return page;
}();

// One of those pages when `bytes` (a page) equals it, else nullptr.
const uint8_t* shared_page(const uint8_t* bytes) {
  for (const auto* page : {&kZeroPage, &kErasedPage})
    if (bytes[0] == (*page)[0] && std::memcmp(bytes, page->data(), Bus::kPageSize) == 0) return page->data();
  return nullptr;
}
}  // namespace

void History::FreeCopy::operator()(const uint8_t* bytes) const {
  if (bytes != kZeroPage.data() && bytes != kErasedPage.data()) delete[] bytes;
}

History::History(Board& board, HistoryOptions opts, const SnapshotExtra* extra)
    : board_(board), opts_(opts), extra_(extra), versions_(Bus::kPages) {
  // The first snapshot holds every page.
  board_.bus().mark_all_dirty();
  newest_ = now();
  take();
}

History::~History() = default;

Position History::now() const {
  Board& b = board_;
  return Position{b.cpu().instructions(), b.scheduler().now()};
}

Position History::oldest() const {
  return ring_.front().pos;
}

void History::save_devices(Entry& e) {
  StateWriter w;
  w.buffer().swap(scratch_);
  w.buffer().clear();
  board_.save_state(w, false);
  w.tag(kExtraTag);
  w.boolean(extra_ && extra_->save);
  if (extra_ && extra_->save) extra_->save(w);
  const std::vector<uint8_t>& bytes = w.buffer();
  const Entry* prev = ring_.empty() ? nullptr : &ring_.back();
  for (size_t at = 0, i = 0; at < bytes.size(); at += kChunk, ++i) {
    size_t n = std::min(kChunk, bytes.size() - at);
    if (prev && i < prev->state.size() && prev->state[i]->size() == n &&
        std::memcmp(prev->state[i]->data(), bytes.data() + at, n) == 0) {
      e.state.push_back(prev->state[i]);
    } else {
      e.state.push_back(std::make_shared<const std::vector<uint8_t>>(
          bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      bytes_ += n + sizeof(std::vector<uint8_t>) + 16;
    }
  }
  w.buffer().swap(scratch_);
}

size_t History::release_state(Entry& e) {
  size_t freed = 0;
  for (auto& c : e.state)
    if (c.use_count() == 1) freed += c->size() + sizeof(std::vector<uint8_t>) + 16;
  e.state.clear();
  return freed;
}

size_t History::entry_index(uint64_t seq) const {
  auto it = std::lower_bound(ring_.begin(), ring_.end(), seq, [](const Entry& e, uint64_t s) { return e.seq < s; });
  return static_cast<size_t>(it - ring_.begin());
}

void History::take() {
  Entry e;
  e.seq = next_seq_++;
  e.pos = now();
  save_devices(e);
  std::vector<uint8_t>& dirty = board_.bus().dirty_pages();
  // The flags say what changed since the snapshot the memory was last
  // synchronised with; after a restore that may be an older one than the
  // latest, and what changed between the two counts too.
  if (!ring_.empty() && synced_seq_ != ring_.back().seq) {
    for (size_t i = entry_index(synced_seq_) + 1; i < ring_.size(); ++i)
      for (uint32_t p : ring_[i].pages) dirty[p] = 1;
  }
  for (uint32_t p = 0; p < Bus::kPages; ++p) {
    if (!dirty[p]) continue;
    dirty[p] = 0;
    const uint8_t* page = board_.bus().page_data(p);
    const uint8_t* bytes = shared_page(page);
    if (!bytes) {
      // Not zeroed first: the copy fills every byte.
      uint8_t* copy = new uint8_t[Bus::kPageSize];
      std::memcpy(copy, page, Bus::kPageSize);
      bytes = copy;
    }
    versions_[p].push_back(Version{e.seq, std::unique_ptr<const uint8_t[], FreeCopy>(bytes)});
    e.pages.push_back(p);
  }
  size_t cost = e.pages.size() * (Bus::kPageSize + sizeof(Version) + sizeof(uint32_t));
  bytes_ += cost;
  page_bytes_ += e.pages.size() * Bus::kPageSize;
  synced_seq_ = e.seq;
  ring_.push_back(std::move(e));
  while (bytes_ > opts_.budget_bytes && ring_.size() > 1) drop_oldest();
}

void History::drop_oldest() {
  Entry& first = ring_[0];
  Entry& second = ring_[1];
  // The second snapshot becomes the oldest: versions of its pages older
  // than it are no longer needed.
  for (uint32_t p : second.pages) {
    auto& vs = versions_[p];
    size_t old = 0;
    while (old < vs.size() && vs[old].seq < second.seq) ++old;
    vs.erase(vs.begin(), vs.begin() + static_cast<std::ptrdiff_t>(old));
    bytes_ -= old * (Bus::kPageSize + sizeof(Version) + sizeof(uint32_t));
    page_bytes_ -= old * Bus::kPageSize;
  }
  if (synced_seq_ == first.seq) {
    // The memory was last in step with the snapshot that goes: it differs
    // from the next one in the pages that one copied.
    std::vector<uint8_t>& dirty = board_.bus().dirty_pages();
    for (uint32_t p : second.pages) dirty[p] = 1;
    synced_seq_ = second.seq;
  }
  bytes_ -= release_state(first);
  ring_.pop_front();
  ++dropped_;
  // Inputs before the oldest snapshot are never applied again.
  size_t gone = 0;
  while (gone < log_.size() && log_[gone].seq < ring_.front().seq) ++gone;
  log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(gone));
  cursor_ -= std::min(cursor_, gone);
  bytes_ -= gone * kInputBytes;
}

void History::restore(size_t i) {
  const Entry& target = ring_[i];
  Bus& bus = board_.bus();
  std::vector<uint8_t>& dirty = bus.dirty_pages();
  // Pages that may differ from the target's: written since the last
  // synchronisation, or copied by a snapshot between that one and the target.
  size_t synced = entry_index(synced_seq_);
  size_t lo = std::min(i, synced), hi = std::max(i, synced);
  for (size_t k = lo + 1; k <= hi && k < ring_.size(); ++k)
    for (uint32_t p : ring_[k].pages) dirty[p] = 1;
  for (uint32_t p = 0; p < Bus::kPages; ++p) {
    if (!dirty[p]) continue;
    dirty[p] = 0;
    const auto& vs = versions_[p];
    // The latest version at or before the target.
    auto it =
        std::upper_bound(vs.begin(), vs.end(), target.seq, [](uint64_t s, const Version& v) { return s < v.seq; });
    if (it == vs.begin()) continue;  // cannot happen: the oldest snapshot holds every page
    std::memcpy(bus.page_data(p), std::prev(it)->data.get(), Bus::kPageSize);
  }
  synced_seq_ = target.seq;
  scratch_.clear();
  for (const auto& c : target.state) scratch_.insert(scratch_.end(), c->begin(), c->end());
  StateReader r(scratch_);
  bool ok = board_.load_state(r, false);
  r.tag(kExtraTag);
  if (r.boolean() && ok && extra_ && extra_->load) extra_->load(r);
  // Our own bytes: a failure here is a bug, not bad input.
  (void)ok;
  // Inputs logged after the snapshot are to be applied again.
  cursor_ = 0;
  while (cursor_ < log_.size() && log_[cursor_].seq < target.seq) ++cursor_;
}

void History::after_run() {
  Position n = now();
  if (n < newest_) return;  // re-executing the past
  newest_ = n;
  if (n.time >= ring_.back().pos.time + opts_.interval) take();
}

void History::drop_after(Position p) {
  // Changing the past: what was recorded after `p` no longer happens.
  while (ring_.size() > 1 && p < ring_.back().pos) {
    Entry& e = ring_.back();
    for (uint32_t page : e.pages) {
      auto& vs = versions_[page];
      if (!vs.empty() && vs.back().seq == e.seq) vs.pop_back();
    }
    bytes_ -= release_state(e) + e.pages.size() * (Bus::kPageSize + sizeof(Version) + sizeof(uint32_t));
    page_bytes_ -= e.pages.size() * Bus::kPageSize;
    if (synced_seq_ == e.seq) {
      // Cannot be: the board is at or after the snapshot it was restored from.
      synced_seq_ = ring_[ring_.size() - 2].seq;
      board_.bus().mark_all_dirty();
    }
    ring_.pop_back();
  }
  bytes_ -= (log_.size() - cursor_) * kInputBytes;
  log_.resize(cursor_);
  newest_ = p;
}

void History::input(std::function<void()> apply) {
  Position n = now();
  if (n < newest_) drop_after(n);
  apply();
  log_.push_back(Input{n, next_seq_++, std::move(apply)});
  cursor_ = log_.size();
  bytes_ += kInputBytes;
  newest_ = now();
}

StopReason History::run_to(Position p) {
  Position before = now();
  StopReason r = board_.run_to(p.instructions, p.time);
  if (r == StopReason::TimeReached && now() < p && now() == before) return StopReason::Fault;  // no way there
  return r;
}

StopReason History::replay(Position end) {
  if (newest_ < end) end = newest_;
  for (;;) {
    while (cursor_ < log_.size() && log_[cursor_].pos <= now()) log_[cursor_++].apply();
    Position n = now();
    if (!(n < end)) return StopReason::TimeReached;
    Position target = end;
    if (cursor_ < log_.size() && log_[cursor_].pos < target) target = log_[cursor_].pos;
    StopReason r = run_to(target);
    if (r != StopReason::TimeReached) return r;
    if (now() < target && !(n < now())) return StopReason::Fault;
  }
}

bool History::seek(Position p) {
  if (p < oldest() || newest_ < p) return false;
  // The latest snapshot at or before p; when the board is between it and
  // p already, it simply runs on.
  size_t i = ring_.size();
  while (i > 0 && p < ring_[i - 1].pos) --i;
  if (i == 0) return false;
  --i;
  Position n = now();
  if (!(ring_[i].pos <= n && n <= p)) restore(i);
  for (;;) {
    StopReason r = replay(p);
    if (r == StopReason::TimeReached || r == StopReason::Fault) break;
    // Breakpoints and watchpoints do not stop a seek; a stop request does.
    if (r == StopReason::Requested) break;
  }
  return now() == p;
}

}  // namespace ev40
