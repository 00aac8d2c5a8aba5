/*
 * Turns the whole board into one file image and back. Saving captures the board and any front-end
 * data as a flat state, compresses it with zstd and puts a header in front; loading checks the
 * header, size and hash, unpacks the state and reads it in the order it was written.
 * Board::save_state() and load_state() do the board's part and must stay in step field by field.
 */
#include "board/snapshot.h"

#include <zstd.h>

#include <cerrno>
#include <cstring>

#include "board/board.h"
#include "board/contacts.h"
#include "board/serial_line.h"
#include "core/input_file.h"
#include "core/output_file.h"
#include "core/state.h"
#include "devices/at24c04.h"

namespace ev40 {

namespace {

constexpr char kMagic[8] = {'E', 'V', '4', '0', 'S', 'N', 'A', 'P'};
// Bytes before the compressed state: magic at 0, version at 8, header size at 12, image identity
// at 16, time at 24, state size at 32 and hash at 40, so 40 + 8 = 48.
constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kBoardTag = 0x44524F42;              // "BORD"
constexpr uint32_t kExtraTag = 0x41525845;              // "EXRA"
constexpr uint64_t kMaxState = 64ull << 20;             // far above any board's state
constexpr size_t kMaxFile = kHeaderSize + (66u << 20);  // a state of kMaxState, even stored uncompressed

// Copied rather than cast, since p need not be aligned; the byte order is the host's, as in
// put64().
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), b, b + 8);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

// Passing an earlier result as h goes on with the same hash over a further block; with n at 0, h
// comes back unchanged.
uint64_t fnv1a64(const void* data, size_t n, uint64_t h) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t image_identity(Board& board) {
  const auto& rom = board.bus().rom();
  return fnv1a64(rom.data(), rom.size() * sizeof(rom[0]));
}

std::vector<uint8_t> capture_state(Board& board, const SnapshotExtra* extra) {
  StateWriter w;
  // The memories and room for the rest: one allocation instead of a growing
  // buffer copied again and again.
  Bus& bus = board.bus();
  // The sizes count 32-bit words, hence the 4; 256 KB more is for everything else.
  w.buffer().reserve((bus.rom().size() + bus.sdram().size() + bus.sram().size()) * 4 + (256u << 10));
  board.save_state(w);
  w.tag(kExtraTag);
  // Written even when there is nothing to save, so that the reader knows whether front-end data
  // follows.
  w.boolean(extra && extra->save);
  if (extra && extra->save) extra->save(w);
  return std::move(w.buffer());
}

bool restore_state(Board& board, const std::vector<uint8_t>& state, std::string& error, const SnapshotExtra* extra) {
  StateReader r(state);
  bool ok = board.load_state(r);
  r.tag(kExtraTag);
  bool has_extra = r.boolean();
  // A state without front-end data is accepted even when a loader is given; one that has such data
  // but finds no loader is refused, as its bytes would be left unread.
  if (ok && has_extra && extra && extra->load) {
    ok = extra->load(r);
  } else if (has_extra) {
    r.expect(false, "front-end state this run cannot take");
  }
  if (!ok || r.failed() || !r.at_end()) {
    error = r.failed() ? r.error() : "data after its end";
    return false;
  }
  return true;
}

std::vector<uint8_t> snapshot_bytes(Board& board, std::string& error, const SnapshotExtra* extra) {
  // Captured before the header is filled in: saving folds the CPU's cycles into the clock, so the
  // time read below is the one that belongs to this state.
  std::vector<uint8_t> state = capture_state(board, extra);
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  put32(out, kSnapshotVersion);
  put32(out, kHeaderSize);
  put64(out, image_identity(board));
  put64(out, board.scheduler().now());
  put64(out, state.size());
  put64(out, fnv1a64(state.data(), state.size()));
  size_t bound = ZSTD_compressBound(state.size());
  out.resize(kHeaderSize + bound);
  size_t n = ZSTD_compress(out.data() + kHeaderSize, bound, state.data(), state.size(), 3);
  if (ZSTD_isError(n)) {
    error = std::string("cannot compress the state: ") + ZSTD_getErrorName(n);
    // Empty means failure to save_snapshot(); a good result holds at least the 48 header bytes.
    return {};
  }
  out.resize(kHeaderSize + n);
  return out;
}

bool restore_snapshot_bytes(Board& board, const std::vector<uint8_t>& file, const std::string& name, std::string& error,
                            const SnapshotExtra* extra) {
  // The checks on header, size and hash all come before restore_state(), which loads straight into
  // the board: a file refused by them leaves the board as it was.
  if (file.size() < kHeaderSize || std::memcmp(file.data(), kMagic, 8) != 0) {
    error = name + " is not an ev40sim snapshot";
    return false;
  }
  uint32_t version = get32(&file[8]);
  if (version != kSnapshotVersion) {
    error = name + " has format version " + std::to_string(version) + "; this ev40sim reads version " +
            std::to_string(kSnapshotVersion);
    return false;
  }
  if (get32(&file[12]) != kHeaderSize) {
    error = name + " is damaged (its header)";
    return false;
  }
  if (get64(&file[16]) != image_identity(board)) {
    error = name + " was saved from another firmware image";
    return false;
  }
  uint64_t size = get64(&file[32]), hash = get64(&file[40]);
  unsigned long long framed = ZSTD_getFrameContentSize(file.data() + kHeaderSize, file.size() - kHeaderSize);
  // zstd reports an unknown size or a bad frame as values near the top of the 64-bit range, so
  // those fail the comparison too. The limit is tested before the state's buffer is allocated.
  if (size > kMaxState || framed != size) {
    error = name + " is damaged (its state is cut short or of the wrong size)";
    return false;
  }
  std::vector<uint8_t> state(size);
  size_t n = ZSTD_decompress(state.data(), state.size(), file.data() + kHeaderSize, file.size() - kHeaderSize);
  if (ZSTD_isError(n) || n != size || fnv1a64(state.data(), state.size()) != hash) {
    error = name + " is damaged (" + (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "its check sum does not match") + ")";
    return false;
  }
  std::string why;
  if (!restore_state(board, state, why, extra)) {
    error = name + " cannot be restored: " + why;
    return false;
  }
  return true;
}

bool save_snapshot(Board& board, const std::string& path, std::string& error, const SnapshotExtra* extra) {
  std::string why;
  std::vector<uint8_t> out = snapshot_bytes(board, why, extra);
  if (out.empty()) {
    error = "snapshot '" + path + "': " + why;
    return false;
  }
  // Written beside and renamed into place: a failed save leaves the
  // snapshot that was there, never a cut one.
  return write_whole_file(path, "snapshot", out.data(), out.size(), error);
}

bool load_snapshot(Board& board, const std::string& path, std::string& error, const SnapshotExtra* extra) {
  // Only a regular file of a bounded size: a FIFO, a device or a directory
  // is refused at once instead of blocking or failing late.
  std::vector<uint8_t> file;
  if (!read_input_file(path, "snapshot", kMaxFile, file, error)) return false;
  return restore_snapshot_bytes(board, file, "snapshot '" + path + "'", error, extra);
}

// The board's part, here beside the format it belongs to.
void Board::save_state(StateWriter& w, bool memories) {
  cpu_->save(w);  // folds the CPU's cycles into the clock first
  sched_.save(w);
  w.tag(kBoardTag);
  // The flag itself is not written: load_state() needs the same value, or it reads the wrong
  // fields.
  if (memories) {
    w.words(bus_.rom());
    w.words(bus_.sdram());
    w.words(bus_.sram());
  }
  w.u64(devices_.size());
  for (Device* d : devices_) d->save(w);
  eeprom_->save(w);
  for (const auto& c : button_contact_) c->save(w);
  for (const auto& line : serial_) line->save(w);
  for (bool f : faults_) w.boolean(f);
  w.boolean(powered_);
  bus_.save_report(w);
}

bool Board::load_state(StateReader& r, bool memories) {
  if (!cpu_->load(r) || !sched_.load(r)) return false;
  r.tag(kBoardTag);
  if (memories) {
    r.words(bus_.rom());
    r.words(bus_.sdram());
    r.words(bus_.sram());
    // All three memories were just replaced, so each page counts as changed for whoever reads the
    // dirty flags.
    bus_.mark_all_dirty();
  }
  uint64_t n = r.u64();
  if (!r.expect(n == devices_.size(), "another set of models")) return false;
  for (Device* d : devices_)
    if (!d->load(r)) return false;
  eeprom_->load(r);
  for (const auto& c : button_contact_) c->load(r);
  for (const auto& line : serial_) line->load(r);
  for (bool& f : faults_) f = r.boolean();
  powered_ = r.boolean();  // the IIC controller has its fault back from its own state
  if (!bus_.load_report(r)) return false;
  bus_.track_writes(0, 0);  // the LCD names its framebuffer again at its next frame
  // Catches failed reads in the calls above whose results are not tested.
  if (r.failed()) return false;
  cpu_->reload_fetch_region();
  return true;
}

}  // namespace ev40
