// The settings record through the real EEPROM timing: what the bus carries,
// a save cut by a power failure at every one of its writes (the checked copy
// turns a record cut mid-write back into the values of that save), and a
// missing device or a stuck bus at start-up and while saving.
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

// Record addresses in the order saveData writes them.
constexpr int kWriteOrder[22] = {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// The writes of a save: the copy (one page write), the record, the commit
// byte. It starts with one read, of the commit byte.
constexpr int kWrites = 24;
std::vector<int> bytes_of_write(int k) {  // k = 1..kWrites
  if (k == 1) {
    std::vector<int> v;
    for (int i = 0; i < kCopyLen; ++i) v.push_back(kCopyAt + i);
    return v;
  }
  if (k == kWrites) return {kCommitAt};
  return {kWriteOrder[k - 2]};
}

class RecordFw : public AppTest {
 protected:
  RecordFw() { trace_iic_ = true; }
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

  // Starts saveData and cuts the power at its write number `k` (1..24):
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
      // The first STOP ends the read of the commit byte.
      if (stops == k + 1 && (during_cycle ? cycle : !cycle)) break;
      ASSERT_LE(stops, k + 1);
      if (returned) {
        // The last write's cycle ends a few microseconds after saveData returns.
        ASSERT_EQ(stops, kWrites + 1) << "saveData returned before write " << k;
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
  enum class Before { Erased, Foreign, Own };
  struct Cut {
    Before was;
    int k;
    bool during;
  };
  static std::string name(const Cut& c) {
    static const char* const kWas[] = {"erased", "record without copy", "record with copy"};
    return std::string(kWas[int(c.was)]) + ", write " + std::to_string(c.k) +
           (c.during ? ", during its write cycle" : ", after it");
  }
  const Record old_r{650, 123'456'789, 98'765, 5, 0};
  const Record new_r{2000, 1'500'000, 3600, 10, 1};
  const Record defaults{2000, 0, 0, 15, 1};
  std::vector<uint8_t> before(const Cut& c) {
    std::vector<uint8_t> blank(512, 0xFF);
    blank[10] = 0x00;
    blank[11] = 0x5A;
    if (c.was == Before::Erased) return blank;
    std::vector<uint8_t> e = c.was == Before::Own ? saved_image(old_r, blank) : record_image(old_r);
    e[10] = 0x00;
    e[11] = 0x5A;
    return e;
  }
  std::vector<uint8_t> after(const Cut& c) {
    std::vector<uint8_t> want = before(c), img = saved_image(new_r, before(c));
    int written = c.during ? c.k - 1 : c.k;
    for (int i = 1; i <= written; ++i)
      for (int a : bytes_of_write(i)) want[a] = img[a];
    return want;
  }
  // What a start after the cut must find: the old state (defaults in setup
  // mode over an erased part, else the old record) until the copy is in
  // place, the new values from then on; over an erased part the record
  // exists only once its identifier is complete.
  std::pair<uint32_t, Record> expected_start(const Cut& c) {
    const int done = c.during ? c.k - 1 : c.k;
    if (c.was == Before::Erased) return done >= kWrites - 1 ? std::pair{kNormal, new_r} : std::pair{kSetup, defaults};
    return {kNormal, done >= 1 ? new_r : old_r};
  }
  // What the record alone gives (how a start without the copy loads it).
  std::pair<uint32_t, Record> record_alone(const std::vector<uint8_t>& e) {
    if (std::string(e.begin(), e.begin() + 10) != "QORLIN2016") return {kSetup, defaults};
    return {kNormal, decode_record(e)};
  }
};

// A save reads the commit byte, writes the checked copy as one page write,
// the 22 record bytes in their order as single byte writes, and the commit
// byte; every write is acknowledged, and the driver's wait after each write's
// STOP covers the part's write cycle.
TEST_F(RecordFw, SaveWritesCopyRecordAndCommitAndLoadsBack) {
  init_drivers(false);
  // The CRC of the test is the published one.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(crc16_ccitt(check, 9), 0x29B1);

  std::vector<uint8_t> before(512, 0xFF);
  before[10] = 0x5A;
  before[11] = 0xA5;
  before[kCommitAt] = 0x41;
  put_rom(before);
  const Record r{2000, 1'500'000, 3600, 10, 1};
  set_record_vars(r);
  iic().clear_trace();
  Picos took = timed("saveData");

  auto txns = eeprom_txns(iic().trace());
  ASSERT_EQ(txns.size(), 25u);
  std::vector<uint8_t> want = record_image(r);
  want[10] = 0x5A;
  want[11] = 0xA5;
  // Copy: the value bytes as in the record, then sequence number 0x42 (one
  // past the commit byte), then the CRC of those 13 bytes.
  std::vector<uint8_t> copy(want.begin() + 12, want.begin() + 24);
  copy.push_back(0x42);
  const uint16_t crc = crc16_ccitt(copy.data(), 13);
  copy.push_back(uint8_t(crc >> 8));
  copy.push_back(uint8_t(crc));
  std::copy(copy.begin(), copy.end(), want.begin() + kCopyAt);
  want[kCommitAt] = 0x42;
  EXPECT_EQ(want, saved_image(r, before));

  EXPECT_TRUE(txns[0].read);
  EXPECT_EQ(txns[0].addr, kCommitAt);
  EXPECT_EQ(txns[0].data, std::vector<uint8_t>{0x41});
  EXPECT_FALSE(txns[1].read);
  EXPECT_EQ(txns[1].addr, kCopyAt);
  EXPECT_EQ(txns[1].data, copy);
  for (int i = 0; i < 22; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(txns[2 + i].read);
    EXPECT_EQ(txns[2 + i].addr, kWriteOrder[i]);
    EXPECT_EQ(txns[2 + i].data, std::vector<uint8_t>{want[kWriteOrder[i]]});
  }
  EXPECT_FALSE(txns[24].read);
  EXPECT_EQ(txns[24].addr, kCommitAt);
  EXPECT_EQ(txns[24].data, std::vector<uint8_t>{0x42});
  for (const auto& t : txns) EXPECT_TRUE(t.all_acked);
  // How close the next START comes to the end of the write cycle.
  Picos margin = kNever;
  for (int i = 2; i < 25; ++i) margin = std::min(margin, txns[i].start - (txns[i - 1].stop + At24c04::kWriteCycle));
  std::printf("next START %.1f us after the write cycle at the least\n", to_seconds(margin) * 1e6);
  settle();
  EXPECT_EQ(rom(), want);
  RecordProperty("saveData_us", std::to_string(took / kUs));
  std::printf("saveData took %.3f ms of emulated time\n", to_seconds(took) * 1e3);

  // And back, on the next start.
  board().power_cycle();
  start_up();
  EXPECT_EQ(get("state"), kNormal);
  EXPECT_EQ(record_vars(), r);

  // The sequence number wraps: after 0xff comes 0x00.
  put_rom(saved_image(r, std::vector<uint8_t>(512, 0xFF)));  // commit byte 0x00
  board().eeprom().data()[kCommitAt] = 0xFF;
  timed("saveData");
  settle();
  EXPECT_EQ(board().eeprom().data()[kCommitAt], 0x00);
  EXPECT_EQ(board().eeprom().data()[kCopyAt + 12], 0x00);
}

// What loadData makes of the copy next to a record, one case per row: only
// an intact copy whose record write was never confirmed, and that differs
// from the record, replaces the record's values; without an identifier
// nothing is loaded, copy or not.
TEST_F(RecordFw, LoadTakesTheCopyOnlyWhenItsRecordWriteWasCut) {
  init_drivers(false);
  const Record rec{650, 123'456'789, 98'765, 5, 0};
  const Record cp{2000, 1'500'000, 3600, 10, 1};
  const Record ram{1, 2, 3, 4, 5};
  auto with_copy = [&](uint8_t seq, uint8_t commit) {
    std::vector<uint8_t> e = record_image(rec);
    put_copy(e, cp, seq);
    e[kCommitAt] = commit;
    return e;
  };
  auto torn = [&](int byte) {  // one byte of the copy from another save
    std::vector<uint8_t> e = with_copy(7, 6);
    e[kCopyAt + byte] ^= 0x10;
    return e;
  };
  auto no_id = [&] {
    std::vector<uint8_t> e = with_copy(7, 6);
    e[9] = '7';
    return e;
  };
  auto same = [&] {
    std::vector<uint8_t> e = record_image(rec);
    put_copy(e, rec, 7);
    e[kCommitAt] = 6;
    return e;
  };
  std::vector<uint8_t> zeros = record_image(rec);
  std::fill(zeros.begin() + 24, zeros.end(), 0x00);
  struct Case {
    const char* name;
    std::vector<uint8_t> eeprom;
    uint32_t result;
    Record loaded;
  } cases[] = {
      {"copy not committed, differs", with_copy(7, 6), 1, cp},
      {"copy not committed, commit byte erased", with_copy(0, 0xFF), 1, cp},
      {"copy committed (record written since by another writer)", with_copy(7, 7), 1, rec},
      {"copy with a torn value byte", torn(5), 1, rec},
      {"copy with a torn sequence number", torn(12), 1, rec},
      {"copy with a torn CRC", torn(14), 1, rec},
      {"copy not committed, same values", same(), 1, rec},
      {"no copy (erased)", record_image(rec), 1, rec},
      {"no copy (cleared to zeros)", zeros, 1, rec},
      {"no identifier, copy not committed", no_id(), 0, ram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_rom(c.eeprom);
    set_record_vars(ram);
    uint32_t r = 99;
    timed("loadData", &r);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(record_vars(), c.loaded);
    EXPECT_EQ(rom(), c.eeprom) << "loading writes nothing";
  }
}

// A part busy programming ignores the bus from the START on, so every START
// of a save that follows a write must come a whole write cycle after that
// write's STOP has gone out: with the datasheet's 5 ms and with a part 10 %
// slower. Every write is acknowledged, every byte of the record, its copy and
// the commit byte lands, and the save stays inside the tick's budget.
TEST_F(RecordFw, EveryByteOfASaveWaitsOutTheWriteCycle) {
  init_drivers(false);
  const Record r{1234, 0x01020304, 0x0A0B0C0D, 10, 0};
  const std::vector<uint8_t> blank(512, 0xFF);
  for (double cycle_ms : {5.0, 5.5}) {
    SCOPED_TRACE(testing::Message() << cycle_ms << " ms write cycle");
    const Picos cycle = seconds(cycle_ms / 1000);
    board().eeprom().set_write_cycle(cycle);
    put_rom(blank);
    set_record_vars(r);
    iic().clear_trace();
    const Picos took = timed("saveData");
    run_for(cycle + kMs);  // the last write's cycle

    const auto txns = eeprom_txns(iic().trace());
    ASSERT_EQ(txns.size(), size_t(kWrites + 1)) << "the commit byte's read, then " << kWrites << " writes";
    EXPECT_TRUE(txns[0].read);
    std::vector<Picos> gaps;
    for (size_t i = 0; i < txns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(txns[i].all_acked);
      if (i == 0) continue;
      EXPECT_FALSE(txns[i].read);
      if (!txns[i - 1].read) gaps.push_back(txns[i].start - txns[i - 1].stop);
    }
    ASSERT_EQ(gaps.size(), size_t(kWrites - 1)) << "each write's STOP but the last followed by a START";
    for (size_t k = 0; k < gaps.size(); ++k)
      EXPECT_GE(gaps[k], cycle) << "after write " << k + 1 << ": " << to_seconds(gaps[k]) * 1e6 << " us";
    const Picos shortest = *std::min_element(gaps.begin(), gaps.end());
    std::printf("%.1f ms cycle: shortest STOP-to-START gap %.1f us, save %.3f ms\n", cycle_ms,
                to_seconds(shortest) * 1e6, to_seconds(took) * 1e3);
    EXPECT_EQ(rom(), saved_image(r, blank)) << "every byte programmed";
    EXPECT_LT(took, seconds(0.150));
  }
}

// A power cut on either side of every write of a save (copy, record, commit
// byte), over an erased part, a record written without a copy and a record
// this firmware saved: the next start always finds the old state or the new
// values, never a mixture. The record alone (what a start without the copy
// found) is printed next to it.
TEST_F(RecordFw, PowerCutAtAnyWriteOfASave) {
  init_drivers(false);
  int mixed_alone = 0, cases = 0;
  std::printf("%-54s %-28s %-28s\n", "cut", "record alone: km, s", "loaded: km, s");
  for (Before was : {Before::Erased, Before::Foreign, Before::Own}) {
    for (int k = 1; k <= kWrites; ++k) {
      for (bool during : {true, false}) {
        Cut c{was, k, during};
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
        auto [state, want] = expected_start(c);
        EXPECT_EQ(get("state"), state);
        EXPECT_EQ(record_vars(), want);

        auto [alone_state, alone] = record_alone(rom());
        bool alone_ok = alone_state == kSetup ? alone == defaults : alone == old_r || alone == new_r;
        mixed_alone += !alone_ok;
        ++cases;
        char a[40], l[40];
        std::snprintf(a, sizeof a, "%.6f, %u%s", alone.total_distance / 1e6, alone.total_time,
                      alone_ok ? "" : " MIXED");
        std::snprintf(l, sizeof l, "%.6f, %u", get("totalDistance") / 1e6, get("totalTime"));
        std::printf("%-54s %-28s %-28s\n", name(c).c_str(), a, l);
      }
    }
  }
  std::printf("%d cuts: %d left a mixed record, none loads one\n", cases, mixed_alone);
  EXPECT_EQ(cases, 3 * kWrites * 2);
  EXPECT_GT(mixed_alone, 0) << "the cuts reach the middle of the record";
}

// The same with the whole board's power cycle: the firmware starts again
// from reset, finds what the part holds, and runs on.
TEST_F(RecordFw, BoardPowerCycleMidSave) {
  for (Cut c : {Cut{Before::Erased, 13, false}, Cut{Before::Erased, 23, true}, Cut{Before::Erased, 23, false},
                Cut{Before::Foreign, 6, true}, Cut{Before::Own, 1, true}, Cut{Before::Own, 9, false}}) {
    SCOPED_TRACE(name(c));
    make_board({});
    init_drivers(false);
    put_rom(before(c));
    set_record_vars(new_r);
    save_cut_at(c.k, c.during, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(rom(), after(c));
    start_up();
    auto [state, want] = expected_start(c);
    EXPECT_EQ(get("state"), state);
    EXPECT_EQ(record_vars(), want);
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
    EXPECT_LT(save, 25 * 30 * kMs);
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
    EXPECT_EQ(rom(), saved_image(in_ram, record_image(stored)));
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
  EXPECT_GT(saving, plain + 24 * 5 * kMs);
  EXPECT_LT(saving, 250 * kMs);
  RecordProperty("plain_tick_us", std::to_string(plain / kUs));
  RecordProperty("save_tick_us", std::to_string(saving / kUs));
  std::printf("tick handler: %.3f ms plain, %.3f ms with the save\n", to_seconds(plain) * 1e3,
              to_seconds(saving) * 1e3);
}

}  // namespace
}  // namespace ev40::test
