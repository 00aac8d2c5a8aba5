// The settings record through the real EEPROM timing: what the bus carries,
// a save cut by a power failure at every one of its writes, and a missing
// device or a stuck bus at start-up and while saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/at24c04.h"
#include "devices/iic.h"
#include "firmware/iic_trace.h"
#include "scenarios/app_helpers.h"

namespace ev40::test {
namespace {

constexpr Picos kUs = kPsPerUs, kMs = kPsPerMs;
constexpr uint32_t kSetup = 0, kNormal = 1;
constexpr uint32_t SAVE_TICK = 60;  // ticks between two saves
// Return trap of the calls this file starts without waiting for them.
constexpr uint32_t kCutTrap = kSramBase + kSramSize - 32;

// EEPROM addresses in the order saveData writes them.
constexpr int kWriteOrder[22] = {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

class RecordFw : public AppTest {
 protected:
  IicController& iic() { return board().iic(); }
  std::vector<uint8_t> rom() { return {board().eeprom().data().begin(), board().eeprom().data().end()}; }
  void put_rom(const std::vector<uint8_t>& img) { std::copy(img.begin(), img.end(), board().eeprom().data().begin()); }

  Picos timed(const std::string& fn, uint32_t* r0 = nullptr) {
    Picos t0 = now();
    auto r = call(fn);
    EXPECT_TRUE(r.has_value()) << fn;
    if (r0 && r) *r0 = *r;
    return now() - t0;
  }

  // Runs in 50 us steps until no handler runs (the CPU is back in the
  // foreground's supervisor mode).
  void wait_foreground_fine(Picos limit = seconds(2)) {
    Picos end = now() + limit;
    while (now() < end && (board().cpu().cpsr() & 0x1F) != 0x13) run_for(50 * kUs);
    EXPECT_EQ(board().cpu().cpsr() & 0x1F, 0x13u);
  }

  // Power-up: main's start-up sequence up to and including speed_init.
  void start_up() { init_drivers(true); }
  // Lets the write cycle of the last byte written end.
  void settle() { run_for(kMs); }
  // The firmware started from reset runs on: half-second ticks are served.
  void expect_ticks_served() {
    boot_to_main();
    run_for(seconds(1));
    uint32_t t0 = get("tick_count");
    run_for(seconds(1.2));
    EXPECT_NE(get("tick_count"), t0) << "no tick served";
    EXPECT_EQ(uart_output().find("ERROR"), std::string::npos) << uart_output();
  }

  // Starts saveData and cuts the power at its write number `k` (1..22):
  // during that write's write cycle, or just after it. `whole_board`: the
  // board's power cycle (SDRAM lost, the firmware starts again from reset);
  // otherwise only the EEPROM and the IIC controller lose power, and the
  // firmware is left where it was for the next call.
  void save_cut_at(int k, bool during_cycle, bool whole_board) {
    board().bus().poke(kCutTrap, 0xE7F000F0u, 4);
    Cpu& cpu = board().cpu();
    const uint32_t sp = cpu.reg(13), pc = cpu.pc();
    cpu.set_trap(kCutTrap);
    cpu.set_reg(14, kCutTrap);
    cpu.set_pc(sym("saveData"));
    size_t seen = iic().trace().size();
    int stops = 0;
    bool returned = false;
    Picos end = now() + seconds(1);
    while (now() < end) {
      const auto& tr = iic().trace();
      for (; seen < tr.size(); ++seen) stops += tr[seen].kind == IicEvent::Stop;
      bool cycle = board().eeprom().write_cycle_active();
      if (stops == k && (during_cycle ? cycle : !cycle)) break;
      ASSERT_LE(stops, k);
      if (returned) {
        // The last write's cycle ends a few microseconds after saveData returns.
        ASSERT_EQ(stops, 22) << "saveData returned before write " << k;
        board().scheduler().run_until(now() + 20 * kUs);
        continue;
      }
      StopReason why = board().run_until(now() + 20 * kUs);
      ASSERT_NE(why, StopReason::Fault);
      returned = why == StopReason::Trap;
    }
    ASSERT_LT(now(), end);
    cpu.set_trap(0xFFFFFFFF);
    if (whole_board) {
      board().power_cycle();
    } else {
      board().eeprom().reset();
      board().iic().reset();
      cpu.set_reg(13, sp);
      cpu.set_pc(pc);
    }
  }

  // The EEPROM before the save, and after its first `written` writes.
  struct Cut {
    bool first;
    int k;
    bool during;
  };
  static std::string name(const Cut& c) {
    return std::string(c.first ? "first save" : "later save") + ", write " + std::to_string(c.k) +
           (c.during ? ", during its write cycle" : ", after it");
  }
  const Record old_r{650, 123'456'789, 98'765, 5, 0};
  const Record new_r{2000, 1'500'000, 3600, 10, 1};
  const Record defaults{2000, 0, 0, 15, 1};
  std::vector<uint8_t> before(const Cut& c) {
    if (!c.first) return record_image(old_r);
    std::vector<uint8_t> blank(512, 0xFF);
    blank[10] = 0x00;
    blank[11] = 0x5A;
    return blank;
  }
  std::vector<uint8_t> after(const Cut& c) {
    std::vector<uint8_t> want = before(c), img = record_image(new_r);
    int written = c.during ? c.k - 1 : c.k;
    for (int i = 0; i < written; ++i) want[kWriteOrder[i]] = img[kWriteOrder[i]];
    return want;
  }
  // What speed_init made of the EEPROM: no record (defaults, setup mode)
  // after a cut first save, else the record as it stands in the part.
  void expect_start(const Cut& c) {
    if (c.first && !(c.k == 22 && !c.during)) {
      EXPECT_EQ(get("state"), kSetup);
      EXPECT_EQ(record_vars(), defaults);
    } else {
      EXPECT_EQ(get("state"), kNormal);
      EXPECT_EQ(record_vars(), decode_record(after(c)));
    }
  }
};

// Each of the 22 writes is a complete byte write that the part acknowledges:
// the driver's 5 ms after each STOP covers the part's write cycle.
TEST_F(RecordFw, SaveIsTwentyTwoAcknowledgedByteWritesAndLoadsBack) {
  init_drivers(false);
  std::vector<uint8_t> before(512, 0xFF);
  before[10] = 0x5A;
  before[11] = 0xA5;
  put_rom(before);
  const Record r{2000, 1'500'000, 3600, 10, 1};
  set_record_vars(r);
  iic().clear_trace();
  Picos took = timed("saveData");

  auto txns = eeprom_txns(iic().trace());
  ASSERT_EQ(txns.size(), 22u);
  std::vector<uint8_t> want = record_image(r);
  want[10] = 0x5A;
  want[11] = 0xA5;
  for (int i = 0; i < 22; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(txns[i].read);
    EXPECT_EQ(txns[i].addr, kWriteOrder[i]);
    EXPECT_EQ(txns[i].data, std::vector<uint8_t>{want[kWriteOrder[i]]});
    EXPECT_TRUE(txns[i].all_acked);
  }
  // How close the next address byte comes to the end of the write cycle.
  Picos margin = kNever;
  for (int i = 1; i < 22; ++i)
    margin = std::min(margin, txns[i].start + 40 * kUs - (txns[i - 1].stop + At24c04::kWriteCycle));
  std::printf("next address byte acknowledged %.1f us after the write cycle at the least\n", to_seconds(margin) * 1e6);
  settle();
  EXPECT_EQ(rom(), want);
  RecordProperty("saveData_us", std::to_string(took / kUs));
  std::printf("saveData took %.3f ms of emulated time\n", to_seconds(took) * 1e3);

  // And back, on the next start.
  board().power_cycle();
  start_up();
  EXPECT_EQ(get("state"), kNormal);
  EXPECT_EQ(record_vars(), r);
}

// A power cut at any of the 22 writes of the first save leaves no record; at
// any write of a later save, a record whose values are each the old or the
// new one. Nothing else can come out: the whole part is compared.
TEST_F(RecordFw, PowerCutAtAnyWriteOfASave) {
  init_drivers(false);
  for (bool first : {true, false}) {
    for (int k = 1; k <= 22; ++k) {
      for (bool during : {true, false}) {
        Cut c{first, k, during};
        SCOPED_TRACE(name(c));
        ASSERT_TRUE(call("iic_init").has_value());
        put_rom(before(c));
        set_record_vars(new_r);
        save_cut_at(k, during, false);
        if (HasFatalFailure()) return;
        ASSERT_EQ(rom(), after(c));
        // The next start.
        ASSERT_TRUE(call("iic_init").has_value());
        set_record_vars({1, 2, 3, 4, 5});
        ASSERT_TRUE(call("speed_init").has_value());
        expect_start(c);
      }
    }
  }
}

// The same with the whole board's power cycle: the firmware starts again
// from reset, finds what the part holds, and runs on.
TEST_F(RecordFw, BoardPowerCycleMidSave) {
  for (Cut c :
       {Cut{true, 12, false}, Cut{true, 22, true}, Cut{true, 22, false}, Cut{false, 13, true}, Cut{false, 22, false}}) {
    SCOPED_TRACE(name(c));
    make_board({});
    init_drivers(false);
    put_rom(before(c));
    set_record_vars(new_r);
    save_cut_at(c.k, c.during, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(rom(), after(c));
    start_up();
    expect_start(c);
  }
  expect_ticks_served();
}

// No device, or a bus that never completes a byte: loadData finds no record
// in bounded time, saveData returns, and a save after the fault is gone
// writes the whole record again.
TEST_F(RecordFw, MissingDeviceOrStuckBusNeverHangsLoadOrSave) {
  const Record stored{1234, 42'000, 77, 15, 0};
  const Record in_ram{2000, 1'500'000, 3600, 10, 1};
  for (IicFault f : {IicFault::NoDevice, IicFault::StuckBus}) {
    SCOPED_TRACE(f == IicFault::NoDevice ? "no device" : "stuck bus");
    make_board({});
    init_drivers(false);
    put_rom(record_image(stored));
    iic().set_fault(f);

    set_record_vars(in_ram);
    uint32_t r = 99;
    Picos load = timed("loadData", &r);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(record_vars(), in_ram);
    EXPECT_LT(load, 30 * kMs) << "a single failed read";

    Picos save = timed("saveData");
    EXPECT_EQ(rom(), record_image(stored));
    EXPECT_LT(save, 22 * 30 * kMs);
    std::printf("%s: loadData %.3f ms, saveData %.3f ms\n", f == IicFault::NoDevice ? "no device" : "stuck bus",
                to_seconds(load) * 1e3, to_seconds(save) * 1e3);

    // At power-up the same: defaults, setup mode, and the firmware runs on.
    board().power_cycle();
    start_up();
    EXPECT_EQ(get("state"), kSetup);

    // The fault goes away: the next save writes the whole record.
    iic().set_fault(IicFault::None);
    set_record_vars(in_ram);
    timed("saveData");
    settle();
    EXPECT_EQ(rom(), record_image(in_ram));
    set_record_vars(stored);
    timed("loadData", &r);
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(record_vars(), in_ram);

    // From reset with the fault: the firmware starts and runs on.
    iic().set_fault(f);
    board().power_cycle();
    expect_ticks_served();
  }
}

// How long the tick handler is held on a save tick, against a plain tick.
TEST_F(RecordFw, SaveTickHoldsTheTickHandler) {
  std::vector<uint8_t> img = record_image({2000, 0, 0, 15, 1});
  put_rom(img);
  start_up();
  ASSERT_EQ(get("state"), kNormal);
  ASSERT_TRUE(run_to(sym("isr_tick"), seconds(2)));
  auto handler_time = [&] {
    Picos t0 = now();
    wait_foreground_fine();
    return now() - t0;
  };
  set("tick_count", 10);
  Picos plain = handler_time();
  ASSERT_TRUE(run_to(sym("isr_tick"), seconds(2)));
  set("tick_count", SAVE_TICK - 1);
  Picos saving = handler_time();
  EXPECT_EQ(get("tick_count"), 0u) << "the save tick restarts the count";
  EXPECT_GT(saving, plain + 22 * 5 * kMs);
  RecordProperty("plain_tick_us", std::to_string(plain / kUs));
  RecordProperty("save_tick_us", std::to_string(saving / kUs));
  std::printf("tick handler: %.3f ms plain, %.3f ms with the save\n", to_seconds(plain) * 1e3,
              to_seconds(saving) * 1e3);
}

}  // namespace
}  // namespace ev40::test
