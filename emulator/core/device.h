// What every memory-mapped model offers the bus.
//
// A model declares its registers as one table (name, offset from its base,
// reset value, access). The bus resolves an address to the model and the
// register; an address inside the model's window that its table does not
// declare is an unimplemented register: the bus logs it once with the PC,
// reads 0 and ignores writes (or stops the run in strict mode), and the
// model never sees it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ev40 {

enum class Access : uint8_t { RW, RO, WO };

struct RegDef {
  const char* name;
  uint32_t offset;  // from the model's base
  uint32_t reset;   // value after power-on or reset
  Access access;
  uint8_t width = 4;  // bytes the register occupies (1 for byte registers)
};

class Device {
 public:
  Device(std::string name, uint32_t base, uint32_t size) : name_(std::move(name)), base_(base), size_(size) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  virtual std::span<const RegDef> registers() const = 0;

  // `reg` is a row of registers(); `offset` is the byte offset of the access
  // from the model's base (reg.offset plus the byte lane for narrow
  // accesses); `width` is 1, 2 or 4. A read of a write-only register or a
  // write to a read-only one still reaches the model, which decides.
  virtual uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) = 0;
  virtual void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) = 0;

  // Back to the power-on state of every register and of all internal state;
  // pending events of the model must be cancelled.
  virtual void reset() = 0;

  // Idle skipping: the earliest time at which a read of `reg` may return
  // something else than it returns now, assuming no write and no input.
  // kNever-like values are allowed; the default is "may change at once".
  virtual uint64_t stable_until(const RegDef& /*reg*/) const { return 0; }

 private:
  std::string name_;
  uint32_t base_;
  uint32_t size_;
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
}

// The system clock as the clock-and-power model sets it.
class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual uint64_t mclk_hz() const = 0;  // 64 MHz once the PLL is set
  // Whether the peripheral clock of a block is on (CLKCON bits).
  virtual bool clock_enabled(unsigned clkcon_bit) const = 0;
};

}  // namespace ev40
