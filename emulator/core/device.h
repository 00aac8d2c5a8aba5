// What every memory-mapped model offers the bus.
//
// A model declares its registers as one table of RegDef rows: name, offset
// from its base, reset value, width, which bits a write stores, which bits
// the model owns (read-only), which bits a written 1 clears, and whether a
// read has side effects. The table drives everything common to all models:
//   - the bus resolves an address to the model and the row (an address in
//     the window that no row declares is an unimplemented register: the bus
//     logs it once with the PC, reads 0 and ignores writes, or stops the run
//     in strict mode, and the model never sees it);
//   - read(): lanes of the register's current value (value()); then, for a
//     row with read side effects, the model's after_read();
//   - write(): the stored bits become the written ones (write mask), the
//     model's bits stay, written 1s clear the write-1-to-clear bits; then
//     the model's on_write() acts on the change;
//   - reset(): every row back to its reset value, then the model's
//     on_reset() for its internal state;
//   - peek(): the value a read would return, without its side effects (the
//     debugger and snapshots use it).
// A model keys its behaviour on the row's id, one of the model's
// enumerators (unique in the table, checked when the model is compiled); a
// row the model has no behaviour for needs no id. Bits of each register are named beside the table as
// <REG>_<FIELD> fields, after the chip manual's mnemonics.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"

namespace ev40 {

class StateReader;
class StateWriter;
class ClockTree;

enum class Access : uint8_t { RW, RO, WO };

// A bit field of a register: `bits` bits from bit `lo`.
struct Field {
  uint8_t lo;
  uint8_t bits = 1;
  constexpr uint32_t mask() const { return (bits >= 32 ? ~0u : ((1u << bits) - 1u)) << lo; }
  constexpr uint32_t get(uint32_t reg) const { return (reg & mask()) >> lo; }
  constexpr bool in(uint32_t reg) const { return (reg & mask()) != 0; }
  constexpr uint32_t put(uint32_t reg, uint32_t v) const { return (reg & ~mask()) | ((v << lo) & mask()); }
  constexpr uint32_t of(uint32_t v) const { return (v << lo) & mask(); }
};

struct RegDef {
  static constexpr uint16_t kNoId = 0xFFFF;
  uint16_t id = kNoId;  // the model's enumerator for this row, if it has one
  const char* name = "";
  uint32_t offset = 0;  // from the model's base
  uint32_t reset = 0;   // value after power-on or reset
  Access access = Access::RW;
  uint8_t width = 4;          // bytes the register occupies (1: a byte register)
  uint32_t write_mask = ~0u;  // bits a write stores
  uint32_t ro_bits = 0;       // bits the model owns: a write leaves them as they are
  uint32_t w1c_bits = 0;      // bits a written 1 clears
  bool read_effects = false;  // reading changes the model's state
  uint8_t unit = 0;           // instance a repeated register belongs to (timer, port, field)
  // Writes act on the written value alone (clear and command registers):
  // narrow stores are not merged with the current value.
  bool write_only_action = false;
  // Only lane 0 (bits 7..0) carries the value: stores to other lanes are
  // ignored, other lanes read 0.
  bool lane0_only = false;
  // Reads show something else than the stored latch (port data reads the
  // pins): narrow stores merge with the latch.
  bool merge_stored = false;
  // Keeps its value across a reset (backed by the battery).
  bool kept_on_reset = false;

  constexpr RegDef() = default;
  constexpr RegDef(unsigned id_, const char* name_, uint32_t offset_)
      : id(static_cast<uint16_t>(id_)), name(name_), offset(offset_) {}
  constexpr RegDef(const char* name_, uint32_t offset_) : name(name_), offset(offset_) {}

  // Builders, so a row reads as a sentence.
  constexpr RegDef resets_to(uint32_t v) const {
    auto r = *this;
    r.reset = v;
    return r;
  }
  constexpr RegDef mask(uint32_t m) const {
    auto r = *this;
    r.write_mask = m;
    return r;
  }
  constexpr RegDef ro(uint32_t bits = ~0u) const {
    auto r = *this;
    r.ro_bits = bits;
    r.write_mask = 0;
    r.access = Access::RO;
    return r;
  }
  // Some bits stored, some owned by the model.
  constexpr RegDef owned(uint32_t bits) const {
    auto r = *this;
    r.ro_bits = bits;
    return r;
  }
  constexpr RegDef w1c(uint32_t bits) const {
    auto r = *this;
    r.w1c_bits = bits;
    r.write_mask = 0;
    r.write_only_action = true;
    return r;
  }
  constexpr RegDef wo() const {
    auto r = *this;
    r.access = Access::WO;
    r.write_only_action = true;
    return r;
  }
  constexpr RegDef byte() const {
    auto r = *this;
    r.width = 1;
    r.lane0_only = true;
    return r;
  }
  constexpr RegDef low_byte() const {
    auto r = *this;
    r.lane0_only = true;
    return r;
  }
  constexpr RegDef side_effects() const {
    auto r = *this;
    r.read_effects = true;
    return r;
  }
  constexpr RegDef latch() const {
    auto r = *this;
    r.merge_stored = true;
    return r;
  }
  constexpr RegDef kept() const {
    auto r = *this;
    r.kept_on_reset = true;
    return r;
  }
  constexpr RegDef of_unit(unsigned u) const {
    auto r = *this;
    r.unit = static_cast<uint8_t>(u);
    return r;
  }

  // Bits a read can show.
  constexpr uint32_t implemented() const { return write_mask | ro_bits | w1c_bits; }
};

// Whether no two rows of a table share an id (models check their table
// with it).
template <size_t N>
constexpr bool ids_unique(const RegDef (&table)[N]) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (table[i].id != RegDef::kNoId && table[i].id == table[j].id) return false;
  return true;
}

// A bit field the model names, in a register of its table: `reg` names the
// register, or a family of them (`BANKCON` stands for BANKCON0 to BANKCON7:
// the name followed by digits only). For descriptions of the models
// (ev40sim --svd); a model lists its fields in one table beside kRegs.
struct FieldDef {
  const char* reg;
  const char* name;
  Field field;
};

// Whether field row `family` applies to the register named `reg`.
constexpr bool field_applies(std::string_view family, std::string_view reg) {
  if (!reg.starts_with(family)) return false;
  for (char c : reg.substr(family.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks a model's field table against its register table: every row
// names a register (or a family) of the table and fits its width, and no
// two fields of one register share a bit.
constexpr bool fields_valid(std::span<const RegDef> regs, std::span<const FieldDef> fields) {
  for (const FieldDef& f : fields) {
    if (f.field.bits == 0) return false;
    bool found = false;
    for (const RegDef& r : regs) {
      if (!field_applies(f.reg, r.name)) continue;
      found = true;
      if (f.field.lo + f.field.bits > 8 * r.width) return false;
    }
    if (!found) return false;
  }
  for (const RegDef& r : regs) {
    uint32_t taken = 0;
    for (const FieldDef& f : fields) {
      if (!field_applies(f.reg, r.name)) continue;
      if (taken & f.field.mask()) return false;
      taken |= f.field.mask();
    }
  }
  return true;
}

class Device {
 public:
  Device(std::string name, uint32_t base, uint32_t size, std::span<const RegDef> regs);
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  std::span<const RegDef> registers() const { return regs_; }
  // The bit fields the model names (FieldDef), for descriptions; none by
  // default.
  virtual std::span<const FieldDef> fields() const { return {}; }
  // The row named `name`, or nullptr.
  const RegDef* find(std::string_view name) const;

  // CPU accesses. `reg` is a row of registers(); `offset` is the byte offset
  // of the access from the model's base (reg.offset plus the byte lane for
  // narrow accesses); `width` is 1, 2 or 4. A byte register holds its value
  // in lane 0: the other lanes read 0 and ignore stores. A write to a
  // read-only register and a read of a write-only one do nothing (the
  // write-only one reads 0).
  virtual uint32_t read(const RegDef& reg, uint32_t offset, unsigned width);
  virtual void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width);

  // The whole register as a read would return it now, without the read's
  // side effects (a receive buffer is not popped, an error status not
  // cleared). Write-only registers peek as the last value stored.
  uint32_t peek(const RegDef& reg) const { return value(reg); }

  // Back to the power-on state of every register (but those kept across a
  // reset) and of all internal state; pending events of the model are
  // cancelled.
  void reset();

  // Snapshots: the registers as stored, then the model's own state
  // (save_state/load_state: FIFOs, counters, pending events). load() takes
  // what save() wrote for a model with the same table, after the clock was
  // loaded; false when the data is unusable (the reader says why).
  void save(StateWriter& w) const;
  bool load(StateReader& r);

  // Idle skipping: the earliest time at which a read of `reg` may return
  // something else than it returns now, assuming no write and no input.
  // By default a register changes only when written, unless its read has
  // side effects.
  virtual uint64_t stable_until(const RegDef& reg) const { return reg.read_effects ? 0 : kNever; }

  // Clock gate: the block runs on the peripheral clock CLKCON bit
  // `clkcon_bit` gives it. Every CPU access while that clock is off is
  // reported to the clock tree as "<label> used while its clock is off
  // (CLKCON)" (the access itself goes through: what a gated block answers
  // is not documented); what the block stops doing is the model's own
  // business (gates_changed() runs after every change of a gate).
  void gate_by(const ClockTree& clocks, unsigned clkcon_bit, const char* label);
  bool clock_on() const;
  // A clock gate changed (the clock tree calls the models gated by it).
  virtual void gates_changed() {}

  // Where the model reports a use of the chip that does not work as the
  // firmware set it up (the board forwards it to the access report, and
  // strict mode stops). Unset: nowhere.
  void report_misuse_to(std::function<void(const std::string&)> fn) { misuse_ = std::move(fn); }

 protected:
  void misuse(const std::string& what) const {
    if (misuse_) misuse_(what);
  }
  // The stored bits of a row (what writes left there, masked), by the row
  // or by its id.
  uint32_t stored(const RegDef& reg) const { return values_[position(reg)]; }
  uint32_t& stored(const RegDef& reg) { return values_[position(reg)]; }
  uint32_t stored(unsigned id) const { return values_[by_id_[id]]; }
  uint32_t& stored(unsigned id) { return values_[by_id_[id]]; }
  const RegDef& row(unsigned id) const { return regs_[by_id_[id]]; }

  // The register's current value; models override it for registers they
  // compute (counters, status, pins). Must have no side effects.
  virtual uint32_t value(const RegDef& reg) const { return stored(reg); }
  // After a read of a row with read side effects.
  virtual void after_read(const RegDef& /*reg*/) {}
  // After a write has been stored. `written` is the whole-register value the
  // access wrote (narrow stores merged with the current value, unless the
  // row acts on the written value alone), before masking; `old` the stored
  // bits before.
  virtual void on_write(const RegDef& /*reg*/, uint32_t /*old*/, uint32_t /*written*/) {}
  // After the registers are back at their reset values: the rest of the
  // model's state.
  virtual void on_reset() {}
  // The model's state beyond its registers, for snapshots. load_state() runs
  // after the registers are loaded; it recreates the model's pending events
  // in their places (Scheduler::load_event) and checks what it reads.
  virtual void save_state(StateWriter& /*w*/) const {}
  virtual void load_state(StateReader& /*r*/) {}

 private:
  std::string name_;
  uint32_t base_;
  uint32_t size_;
  size_t position(const RegDef& reg) const { return static_cast<size_t>(&reg - regs_.data()); }

  std::span<const RegDef> regs_;
  std::vector<uint32_t> values_;  // per row, in table order
  std::vector<uint16_t> by_id_;   // id -> row
  const ClockTree* gate_clocks_ = nullptr;
  unsigned gate_bit_ = 0;
  std::string gate_report_;
  std::function<void(const std::string&)> misuse_;
  void check_gate() const {
    if (gate_clocks_ && !clock_on()) misuse(gate_report_);
  }
};

// Interrupt request lines into the interrupt controller, one per source bit
// (0 = ADC ... 25 = EINT0, as INTPND numbers them).
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  // Edge request: sets the source's pending bit.
  virtual void raise(unsigned source) = 0;
  // Level request (external interrupts in level mode, EINT4567 while any
  // EXTINTPND bit is set): pending follows the level while it is high.
  virtual void set_level(unsigned source, bool high) = 0;
};

// Interrupt source numbers (bit numbers in INTPND/INTMSK).
namespace irq {
inline constexpr unsigned kAdc = 0, kRtc = 1, kUtxd1 = 2, kUtxd0 = 3, kSio = 4, kIic = 5, kUrxd1 = 6, kUrxd0 = 7,
                          kTimer5 = 8, kTimer4 = 9, kTimer3 = 10, kTimer2 = 11, kTimer1 = 12, kTimer0 = 13,
                          kUerr01 = 14, kWdt = 15, kBdma1 = 16, kBdma0 = 17, kZdma1 = 18, kZdma0 = 19, kTick = 20,
                          kEint4567 = 21, kEint3 = 22, kEint2 = 23, kEint1 = 24, kEint0 = 25;
inline constexpr unsigned kSources = 26;
// The sources' names, by bit number.
inline constexpr const char* kNames[kSources] = {"ADC",      "RTC",    "UTXD1",  "UTXD0",  "SIO",    "IIC",    "URXD1",
                                                 "URXD0",    "TIMER5", "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0",
                                                 "UERR01",   "WDT",    "BDMA1",  "BDMA0",  "ZDMA1",  "ZDMA0",  "TICK",
                                                 "EINT4567", "EINT3",  "EINT2",  "EINT1",  "EINT0"};
}  // namespace irq

// The system clock as the clock-and-power model sets it.
class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual uint64_t mclk_hz() const = 0;  // 64 MHz once the PLL is set
  // Whether the peripheral clock of a block is on (CLKCON bits).
  virtual bool clock_enabled(unsigned clkcon_bit) const = 0;
  // False in STOP mode, where MCLK itself stops (blocks without a gate of
  // their own, such as the watchdog, stand still).
  virtual bool mclk_running() const { return true; }
  // `d->gates_changed()` is to run after every change of a clock gate (a
  // model asks for it when it is gated by this clock tree; the models
  // outlive nothing of the tree's).
  virtual void notify_gates(Device* d) const { (void)d; }
};

}  // namespace ev40
