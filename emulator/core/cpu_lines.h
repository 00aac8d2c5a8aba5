// The interrupt controller's outputs towards the core.
#pragma once

#include <cstdint>
#include <functional>

namespace ev40 {

class CpuInterruptLines {
 public:
  virtual ~CpuInterruptLines() = default;
  virtual bool irq_asserted() const = 0;
  virtual bool fiq_asserted() const = 0;
  // Called once as the core enters the IRQ exception. In vectored mode the
  // controller answers the fetch at 0x18 with a branch to the slot of the
  // highest-priority pending source: return that slot's address (0x20 + 4k)
  // and mark the source in service. Return 0 in non-vectored mode: the
  // word at 0x18 runs as it stands.
  virtual uint32_t take_irq_vector() = 0;
  // The glue registers here to hear of every change of the two lines (a
  // write to INTMSK, a new request, an I_ISPC clear).
  virtual void on_lines_changed(std::function<void()> fn) = 0;
};

}  // namespace ev40
