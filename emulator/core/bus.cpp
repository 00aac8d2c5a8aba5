/*
 * Routes CPU reads and writes by address to SDRAM, ROM, SRAM or a device model, adding up access
 * cycles on the way. read() and write() consult the watchpoint first, then patched breakpoints,
 * then the memories, and fall through to device_read() and device_write(), which find the register
 * in an index that map() rebuilds. Memory writes also keep the dirty-page, tracked-range and idle
 * flags and notify the code listener. A change of timing, cache, watch or patches has to end in
 * timing_changed(), which decides whether the inline load() and store() may bypass this path. The
 * peek and poke calls reach memory without cycles or models.
 */
#include "core/bus.h"

#include "core/code_patches.h"
#include "core/profile.h"
#include "core/state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ev40 {

namespace {

// Little-endian memory held as 32-bit words (the core's fetch wants words).
inline uint32_t mem_read(const WordMemory& m, uint32_t off, unsigned width) {
  // The byte view matches the little-endian guest only on a little-endian host, because words are
  // stored in host order.
  const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
  switch (width) {
    case 4:
      // Misaligned offsets round down rather than straddle: a word read at offset 6 returns the
      // word at 4, and a halfword read at 7 the one at 6.
      return m[off >> 2];
    case 2: {
      uint16_t v;
      std::memcpy(&v, bytes + (off & ~1u), 2);
      return v;
    }
    default:
      return bytes[off];
  }
}

inline void mem_write(WordMemory& m, uint32_t off, uint32_t value, unsigned width) {
  auto* bytes = reinterpret_cast<uint8_t*>(m.data());
  switch (width) {
    case 4:
      m[off >> 2] = value;
      break;
    case 2: {
      uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(bytes + (off & ~1u), &v, 2);
      break;
    }
    default:
      bytes[off] = static_cast<uint8_t>(value);
      break;
  }
}

}  // namespace

// ROM starts as all ones. The cost table is filled here from the default timings, so
// access_cycles() has valid entries before set_bank_timing() is first called. fast_sdram_ stays
// false until the first timing_changed(), so until then load() and store() go through read() and
// write().
Bus::Bus(Scheduler& sched)
    : sched_(sched),
      rom_(kRomSize / 4, 0xFFFFFFFFu),
      sdram_(kSdramSize / 4),
      sram_(kSramSize / 4),
      logger_([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }) {
  for (unsigned bank = 0; bank < banks_.size(); ++bank) bank_timing_changed(bank);
}

// The windows keep pointers to the device and to its register definitions, so both must outlive
// the bus.
void Bus::map(Device& dev) {
  Window w{dev.base(), dev.base() + dev.size(), &dev, std::vector<const RegDef*>(dev.size(), nullptr)};
  for (const RegDef& r : dev.registers()) {
    // A register reaching past the window's end is clipped. Where two registers overlap, the later
    // one in the list owns the shared bytes.
    for (uint32_t i = 0; i < r.width && r.offset + i < dev.size(); ++i) w.by_offset[r.offset + i] = &r;
  }
  windows_.push_back(std::move(w));
  // index_windows() gives a contested byte to the window it meets first. The stable sort makes
  // that the lowest base and, for equal bases, the device mapped earlier.
  std::stable_sort(windows_.begin(), windows_.end(), [](const Window& a, const Window& b) { return a.base < b.base; });
  index_windows();
}

// Rebuilds the three-level lookup behind slot_at() from scratch. Address 0x02140000, for example,
// uses entry 0x021 of mb_, entry 0x400 of that chunk and entry 0x00 of that block.
void Bus::index_windows() {
  mb_.fill(0);
  chunks_.clear();
  blocks_.clear();
  slots_.clear();
  for (size_t i = 0; i < windows_.size(); ++i) {
    const Window& w = windows_[i];
    if (w.end < w.base) continue;  // runs past the top of the address space: never reached
    // The window's slots: one for the bytes without a register, then one
    // per register, in the order first met.
    const size_t first = slots_.size();
    size_t last = first;
    slots_.push_back({w.dev, nullptr, w.base});
    for (uint32_t addr = w.base; addr != w.end; ++addr) {
      // The references taken at each level stay valid because only the next level's vector grows
      // while one is in use: chunks_ under an mb_ entry, blocks_ under a chunk entry, slots_ under
      // a block entry.
      uint16_t& chunk = mb_[addr >> 20];
      if (!chunk) {
        chunks_.emplace_back();
        chunk = static_cast<uint16_t>(chunks_.size());
      }
      uint16_t& block = chunks_[chunk - 1][(addr >> 8) & 0xFFFu];
      if (!block) {
        blocks_.emplace_back();
        block = static_cast<uint16_t>(blocks_.size());
      }
      uint16_t& slot = blocks_[block - 1][addr & 0xFFu];
      if (slot) continue;  // a window with a lower base has it
      const RegDef* reg = w.by_offset[addr - w.base];
      // The search starts at this window's own first slot, so slots of other windows are never
      // shared. A byte without a register finds that first slot, whose reg is null.
      if (reg != slots_[last].reg) {  // a register's bytes follow one another: search at its first
        last = first;
        while (last < slots_.size() && slots_[last].reg != reg) ++last;
        if (last == slots_.size()) slots_.push_back({w.dev, reg, w.base});
      }
      slot = static_cast<uint16_t>(last + 1);
    }
  }
}

Device* Bus::device_at(uint32_t addr) const {
  const Slot* s = slot_at(addr);
  return s ? s->dev : nullptr;
}

const RegDef* Bus::reg_at(Device& dev, uint32_t offset) const {
  for (const Window& w : windows_) {
    if (w.dev == &dev) return offset < w.by_offset.size() ? w.by_offset[offset] : nullptr;
  }
  return nullptr;
}

// Addresses from 0x10000000 up would also give 6, but access_cycles() and fetch_cost() deal with
// them before asking. Below 0x0C000000 the division applies: 0x06000000 >> 25 is 3.
unsigned Bus::bank_of(uint32_t addr) const {
  if (addr >= 0x0E000000u && addr < 0x10000000u) return 7;
  if (addr >= 0x0C000000u) return 6;
  return (addr >> 25) & 7;  // 32 MB per bank from 0
}

void Bus::set_bank_timing(unsigned bank, BankTiming t) {
  if (bank < banks_.size()) {
    banks_[bank] = t;
    // The table has to be refreshed before timing_changed(), which takes the SDRAM costs from it.
    // A bank number out of range stores nothing but still advances the generation.
    bank_timing_changed(bank);
  }
  timing_changed();
}

void Bus::bank_timing_changed(unsigned bank) {
  const BankTiming& b = banks_[bank];
  for (unsigned width = 0; width < bank_cycles_[bank].size(); ++width) {
    // A wider access is split into bus-sized transfers. With a 2-byte bus, first 8 and next 8, a
    // word takes two transfers and 8 + 1 * 8 = 16 cycles, and a byte or halfword takes 8.
    // width_bytes is a divisor and must not be 0.
    const unsigned transfers = width > b.width_bytes ? width / b.width_bytes : 1;
    bank_cycles_[bank][width] = static_cast<uint16_t>(b.first + (transfers - 1) * b.next);
  }
}

void Bus::timing_changed() {
  ++timing_generation_;
  // The inline path tests none of these three conditions itself, so this flag must be recomputed
  // whenever one changes; otherwise load() and store() would bypass a watchpoint, a patch or the
  // cache's cost.
  fast_sdram_ = !cached_ && !watching_ && !patches_;
  fast_sdram_size_ = fast_sdram_ ? kSdramSize : 0;
  if (fast_sdram_) {
    // Indexed as load() and store() do with width >> 1: widths 1, 2 and 4 use entries 0, 1 and 2.
    // While the fast path is off the old costs stay in place, unread.
    for (unsigned i = 0; i < 3; ++i) sdram_cost_[i] = access_cycles(kSdramBase, 1u << i);
  }
}

// Same sum as the table, for accesses wider than its 4 bytes: 8 bytes on a 2-byte bus at 8 and 8
// cost 8 + 3 * 8 = 32.
int Bus::wide_access_cycles(unsigned bank, unsigned width) const {
  const BankTiming& b = banks_[bank];
  unsigned transfers = width > b.width_bytes ? width / b.width_bytes : 1;
  return b.first + static_cast<int>(transfers - 1) * b.next;
}

void Bus::fetch_cost(uint32_t addr, unsigned width, uint32_t& nonseq, uint32_t& seq) const {
  if (addr >= kSramBase || (cached_ && cached_(addr))) {
    nonseq = seq = 0;
    return;
  }
  const BankTiming& b = banks_[bank_of(addr)];
  unsigned transfers = width > b.width_bytes ? width / b.width_bytes : 1;
  // The core adds one cycle of its own per fetch; these are the waits beyond it.
  uint32_t first = b.first + (transfers - 1) * b.next;
  // In a sequential fetch even the opening transfer costs `next`. On a 2-byte bus with first 6 and
  // next 2, an ARM fetch totals 8 cycles non-sequential and 4 sequential, giving waits of 7 and 3.
  // The tests for zero below keep the unsigned subtraction from wrapping.
  uint32_t next = transfers * b.next;
  nonseq = first > 0 ? first - 1 : 0;
  seq = next > 0 ? next - 1 : 0;
}

// The masks work because the region sizes are powers of two. When there is no memory at addr, mask
// and region_base are left unset, so callers must test the pointer first.
uint32_t* Bus::region_for(uint32_t addr, uint32_t& mask, uint32_t& region_base) {
  if (addr < kRomSize) {
    mask = kRomSize - 1;
    region_base = kRomBase;
    return rom_.data();
  }
  if (addr >= kSdramBase && addr < kSdramBase + kSdramSize) {
    mask = kSdramSize - 1;
    region_base = kSdramBase;
    return sdram_.data();
  }
  if (addr >= kSramBase && addr < kSramBase + kSramSize) {
    mask = kSramSize - 1;
    region_base = kSramBase;
    return sram_.data();
  }
  return nullptr;
}

void Bus::set_code_patches(CodePatches* patches) {
  // Whether the patches are active is sampled here only. After that changes, this must be called
  // again for the bus to notice.
  patches_ = patches && patches->active() ? patches : nullptr;
  timing_changed();
}

uint32_t Bus::read(uint32_t addr, unsigned width, int* cycles) {
  if (watching_) [[unlikely]]
    watch_check(addr, width, false);
  if (patches_) [[unlikely]] {
    uint32_t v;
    // True means the patches supplied the value; otherwise the read goes on to memory as usual,
    // and the cycles are added there instead.
    if (patches_->read(addr, width, v)) {
      if (cycles) *cycles += access_cycles(addr, width);
      return v;
    }
  }
  // One unsigned compare checks both ends of the range: an address below the base wraps to a huge
  // offset and fails.
  if (addr - kSdramBase < kSdramSize) {
    if (cycles) *cycles += access_cycles(addr, width);
    return mem_read(sdram_, addr - kSdramBase, width);
  }
  if (addr < kRomSize) {
    if (cycles) *cycles += access_cycles(addr, width);
    return mem_read(rom_, addr, width);
  }
  if (addr - kSramBase < kSramSize) {
    if (cycles) *cycles += 1;
    return mem_read(sram_, addr - kSramBase, width);
  }
  return device_read(addr, width, cycles);
}

void Bus::write(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
  if (watching_) [[unlikely]]
    watch_check(addr, width, true);
  // When the patches take the write, nothing further down runs, so the idle watch is marked here,
  // without comparing old and new values.
  if (patches_ && addr >= kSdramBase && patches_->write(*this, addr, value, width)) [[unlikely]] {
    if (idle_) idle_->dirty = true;
    if (cycles) *cycles += access_cycles(addr, width);
    return;
  }
  if (addr - kSdramBase < kSdramSize) {
    if (cycles) *cycles += access_cycles(addr, width);
    // Must come before mem_write(), since it compares the new value with what memory still holds.
    note_memory_write(sdram_, addr - kSdramBase, value, width);
    mem_write(sdram_, addr - kSdramBase, value, width);
    if (addr - track_lo_ < track_len_) track_dirty_ = true;
    dirty_[kSdramPage0 + ((addr - kSdramBase) >> kPageShift)] = 1;
    // The listener is called last, so it finds the new bytes already in memory.
    if (code_[kSdramPage0 + ((addr - kSdramBase) >> kPageShift)]) [[unlikely]]
      code_written(kSdramPage0, addr - kSdramBase, width);
    return;
  }
  if (addr - kSramBase < kSramSize) {
    if (cycles) *cycles += 1;
    note_memory_write(sram_, addr - kSramBase, value, width);
    mem_write(sram_, addr - kSramBase, value, width);
    dirty_[kSramPage0 + ((addr - kSramBase) >> kPageShift)] = 1;
    if (code_[kSramPage0 + ((addr - kSramBase) >> kPageShift)]) [[unlikely]]
      code_written(kSramPage0, addr - kSramBase, width);
    return;
  }
  // Device registers (and ROM, which does not change under CPU writes and
  // is reported like any access to nothing) may change any state.
  if (idle_) idle_->dirty = true;
  if (addr < kRomSize) {
    if (cycles) *cycles += access_cycles(addr, width);
    unknown(addr, true, value, width);
    return;
  }
  device_write(addr, value, width, cycles);
}

void Bus::note_memory_write(const WordMemory& m, uint32_t off, uint32_t value, unsigned width) {
  // Rewriting a value memory already holds changes nothing: a loop that
  // pushes and pops the same registers stays at a fixed point.
  if (idle_ && idle_->armed && !idle_->dirty) {
    // The stored value is cut to the access width before comparing: writing 0x1FF as a byte over
    // 0xFF is no change. Width 4 is handled apart because shifting a 32-bit value by 32 is
    // undefined.
    uint32_t mask = width == 4 ? ~0u : (1u << (8 * width)) - 1;
    if (mem_read(m, off, width) != (value & mask)) idle_->dirty = true;
  }
}

uint32_t Bus::device_read(uint32_t addr, unsigned width, int* cycles) {
  if (cycles) *cycles += access_cycles(addr, width);
  const Slot* s = slot_at(addr);
  // A hole inside a device's window is treated like an address outside all windows.
  if (!s || !s->reg) [[unlikely]] {
    unknown(addr, false, 0, width);
    return 0;
  }
  const RegDef* r = s->reg;
  const uint32_t off = addr - s->base;
  Device& dev = *s->dev;
  uint32_t v;
  if (Profile& prof = Profile::global(); prof.on) [[unlikely]] {
    Profile::Scope scope(true, prof.device_ns, prof.device_accesses);
    v = dev.read(*r, off, width);
  } else {
    v = dev.read(*r, off, width);
  }
  if (idle_ && idle_->armed) {
    // Most registers keep their value until written (kNever): nothing to
    // compare with the clock.
    const Picos until = dev.stable_until(*r);
    if (until != kNever) {
      // A value that may already change now makes the iteration unfit to repeat, so it counts as
      // dirty. Otherwise the earliest expiry among the registers read is kept.
      if (until <= sched_.now())
        idle_->dirty = true;
      else if (until < idle_->stable_until)
        idle_->stable_until = until;
    }
  }
  if (tracer_) [[unlikely]]
    tracer_(BusAccess{sched_.now(), addr, v, pc_ ? pc_() : 0, static_cast<uint8_t>(width), false, r->name});
  return v;
}

void Bus::device_write(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
  if (cycles) *cycles += access_cycles(addr, width);
  // The tracer and the model see just the bits written: 0x12345 stored as a halfword arrives as
  // 0x2345.
  if (width == 1) value &= 0xFFu;
  if (width == 2) value &= 0xFFFFu;
  const Slot* s = slot_at(addr);
  if (!s || !s->reg) [[unlikely]] {
    unknown(addr, true, value, width);
    return;
  }
  const RegDef* r = s->reg;
  const uint32_t off = addr - s->base;
  // Traced before the model acts, so this record precedes accesses the model's write may cause.
  // Reads are traced afterwards because the record needs the value.
  if (tracer_) [[unlikely]]
    tracer_(BusAccess{sched_.now(), addr, value, pc_ ? pc_() : 0, static_cast<uint8_t>(width), true, r->name});
  if (Profile& prof = Profile::global(); prof.on) [[unlikely]] {
    Profile::Scope scope(true, prof.device_ns, prof.device_accesses);
    s->dev->write(*r, off, value, width);
  } else {
    s->dev->write(*r, off, value, width);
  }
}

void Bus::unknown(uint32_t addr, bool write, uint32_t value, unsigned width) {
  uint32_t pc = pc_ ? pc_() : 0;
  if (tracer_) tracer_(BusAccess{sched_.now(), addr, value, pc, static_cast<uint8_t>(width), write, nullptr});
  // Keyed by address alone, so reads and writes share one count while the PC and direction stay
  // those of the first access. The count starts at 0 because the next line also counts the first
  // access. Addresses restored by load_report() are not fresh and are neither logged nor passed to
  // strict_ again.
  auto [it, fresh] = unknown_.try_emplace(addr, UnknownAccess{addr, pc, 0, write});
  ++it->second.count;
  if (!fresh) return;
  if (logger_) {
    char line[128];
    std::snprintf(line, sizeof line, "ev40sim: %s of unimplemented address 0x%08X at pc 0x%08X",
                  write ? "write" : "read", addr, pc);
    logger_(line);
  }
  if (strict_) strict_(it->second);
}

void Bus::note_misuse(const std::string& what) {
  uint32_t pc = pc_ ? pc_() : 0;
  // Keyed by the text itself, so callers should pass a fixed wording per kind; a varying number in
  // it would create a new entry and log line each time.
  auto [it, fresh] = misuses_.try_emplace(what, Misuse{pc, 0});
  ++it->second.count;
  if (!fresh) return;
  if (logger_) {
    char line[160];
    std::snprintf(line, sizeof line, "ev40sim: %s (pc 0x%08X)", what.c_str(), pc);
    logger_(line);
  }
  if (strict_) strict_(UnknownAccess{0, pc, 1, true});
}

// The field order and widths must match load_report(), whose length checks also depend on them: an
// unknown access takes 4 + 4 + 8 + 1 = 17 bytes.
void Bus::save_report(StateWriter& w) const {
  w.u64(unknown_.size());
  for (const auto& [addr, u] : unknown_) {
    w.u32(u.addr);
    w.u32(u.first_pc);
    w.u64(u.count);
    w.boolean(u.write);
  }
  w.u64(misuses_.size());
  for (const auto& [what, m] : misuses_) {
    w.str(what);
    w.u32(m.first_pc);
    w.u64(m.count);
  }
}

bool Bus::load_report(StateReader& r) {
  // Each entry takes at least 17 bytes: a count beyond what is left is damage.
  uint64_t n = r.u64();
  // Dividing what remains, rather than multiplying n, keeps a huge damaged count from overflowing
  // past the check.
  if (!r.expect(n <= r.remaining() / 17, "an access report of impossible length")) return false;
  std::map<uint32_t, UnknownAccess> unknown;
  for (uint64_t i = 0; i < n && !r.failed(); ++i) {
    UnknownAccess u{};
    u.addr = r.u32();
    u.first_pc = r.u32();
    u.count = r.u64();
    u.write = r.boolean();
    unknown[u.addr] = u;
  }
  uint64_t m = r.u64();
  if (!r.expect(m <= r.remaining() / 20, "a misuse report of impossible length")) return false;
  std::map<std::string, Misuse> misuses;
  for (uint64_t i = 0; i < m && !r.failed(); ++i) {
    std::string what = r.str(256);
    Misuse mu{};
    mu.first_pc = r.u32();
    mu.count = r.u64();
    misuses[what] = mu;
  }
  // Both maps are built aside and moved in only after everything has been read, so a failed load
  // leaves the bus's current report untouched.
  if (r.failed()) return false;
  unknown_ = std::move(unknown);
  misuses_ = std::move(misuses);
  return true;
}

bool Bus::peek(uint32_t addr, unsigned width, uint32_t& value) const {
  // The cast only serves to call the non-const region_for(); nothing is written through the
  // pointer.
  auto* self = const_cast<Bus*>(this);
  uint32_t mask, base;
  uint32_t* region = self->region_for(addr, mask, base);
  if (!region) return false;
  uint32_t off = addr - base;
  // Rejects an access running off the end of its memory: a halfword at SDRAM offset 0x7FFFFF would
  // end at 0x800001, beyond 0x800000.
  if (off + width > mask + 1) return false;
  const WordMemory& m = base == kRomBase ? rom_ : base == kSdramBase ? sdram_ : sram_;
  value = mem_read(m, off, width);
  return true;
}

bool Bus::poke(uint32_t addr, uint32_t value, unsigned width) {
  uint32_t mask, base;
  uint32_t* region = region_for(addr, mask, base);
  if (!region) return false;
  uint32_t off = addr - base;
  if (off + width > mask + 1) return false;
  WordMemory& m = base == kRomBase ? rom_ : base == kSdramBase ? sdram_ : sram_;
  mem_write(m, off, value, width);
  if (addr - track_lo_ < track_len_) track_dirty_ = true;
  mark_dirty(addr, width);
  code_written(base == kRomBase ? 0 : base == kSdramBase ? kSdramPage0 : kSramPage0, off, width);
  return true;
}

void Bus::mark_dirty(uint32_t addr, size_t n) {
  uint32_t page0 = addr >= kSramBase    ? kSramPage0 + ((addr - kSramBase) >> kPageShift)
                   : addr >= kSdramBase ? kSdramPage0 + ((addr - kSdramBase) >> kPageShift)
                                        : addr >> kPageShift;
  uint32_t offset_in_page = addr & (kPageSize - 1);
  // Rounds up to whole pages touched. Four bytes at page offset 1022 give (1022 + 4 + 1023) >> 10
  // = 2 pages.
  size_t pages = (offset_in_page + n + kPageSize - 1) >> kPageShift;
  for (size_t i = 0; i < pages && page0 + i < kPages; ++i) dirty_[page0 + i] = 1;
}

bool Bus::poke_block(uint32_t addr, const uint8_t* data, size_t n) {
  // An empty write succeeds even where there is no memory.
  if (n == 0) return true;
  uint32_t mask, base;
  uint32_t* region = region_for(addr, mask, base);
  if (!region) return false;
  const uint32_t off = addr - base;
  // Compared in 64 bits against the room left, so a very large n cannot wrap around.
  if (n > uint64_t{mask} + 1 - off) return false;
  WordMemory& m = base == kRomBase ? rom_ : base == kSdramBase ? sdram_ : sram_;
  auto* bytes = reinterpret_cast<uint8_t*>(m.data()) + off;  // byte order as mem_write's
  if (data)
    std::memcpy(bytes, data, n);
  else
    std::memset(bytes, 0, n);
  // The ranges overlap if either start lies inside the other range. Writing 0x2000 bytes at
  // 0x0C000800 with tracking from 0x0C001000 is caught by the second test, as 0x800 < 0x2000. The
  // length test keeps an empty tracked range from matching there.
  if (track_len_ && (addr - track_lo_ < track_len_ || track_lo_ - addr < n)) track_dirty_ = true;
  mark_dirty(addr, n);
  code_written(base == kRomBase ? 0 : base == kSdramBase ? kSdramPage0 : kSramPage0, off, n);
  return true;
}

// Splits the written range at page boundaries and reports the part in each flagged page. Four
// bytes at offset 0x3FE become offset 0x3FE, length 2 in the first page and offset 0, length 2 in
// the next. n must be at least 1, since the last page comes from off + n - 1.
void Bus::code_written(uint32_t page0, uint64_t off, uint64_t n) {
  if (!code_listener_) return;
  for (uint64_t p = off >> kPageShift; p <= (off + n - 1) >> kPageShift; ++p) {
    if (!code_[page0 + p]) continue;
    const uint64_t lo = std::max(off, p << kPageShift), hi = std::min(off + n, (p + 1) << kPageShift);
    code_listener_(page0 + static_cast<uint32_t>(p), static_cast<uint32_t>(lo - (p << kPageShift)),
                   static_cast<uint32_t>(hi - lo));
  }
}

}  // namespace ev40
