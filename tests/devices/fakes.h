// Helpers for device tests: a recording interrupt sink, a fixed clock, and
// register access by name through a model's own table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40::devtest {

// Records every request per source: edge requests counted, level requests
// as the current level.
class FakeIrq : public IrqSink {
 public:
  void raise(unsigned source) override {
    if (source < raises.size()) ++raises[source];
    log.push_back({source, true, true});
  }
  void set_level(unsigned source, bool high) override {
    if (source < levels.size()) levels[source] = high;
    log.push_back({source, false, high});
  }
  void clear() {
    raises.fill(0);
    log.clear();
  }
  struct Event {
    unsigned source;
    bool edge;
    bool high;
  };
  std::array<unsigned, 32> raises{};
  std::array<bool, 32> levels{};
  std::vector<Event> log;
};

// Edge requests with the time they came at.
struct IrqLog : IrqSink {
  Scheduler* sched = nullptr;
  std::vector<std::pair<unsigned, Picos>> raised;
  void raise(unsigned source) override { raised.emplace_back(source, sched->now()); }
  void set_level(unsigned, bool) override {}
  std::vector<Picos> times(unsigned source) const {
    std::vector<Picos> t;
    for (auto& [s, when] : raised)
      if (s == source) t.push_back(when);
    return t;
  }
};

class FakeClock : public ClockTree {
 public:
  explicit FakeClock(uint64_t hz = 64'000'000) : hz(hz) {}
  uint64_t mclk_hz() const override { return hz; }
  bool clock_enabled(unsigned) const override { return true; }
  uint64_t hz;
};

inline const RegDef& reg(Device& dev, std::string_view name) {
  for (const RegDef& r : dev.registers())
    if (name == r.name) return r;
  ADD_FAILURE() << dev.name() << " has no register " << name;
  static const RegDef none(0, "?", 0);
  return none;
}

// Whole-register accesses (width 4 at the register's offset), as the
// firmware makes them.
inline uint32_t rd(Device& dev, std::string_view name) {
  const RegDef& r = reg(dev, name);
  return dev.read(r, r.offset, 4);
}
inline void wr(Device& dev, std::string_view name, uint32_t value) {
  const RegDef& r = reg(dev, name);
  dev.write(r, r.offset, value, 4);
}

}  // namespace ev40::devtest
