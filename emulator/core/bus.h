// The system bus: memories, the memory-mapped models, wait states, and the
// record of device accesses that tests and the access report read.
//
// Memory map (board):
//   0x00000000  ROM, 2 MB, bank 0 (read-only to the CPU)
//   0x01C00000  SoC special registers (to 0x01FFFFFF)
//   0x02000000  bank 1 (7-segment register at 0x02140000)
//   0x06000000  bank 3 (keypad)
//   0x0C000000  SDRAM, 8 MB, bank 6
//   0x10000000  on-chip SRAM, 8 KB
// Anything else is "nothing": reads 0, writes are dropped, the first access
// to each address is logged with the PC (an error in strict mode).
//
// Wait states: every access costs the cycles of the bank it falls in, as the
// memory-controller model programs them (set_bank_timing); see
// devices/memctrl.h for how BANKCONn turns into cycles.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"
#include "core/zero_pages.h"

namespace ev40 {

class CodePatches;
class StateReader;
class StateWriter;

inline constexpr uint32_t kRomBase = 0x00000000, kRomSize = 2u << 20;
inline constexpr uint32_t kSdramBase = 0x0C000000, kSdramSize = 8u << 20;
inline constexpr uint32_t kSramBase = 0x10000000, kSramSize = 8u << 10;

struct BusAccess {
  Picos time;
  uint32_t addr;
  uint32_t value;
  uint32_t pc;
  uint8_t width;
  bool write;
  const char* reg;  // register name, or nullptr for an unimplemented address
};

struct UnknownAccess {
  uint32_t addr;
  uint32_t first_pc;
  uint64_t count;
  bool write;
};

// Cycles of one access on a bank: `first` for a non-sequential transfer of
// the bank's width, `next` for each further transfer of a wider access.
struct BankTiming {
  uint8_t width_bytes = 2;  // 1, 2 or 4
  uint16_t first = 8;
  uint16_t next = 8;
};

// What the idle detector of the core needs to know about the accesses of
// one loop iteration: whether anything was written that changes state, and
// until when the device registers read keep their values.
struct IdleWatch {
  bool armed = false;
  bool dirty = false;
  Picos stable_until = kNever;
};

class Bus {
 public:
  explicit Bus(Scheduler& sched);

  void map(Device& dev);

  // CPU-side accesses: go to memory or a model, record device accesses,
  // add the access's cycles to *cycles when it is not null.
  uint32_t read(uint32_t addr, unsigned width, int* cycles = nullptr);
  void write(uint32_t addr, uint32_t value, unsigned width, int* cycles = nullptr);
  // The same, with the common case (SDRAM, no cache, no watchpoint) inline
  // for the core's callbacks. `addr` is aligned to `width`.
  uint32_t load(uint32_t addr, unsigned width, int* cycles) {
    uint32_t off = addr - kSdramBase;
    if (off < kSdramSize && fast_sdram_) [[likely]] {
      if (cycles) *cycles += sdram_cost_[width >> 1];
      const auto* bytes = reinterpret_cast<const uint8_t*>(sdram_.data()) + off;
      if (width == 4) return sdram_[off >> 2];
      if (width == 2) return static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
      return bytes[0];
    }
    return read(addr, width, cycles);
  }
  void store(uint32_t addr, uint32_t value, unsigned width, int* cycles) {
    uint32_t off = addr - kSdramBase;
    if (off < kSdramSize && fast_sdram_) [[likely]] {
      if (cycles) *cycles += sdram_cost_[width >> 1];
      if (idle_ && idle_->armed && !idle_->dirty) note_memory_write(sdram_, off, value, width);
      auto* bytes = reinterpret_cast<uint8_t*>(sdram_.data()) + off;
      if (width == 4) {
        sdram_[off >> 2] = value;
      } else if (width == 2) {
        bytes[0] = static_cast<uint8_t>(value);
        bytes[1] = static_cast<uint8_t>(value >> 8);
      } else {
        bytes[0] = static_cast<uint8_t>(value);
      }
      if (addr - track_lo_ < track_len_) track_dirty_ = true;
      dirty_[kSdramPage0 + (off >> kPageShift)] = 1;
      if (code_[kSdramPage0 + (off >> kPageShift)]) [[unlikely]]
        code_written(kSdramPage0, off, width);
      return;
    }
    write(addr, value, width, cycles);
  }

  // Pages of memory written since their flags were last cleared, by the
  // CPU or through poke(): what the run history copies for its snapshots
  // (board/history.h). Pages are numbered over ROM, SDRAM and SRAM in that
  // order; page_data() is the host memory of one. Pages flagged in
  // code_pages() hold translated code (core/jit): a write into one, by the
  // CPU or through poke(), calls the code listener with the page's number,
  // the offset in it and the length, once the write is done.
  static constexpr unsigned kPageShift = 10;
  static constexpr uint32_t kPageSize = 1u << kPageShift;
  static constexpr uint32_t kSdramPage0 = kRomSize >> kPageShift;
  static constexpr uint32_t kSramPage0 = kSdramPage0 + (kSdramSize >> kPageShift);
  static constexpr uint32_t kPages = kSramPage0 + (kSramSize >> kPageShift);
  std::vector<uint8_t>& dirty_pages() { return dirty_; }
  void mark_all_dirty() { std::fill(dirty_.begin(), dirty_.end(), uint8_t{1}); }
  uint8_t* page_data(uint32_t page) {
    if (page < kSdramPage0) return reinterpret_cast<uint8_t*>(rom_.data()) + (page << kPageShift);
    if (page < kSramPage0) return reinterpret_cast<uint8_t*>(sdram_.data()) + ((page - kSdramPage0) << kPageShift);
    return reinterpret_cast<uint8_t*>(sram_.data()) + ((page - kSramPage0) << kPageShift);
  }
  std::vector<uint8_t>& code_pages() { return code_; }
  // For translated code (core/jit), which makes plain SDRAM accesses itself
  // as load() and store() do while *fast holds: where everything they read
  // and write lives (fixed for the bus's lifetime). A store into a page
  // with translated code, or while the idle watch is armed and clean, goes
  // through store().
  struct JitAccess {
    const bool* fast;
    const uint32_t* fast_size;  // the SDRAM's size while `fast`, else 0
    const int* costs;           // byte, halfword, word
    uint8_t* sdram;
    uint8_t* dirty;       // SDRAM's pages' dirty flags
    const uint8_t* code;  // SDRAM's pages' code flags
    IdleWatch* const* idle;
    const uint32_t* track_lo;
    const uint32_t* track_len;
    bool* track_dirty;
  };
  JitAccess jit_access() {
    return {&fast_sdram_,         &fast_sdram_size_,   sdram_cost_, reinterpret_cast<uint8_t*>(sdram_.data()),
            &dirty_[kSdramPage0], &code_[kSdramPage0], &idle_,      &track_lo_,
            &track_len_,          &track_dirty_};
  }
  void set_code_listener(std::function<void(uint32_t page, uint32_t off, uint32_t len)> fn) {
    code_listener_ = std::move(fn);
  }

  // Debugger and loader access: memory only, no device side effects, ROM
  // writable. Returns false where there is no memory.
  bool peek(uint32_t addr, unsigned width, uint32_t& value) const;
  bool poke(uint32_t addr, uint32_t value, unsigned width);
  // Writes n bytes from addr on in one go (zeros when `data` is null), as n
  // byte pokes would; false, with nothing written, when the range leaves the
  // memory addr lies in.
  bool poke_block(uint32_t addr, const uint8_t* data, size_t n);

  // Host pointer to memory backing `addr` (ROM, SDRAM, SRAM), with the
  // region's size mask, for the core's instruction fetches. nullptr if none.
  uint32_t* region_for(uint32_t addr, uint32_t& mask, uint32_t& region_base);
  WordMemory& rom() { return rom_; }
  WordMemory& sdram() { return sdram_; }
  WordMemory& sram() { return sram_; }

  // Instruction fetch cost of the bank holding `addr`: the wait cycles of a
  // non-sequential and of a sequential fetch `width` bytes wide (4 ARM, 2
  // Thumb), each as many transfers as the bank's bus needs.
  void fetch_cost(uint32_t addr, unsigned width, uint32_t& nonseq, uint32_t& seq) const;
  void set_bank_timing(unsigned bank, BankTiming t);
  // True when the cache (SYSCFG) serves `addr`: accesses cost one cycle.
  void set_cache(std::function<bool(uint32_t addr)> cached) {
    cached_ = std::move(cached);
    timing_changed();
  }
  // Changes whenever access costs may have changed.
  uint32_t timing_generation() const { return timing_generation_; }
  // Where it is kept, for translated code to compare it.
  const uint32_t* timing_generation_address() const { return &timing_generation_; }

  // The PC of the instruction doing the access (set by the core glue).
  void set_pc_source(std::function<uint32_t()> pc) { pc_ = std::move(pc); }

  // Device-access recording for tests (not memory accesses).
  void set_tracer(std::function<void(const BusAccess&)> fn) { tracer_ = std::move(fn); }
  // Accesses to unimplemented registers or to nothing.
  const std::map<uint32_t, UnknownAccess>& unknown_accesses() const { return unknown_; }
  // A use of the chip that does not work on the board as the firmware set
  // it up ("UART0 used while its pins are ports"): recorded once per kind
  // with the PC and counted, logged, and in strict mode it stops the run
  // like an unknown access (the record then has address 0).
  struct Misuse {
    uint32_t first_pc;
    uint64_t count;
  };
  void note_misuse(const std::string& what);
  const std::map<std::string, Misuse>& misuses() const { return misuses_; }
  // Snapshots: the unknown accesses and misuses seen so far, so a restored
  // run reports what the whole run did (and a re-executed stretch of the
  // history counts nothing twice). load_report() returns false when the
  // data is unusable.
  void save_report(StateWriter& w) const;
  bool load_report(StateReader& r);
  // Strict mode: the first unknown access calls this (the board stops the run).
  void set_strict(std::function<void(const UnknownAccess&)> fn) { strict_ = std::move(fn); }
  // Where the board's one-line diagnostics go: the first unknown access per
  // address, an instruction fetch from nothing, a failed EEPROM write
  // (default: stderr; nullptr: nowhere).
  void set_logger(std::function<void(const std::string&)> fn) { logger_ = std::move(fn); }
  void log(const std::string& line) const {
    if (logger_) logger_(line);
  }

  // Debugger watchpoints: while set, `fn` hears of every CPU access (memory
  // or register) that overlaps [lo, hi], before it takes effect. Only one
  // flag is tested on the fast path when no watch is set.
  void set_watch(std::function<void(uint32_t addr, unsigned width, bool write)> fn, uint32_t lo = 0,
                 uint32_t hi = 0xFFFFFFFFu) {
    watch_ = std::move(fn);
    watch_lo_ = lo;
    watch_hi_ = hi;
    watching_ = static_cast<bool>(watch_);
    timing_changed();
  }

  // The mapped models, by address.
  std::vector<const Device*> devices() const {
    std::vector<const Device*> out;
    for (const Window& w : windows_) out.push_back(w.dev);
    return out;
  }
  // Finds the model and register for an address (for the debugger and tests).
  Device* device_at(uint32_t addr) const;
  const RegDef* reg_at(Device& dev, uint32_t offset) const;

  Scheduler& scheduler() { return sched_; }

  void set_idle_watch(IdleWatch* w) { idle_ = w; }
  // No watchpoint and no patched breakpoint: memory is only memory.
  bool plain_memory() const { return !watching_ && !patches_; }

  // Breakpoints patched into memory while the core runs (see
  // core/code_patches.h): the CPU's data accesses go through them first.
  // nullptr: no patches.
  void set_code_patches(CodePatches* patches);

  // One range of memory whose writes are noted (the LCD's framebuffer, so
  // the controller copies a frame only when something in it changed). Any
  // write into [lo, hi) by the CPU or through poke() sets the flag.
  void track_writes(uint32_t lo, uint32_t hi) {
    track_lo_ = lo;
    track_len_ = hi > lo ? hi - lo : 0;
    track_dirty_ = true;
  }
  bool take_tracked_writes() {
    bool d = track_dirty_;
    track_dirty_ = false;
    return d;
  }

 private:
  struct Window {
    uint32_t base, end;  // [base, end)
    Device* dev;
    std::vector<const RegDef*> by_offset;  // per byte offset, the register covering it
  };
  // What a byte of a window holds: the model, the register covering it
  // (nullptr: none) and the window's base. One per register of a window,
  // and one for its bytes without a register.
  struct Slot {
    Device* dev;
    const RegDef* reg;
    uint32_t base;
  };
  // The slot an address falls in, without a search: the top 12 address
  // bits pick a megabyte (mb_), the next 12 a 256-byte block of it
  // (chunks_), the low 8 the slot of that byte (blocks_), each entry one
  // more than the index it names, 0 for nothing there. Where windows
  // overlap, the one with the lowest base has the byte. Rebuilt by map().
  const Slot* slot_at(uint32_t addr) const {
    uint16_t chunk = mb_[addr >> 20];
    if (!chunk) return nullptr;
    uint16_t block = chunks_[chunk - 1][(addr >> 8) & 0xFFFu];
    if (!block) return nullptr;
    uint16_t s = blocks_[block - 1][addr & 0xFFu];
    return s ? &slots_[s - 1] : nullptr;
  }
  void index_windows();
  uint32_t device_read(uint32_t addr, unsigned width, int* cycles);
  void device_write(uint32_t addr, uint32_t value, unsigned width, int* cycles);
  void unknown(uint32_t addr, bool write, uint32_t value, unsigned width);
  unsigned bank_of(uint32_t addr) const;
  int access_cycles(uint32_t addr, unsigned width) const {
    if (addr >= kSramBase) return 1;                          // on-chip SRAM
    if (addr >= 0x01C00000u && addr < 0x02000000u) return 2;  // SoC registers
    if (cached_ && cached_(addr)) return 1;
    const unsigned bank = bank_of(addr);
    if (width < bank_cycles_[bank].size()) [[likely]]
      return bank_cycles_[bank][width];
    return wide_access_cycles(bank, width);
  }
  int wide_access_cycles(unsigned bank, unsigned width) const;
  void note_memory_write(const WordMemory& m, uint32_t off, uint32_t value, unsigned width);
  void timing_changed();
  // `n` bytes written at byte `off` of the memory whose first page is page0.
  void code_written(uint32_t page0, uint64_t off, uint64_t n);

  Scheduler& sched_;
  WordMemory rom_, sdram_, sram_;
  std::vector<Window> windows_;  // sorted by base
  std::array<uint16_t, 4096> mb_{};
  std::vector<std::array<uint16_t, 4096>> chunks_;
  std::vector<std::array<uint16_t, 256>> blocks_;
  std::vector<Slot> slots_;
  std::array<BankTiming, 8> banks_{};
  // Per bank, the cycles of an access 0 to 4 bytes wide (from banks_).
  std::array<std::array<uint16_t, 5>, 8> bank_cycles_{};
  void bank_timing_changed(unsigned bank);
  std::function<bool(uint32_t)> cached_;
  std::function<uint32_t()> pc_;
  std::function<void(const BusAccess&)> tracer_;
  std::function<void(const UnknownAccess&)> strict_;
  std::function<void(const std::string&)> logger_;
  std::map<uint32_t, UnknownAccess> unknown_;
  std::map<std::string, Misuse> misuses_;
  void watch_check(uint32_t addr, unsigned width, bool write) {
    if (addr <= watch_hi_ && addr + (width - 1) >= watch_lo_) watch_(addr, width, write);
  }
  bool watching_ = false;
  uint32_t watch_lo_ = 0, watch_hi_ = 0;
  std::function<void(uint32_t, unsigned, bool)> watch_;
  IdleWatch* idle_ = nullptr;
  uint32_t timing_generation_ = 0;
  CodePatches* patches_ = nullptr;
  uint32_t track_lo_ = 0, track_len_ = 0;
  bool fast_sdram_ = false;
  uint32_t fast_sdram_size_ = 0;   // kSdramSize while fast_sdram_, else 0 (one compare for translated code)
  int sdram_cost_[3] = {1, 1, 1};  // byte, halfword, word
  bool track_dirty_ = true;
  std::vector<uint8_t> dirty_ = std::vector<uint8_t>(kPages, uint8_t{1});
  void mark_dirty(uint32_t addr, size_t n);
  std::vector<uint8_t> code_ = std::vector<uint8_t>(kPages, uint8_t{0});
  std::function<void(uint32_t, uint32_t, uint32_t)> code_listener_;
};

}  // namespace ev40
