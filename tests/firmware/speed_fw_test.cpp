// The cycle computer's functions run one by one on the emulated board: the
// settings record, the measurement step, the setup editor and the screens.
// The drivers are brought up as main does, with every interrupt source
// masked, so each call runs alone and the tests set the state they need.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/at24c04.h"
#include "firmware/iic_trace.h"
#include "harness/soc_regs.h"
#include "scenarios/app_helpers.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

// Shared base of the function tests and the screen tests. Tests set the firmware's variables or
// the EEPROM array directly, run one function with call, and read back variables, bus traffic or
// the frame. The bus trace is switched on in the constructor, before SetUp makes use of the board.
class SpeedFw : public AppTest {
 protected:
  SpeedFw() { trace_iic_ = true; }
  std::array<uint8_t, 512>& eeprom() { return board().eeprom().data(); }

  // Fills the part's memory directly, without bus traffic or a write cycle, so the image is there
  // at once and leaves nothing in a trace. The bytes must not exceed the array's 512; a shorter
  // image leaves the rest as it was.
  void put_eeprom(const std::vector<uint8_t>& bytes) { std::copy(bytes.begin(), bytes.end(), eeprom().begin()); }

  // Number of single-byte EEPROM reads in a recording: each one sends the
  // read address byte 0xA1 once.
  static int eeprom_reads(const std::vector<BusAccess>& log) {
    // Holds for recordings of loads from the lower 256 bytes: a read above them would send 0xA3,
    // and a data byte 0xA1 written to the part would be counted as well. A sequential read counts
    // once, however many bytes it returns.
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const BusAccess& a) {
      return a.write && a.addr == IICDS && (a.value & 0xFF) == 0xA1;
    }));
  }

  // (address, data) of every EEPROM byte write in a recording: each is the
  // IICDS sequence 0xA0 | page, word address, data.
  static std::vector<std::pair<int, int>> eeprom_writes(const std::vector<BusAccess>& log) {
    std::vector<uint32_t> ds;
    for (const BusAccess& a : log)
      if (a.write && a.addr == IICDS) ds.push_back(a.value & 0xFF);
    std::vector<std::pair<int, int>> out;
    for (size_t i = 0; i + 2 < ds.size(); ++i) {
      if ((ds[i] & 0xFD) != 0xA0) continue;
      int page = (ds[i] >> 1) & 1;
      out.emplace_back(page * 256 + static_cast<int>(ds[i + 1]), static_cast<int>(ds[i + 2]));
      i += 2;
    }
    return out;
  }

  void call_ok(const std::string& fn, std::initializer_list<uint32_t> args = {}) {
    // The ASSERT leaves this helper alone: a call that does not return marks the test as failed,
    // but the test itself carries on with its next statement.
    ASSERT_TRUE(call(fn, args).has_value()) << fn;
  }
};

// ---------------------------------------------------------------------------
// Settings record
// ---------------------------------------------------------------------------

TEST_F(SpeedFw, LoadDataRejectsAnEepromWithoutTheIdentifier) {
  // Nine of the ten identifier bytes match, so loadData has to compare right up to the last one to
  // reject the image.
  std::vector<uint8_t> last_differs = record_image({});
  last_differs[9] = '7';
  struct Case {
    const char* name;
    std::vector<uint8_t> eeprom;
    // Reads up to and including the first mismatch: an erased or zeroed part already fails on the
    // first byte, while the wrong tenth byte takes 10 reads.
    int reads;
  } cases[] = {
      {"erased", std::vector<uint8_t>(512, 0xFF), 1},
      {"zeroed", std::vector<uint8_t>(512, 0x00), 1},
      {"identifier wrong in its last byte", last_differs, 10},
  };
  init_drivers(false);
  // Values that none of the images hold, so a variable overwritten before the identifier was fully
  // checked would show.
  const Record sentinel{1234, 0x11223344, 0x55667788, 7, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_eeprom(c.eeprom);
    set_record_vars(sentinel);
    std::optional<uint32_t> r;
    auto log = recording([&] { r = call("loadData"); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(eeprom_reads(log), c.reads);
    Record now = record_vars();
    EXPECT_EQ(now.wheel, sentinel.wheel);
    EXPECT_EQ(now.total_distance, sentinel.total_distance);
    EXPECT_EQ(now.total_time, sentinel.total_time);
    EXPECT_EQ(now.contrast, sentinel.contrast);
    EXPECT_EQ(now.units, sentinel.units);
  }
}

TEST_F(SpeedFw, SaveDataWritesTheRecordByteByByteIdentifierLast) {
  init_drivers(false);
  // Erased bytes around two marked ones: bytes 10 and 11 sit between the identifier and the
  // values, and a save that wrote all 24 bytes in one run would destroy the marks.
  std::vector<uint8_t> before(512, 0xFF);
  before[10] = 0x5A;
  before[11] = 0xA5;
  put_eeprom(before);
  // The values are stored high byte first: 2000 is 07 D0, 1 500 000 is 00 16 E3 60 and 3600 is 00
  // 00 0E 10, followed by one byte each for contrast and units.
  set_record_vars({2000, 1'500'000, 3600, 10, 1});

  // Drops the traffic from bringing up the drivers, so that transaction 0 is the save's own first
  // one.
  board().iic().clear_trace();
  call_ok("saveData");
  call_ok("sw_delay_ms", {10});  // the last byte's write cycle

  // The record's 22 single-byte writes, identifier last, between the
  // checked copy (one page write at 32) and the commit byte (48).
  std::vector<std::pair<int, int>> expected = {{12, 0x07}, {13, 0xD0}, {14, 0x00}, {15, 0x16}, {16, 0xE3}, {17, 0x60},
                                               {18, 0x00}, {19, 0x00}, {20, 0x0E}, {21, 0x10}, {22, 0x0A}, {23, 0x01},
                                               {0, 'Q'},   {1, 'O'},   {2, 'R'},   {3, 'L'},   {4, 'I'},   {5, 'N'},
                                               {6, '2'},   {7, '0'},   {8, '1'},   {9, '6'}};
  auto txns = eeprom_txns(board().iic().trace());
  // One read of the commit byte, one page write for the copy, 22 record bytes and the commit byte:
  // 1 + 1 + 22 + 1 = 25.
  ASSERT_EQ(txns.size(), 25u);
  EXPECT_TRUE(txns[0].read);
  EXPECT_EQ(txns[1].addr, kCopyAt);
  EXPECT_EQ(txns[1].data.size(), size_t(kCopyLen));
  std::vector<std::pair<int, int>> record;
  // Transactions 2 to 23 are the record. One data byte per transaction is asserted before data[0]
  // is read, and the order is compared too, since the identifier has to follow the values.
  for (size_t i = 2; i < 24; ++i) {
    EXPECT_FALSE(txns[i].read);
    ASSERT_EQ(txns[i].data.size(), 1u);
    record.emplace_back(txns[i].addr, txns[i].data[0]);
  }
  EXPECT_EQ(record, expected);
  EXPECT_EQ(txns[24].addr, kCommitAt);

  const auto& e = eeprom();
  EXPECT_EQ(std::string(e.begin(), e.begin() + 10), "QORLIN2016");
  EXPECT_EQ(e[10], 0x5A) << "byte 10 is not part of the record";
  EXPECT_EQ(e[11], 0xA5) << "byte 11 is not part of the record";
  std::vector<uint8_t> values(e.begin() + 12, e.begin() + 24);
  EXPECT_EQ(values, (std::vector<uint8_t>{0x07, 0xD0, 0x00, 0x16, 0xE3, 0x60, 0x00, 0x00, 0x0E, 0x10, 0x0A, 0x01}));
  // The copy starts with the same 12 value bytes as the record; the sequence number and the CRC
  // behind them are left to the record tests.
  std::vector<uint8_t> copy(e.begin() + kCopyAt, e.begin() + kCopyAt + 12);
  EXPECT_EQ(copy, values);
  // From 24 on, a save may touch just the copy and the commit byte; the other bytes must still be
  // erased.
  for (size_t a = 24; a < 512; ++a) {
    const bool ours = (a >= size_t(kCopyAt) && a < size_t(kCopyAt + kCopyLen)) || a == size_t(kCommitAt);
    if (!ours) {
      EXPECT_EQ(e[a], 0xFF) << a;
    }
  }
}

TEST_F(SpeedFw, LoadDataTakesTheStoredValuesUnchecked) {
  init_drivers(false);
  const Record cases[] = {
      {2000, 1'500'000, 3600, 10, 1},
      {0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 7, 200},  // out of range: used as read
      {0, 0, 0, 0, 0},
  };
  for (const Record& want : cases) {
    SCOPED_TRACE(want.wheel);
    // record_image stores no checked copy, so nothing can replace the record's own values and what
    // is loaded is exactly what was put here.
    put_eeprom(record_image(want));
    set_record_vars({1, 2, 3, 4, 5});
    std::optional<uint32_t> r;
    auto log = recording([&] { r = call("loadData"); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1u);
    // The record's 22 single-byte reads, then the checked copy (one
    // sequential read) and its commit byte.
    EXPECT_EQ(eeprom_reads(log), 24);
    Record got = record_vars();
    EXPECT_EQ(got.wheel, want.wheel);
    EXPECT_EQ(got.total_distance, want.total_distance);
    EXPECT_EQ(got.total_time, want.total_time);
    EXPECT_EQ(got.contrast, want.contrast);
    EXPECT_EQ(got.units, want.units);
  }
}

// speed_init: the record decides the mode; the clock gets the build time.
TEST_F(SpeedFw, SpeedInitStartsFromTheRecordOrFromDefaults) {
  // The variables, the mode and the display pages expected after speed_init. Without a record it
  // falls back to defaults, setup mode (state 0) and 255 for both displays, the mark for no page;
  // with one it starts in normal mode on top page 1 and bottom page 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> eeprom;
    Record vars;
    uint32_t state, top, bot;
  } cases[] = {
      {"erased", std::vector<uint8_t>(512, 0xFF), {2000, 0, 0, 15, 1}, 0, 255, 255},
      {"record", record_image({650, 123456789, 98765, 5, 0}), {650, 123456789, 98765, 5, 0}, 1, 1, 0},
  };
  // With false the helper stops short of speed_init, which the loop below calls itself after
  // filling the EEPROM and the variables.
  init_drivers(false);
  call_ok("sw_delay_ms", {50});  // the banner is out on the line
  // The banner gives the build time of day: "... a las hh:mm:ss".
  size_t at = uart_output().find(" a las ");
  ASSERT_NE(at, std::string::npos) << uart_output();
  // The marker " a las " is 7 characters long and hh:mm:ss takes 8. The expected time comes from
  // the banner because it changes with each build of the firmware.
  std::string hms = uart_output().substr(at + 7, 8);
  const uint32_t h = std::stoul(hms.substr(0, 2)), m = std::stoul(hms.substr(3, 2)), s = std::stoul(hms.substr(6, 2));
  // ... and before it the date, "Mmm dd yyyy".
  const size_t d = uart_output().find("el dia: ");
  ASSERT_NE(d, std::string::npos);
  const std::string date = uart_output().substr(d + 8, 11);
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The offset of the name in the string gives the month: "Mar" is found at 6, and 6 / 3 + 1 = 3.
  const uint32_t mon = static_cast<uint32_t>(months.find(date.substr(0, 3)) / 3 + 1);
  // A day below 10 is padded with a space in the banner's date; stoul skips it, so " 5" reads as
  // 5.
  const uint32_t mday = std::stoul(date.substr(4, 2)), year = std::stoul(date.substr(7, 4));
  namespace chr = std::chrono;
  const uint32_t wday =
      chr::weekday{chr::sys_days{chr::year{static_cast<int>(year)} / chr::month{mon} / chr::day{mday}}}.c_encoding() +
      1;  // 1 Sunday .. 7 Saturday

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_eeprom(c.eeprom);
    // Every variable that speed_init must set starts from 99, so a 0 found afterwards was written
    // by it and is not left over from power-up or the previous case.
    for (const char* v : {"currentSpeed", "currentDistance", "maxSpeed", "avgSpeed", "elapsedTime"}) set(v, 99);
    for (const char* v :
         {"tick_count", "wheelTick_count", "wheelDigit", "clockDigit", "setupLock", "setup_state", "hsetup", "msetup"})
      set(v, 99);
    call_ok("speed_init");

    Record got = record_vars();
    EXPECT_EQ(got.wheel, c.vars.wheel);
    EXPECT_EQ(got.total_distance, c.vars.total_distance);
    EXPECT_EQ(got.total_time, c.vars.total_time);
    EXPECT_EQ(got.contrast, c.vars.contrast);
    EXPECT_EQ(got.units, c.vars.units);
    EXPECT_EQ(get("state"), c.state);
    EXPECT_EQ(get("topDisplay"), c.top);
    EXPECT_EQ(get("botDisplay"), c.bot);
    EXPECT_EQ(get("setup_state"), 0u);
    EXPECT_EQ(get("wheelDigit"), 3u);
    EXPECT_EQ(get("setupLock"), 1u);
    EXPECT_EQ(get("clockDigit"), 2u);
    EXPECT_EQ(get("hsetup"), 0u);
    EXPECT_EQ(get("msetup"), 0u);
    for (const char* v :
         {"currentSpeed", "currentDistance", "maxSpeed", "avgSpeed", "elapsedTime", "tick_count", "wheelTick_count"})
      EXPECT_EQ(get(v), 0u) << v;

    const uint32_t rt = sym("rtc_time");  // sec, min, hour, mday, wday, mon, year
    EXPECT_EQ(read8(rt + 0), s);
    EXPECT_EQ(read8(rt + 1), m);
    EXPECT_EQ(read8(rt + 2), h);
    // With it the build date, so the clock holds a real calendar date.
    EXPECT_EQ(read8(rt + 3), mday);
    EXPECT_EQ(read8(rt + 4), wday);
    EXPECT_EQ(read8(rt + 5), mon);
    // The record keeps two digits of the year: 2024 is stored as 24.
    EXPECT_EQ(read8(rt + 6), year % 100);
    // The clock itself holds that time (read within the same second).
    reg_write(RTCCON, 1);
    // Turns a clock register back into a number: 0x47 gives 4 * 10 + 7 = 47. RTCCON is 1 around
    // these reads and goes back to 0 after them.
    auto bcd = [&](uint32_t a) {
      uint32_t v = reg_read(a);
      return (v >> 4) * 10 + (v & 0xF);
    };
    EXPECT_EQ(bcd(BCDHOUR), h);
    EXPECT_EQ(bcd(BCDMIN), m);
    EXPECT_EQ(bcd(BCDSEC), s);
    reg_write(RTCCON, 0);
  }
}

// ---------------------------------------------------------------------------
// Measurement step
// ---------------------------------------------------------------------------

struct TickState {
  // Filled by position in the cases below, where a row that stops early leaves the rest at these
  // defaults: {1, 5, 4, 2000, 0, 0, 2, 10} has all three speeds at 0.
  uint32_t state = 1, tick_count = 5, pulses = 0, wheel = 2000;
  uint32_t cur_dist = 0, tot_dist = 0, elapsed = 0, total_time = 0;
  uint32_t cur_speed = 0, max_speed = 0, avg_speed = 0;
};

// Two ticks make a second and six make a window. The count goes up first: an even result adds a
// second, and a multiple of 6 also turns the pulses into distance and speed. With 4 pulses of 2000
// mm, 8000 mm in 3 s is 8000 * 1.2 = 9600 m/h, and the average is 8000 * 3.6 / 3 = 9600.
TEST_F(SpeedFw, TickCountsTimeAndMeasuresEveryThreeSeconds) {
  struct Case {
    const char* name;
    // Rows worth tracing: 255 wraps to 0, which is even and a multiple of 6, so it closes a
    // window; 4000 * 3.6 / 101 is cut to 142. An average over 4 000 000 000 mm needs a product of
    // 14 400 000 000 000, far beyond 32 bits. Distances do wrap: 0xFFFFFFFF + 2000 leaves 1999.
    TickState in, out;
  } cases[] = {
      {"4 pulses of 2000 mm in a window",
       {1, 5, 4, 2000, 0, 0, 2, 10},
       {1, 6, 0, 2000, 8000, 8000, 3, 11, 9600, 9600, 9600}},
      {"2 000 000 mm after 1000 s",
       {1, 5, 0, 2000, 2'000'000, 5'000'000, 999, 999},
       {1, 6, 0, 2000, 2'000'000, 5'000'000, 1000, 1000, 0, 0, 7200}},
      {"a lower speed never lowers the maximum",
       {1, 11, 4, 2000, 8000, 8000, 5, 5, 12000, 20000, 0},
       {1, 12, 0, 2000, 16000, 16000, 6, 6, 9600, 20000, 9600}},
      {"odd tick: nothing but the count",
       {1, 6, 3, 2000, 100, 200, 7, 8, 1, 2, 3},
       {1, 7, 3, 2000, 100, 200, 7, 8, 1, 2, 3}},
      {"even tick between windows: one second",
       {1, 7, 3, 2000, 100, 200, 7, 8, 1, 2, 3},
       {1, 8, 3, 2000, 100, 200, 8, 9, 1, 2, 3}},
      {"window after the wrap of tick_count",
       {1, 255, 2, 2000, 0, 0, 100, 100},
       {1, 0, 0, 2000, 4000, 4000, 101, 101, 4800, 4800, 142}},
      {"setup mode counts nothing", {0, 5, 4, 2000, 100, 200, 7, 8, 1, 2, 3}, {0, 6, 4, 2000, 100, 200, 7, 8, 1, 2, 3}},
      {"setup mode runs tick_count through 255",
       {0, 255, 4, 2000, 100, 200, 7, 8, 1, 2, 3},
       {0, 0, 4, 2000, 100, 200, 7, 8, 1, 2, 3}},
      {"255 pulses of 9999 mm stay exact",
       {1, 5, 255, 9999, 0, 0, 2, 2},
       {1, 6, 0, 9999, 2'549'745, 2'549'745, 3, 3, 3'059'694, 3'059'694, 3'059'694}},
      {"an average beyond 32-bit products",
       {1, 5, 0, 2000, 4'000'000'000u, 0, 3599, 3599},
       {1, 6, 0, 2000, 4'000'000'000u, 0, 3600, 3600, 0, 0, 4'000'000}},
      {"distances wrap at 32 bits",
       {1, 5, 1, 2000, 0xFFFFFFFFu, 0xFFFFFFFEu, 10, 10},
       {1, 6, 0, 2000, 1999, 1998, 11, 11, 2400, 2400, 654}},
  };
  init_drivers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All eleven variables are set for each case, since tick adds to what it finds and would
    // otherwise carry one case's totals into the next.
    const TickState& i = c.in;
    set("state", i.state);
    set("tick_count", i.tick_count);
    set("wheelTick_count", i.pulses);
    set("wheelSize", i.wheel);
    set("currentDistance", i.cur_dist);
    set("totalDistance", i.tot_dist);
    set("elapsedTime", i.elapsed);
    set("totalTime", i.total_time);
    set("currentSpeed", i.cur_speed);
    set("maxSpeed", i.max_speed);
    set("avgSpeed", i.avg_speed);
    call_ok("tick");
    const TickState& o = c.out;
    // The values that must stay are compared as well: an odd tick or setup mode may change nothing
    // but tick_count.
    EXPECT_EQ(get("state"), o.state);
    EXPECT_EQ(get("tick_count"), o.tick_count);
    EXPECT_EQ(get("wheelTick_count"), o.pulses);
    EXPECT_EQ(get("currentDistance"), o.cur_dist);
    EXPECT_EQ(get("totalDistance"), o.tot_dist);
    EXPECT_EQ(get("elapsedTime"), o.elapsed);
    EXPECT_EQ(get("totalTime"), o.total_time);
    EXPECT_EQ(get("currentSpeed"), o.cur_speed);
    EXPECT_EQ(get("maxSpeed"), o.max_speed);
    EXPECT_EQ(get("avgSpeed"), o.avg_speed);
  }
}

TEST_F(SpeedFw, TheSixtiethTickSavesWithTheLatestTotalsAndRestartsTheCount) {
  init_drivers();
  // An erased part holds no identifier, so finding one after the tick proves that the save ran.
  eeprom().fill(0xFF);
  set("state", 1);
  set("tick_count", 59);
  set("wheelTick_count", 5);
  set("wheelSize", 2000);
  set("totalDistance", 1'000'000);
  set("totalTime", 3599);
  // 59 becomes 60, which is even and a multiple of 6: the second makes the time 3600 and the
  // window adds 5 * 2000 = 10 000 mm before the save. 1 010 000 is 0x000F6950.
  call_ok("tick");
  EXPECT_EQ(get("tick_count"), 0u);
  const auto& e = eeprom();
  EXPECT_EQ(std::string(e.begin(), e.begin() + 10), "QORLIN2016");
  // 1 010 000 mm and 3600 s: the second and the window went in first.
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + 14, e.begin() + 22),
            (std::vector<uint8_t>{0x00, 0x0F, 0x69, 0x50, 0x00, 0x00, 0x0E, 0x10}));

  // In setup mode the sixtieth tick saves nothing.
  eeprom().fill(0xFF);
  set("state", 0);
  set("tick_count", 59);
  // Setup mode counts on to 60 instead of restarting at 0, because the restart belongs to the
  // save.
  call_ok("tick");
  EXPECT_EQ(get("tick_count"), 60u);
  // A save would have put 'Q' in byte 0.
  EXPECT_EQ(eeprom()[0], 0xFF);
}

TEST_F(SpeedFw, MilesAreSixHundredTwentyOneThousandths) {
  init_drivers(false);
  // The result is value * 621 / 1000, cut and not rounded: 9600 gives 5961.6 and so 5961, and 1
  // gives 0. The largest input has the product 2 667 174 507, which still fits in 32 bits unsigned
  // but not signed.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},         {1, 0},       {1000, 621},
                                                 {30000, 18630}, {9600, 5961}, {4'294'967, 2'667'174}};
  for (auto [in, out] : cases) {
    EXPECT_EQ(call("toMiles", {in}), std::optional<uint32_t>(out)) << in;
    EXPECT_EQ(call("toMPH", {in}), std::optional<uint32_t>(out)) << in;
  }
}

// ---------------------------------------------------------------------------
// Setup editor
// ---------------------------------------------------------------------------

TEST_F(SpeedFw, SetupIncreaseAndDecreaseStepTheEditedValue) {
  // One row is one key press on a setup page: 0 units, 1 wheel length, 2 contrast, 3 clock. Values
  // outside the choices are included to pin where they lead: units 7 goes to 1 upwards and 0
  // downwards, contrast 7 to 10 upwards and 15 downwards.
  struct Case {
    const char* fn;
    // lock 0 is edit mode, 1 browse mode. Digit 3 of the wheel length is the thousands and 0 the
    // units; on the clock page 2 is the hours, 1 the minutes and 0 the seconds.
    uint32_t page, lock, digit;  // digit: wheelDigit or clockDigit
    const char* var;
    // A wheel digit wraps on its own without carrying: 2950 with digit 2 going up becomes 2050,
    // and 999 with digit 3 going down becomes 9999, its missing thousands counting as 0.
    uint32_t before, after;
  } cases[] = {
      {"setupIncrease", 0, 0, 3, "units", 1, 0},
      {"setupIncrease", 0, 0, 3, "units", 0, 1},
      {"setupIncrease", 0, 0, 3, "units", 7, 1},
      {"setupDecrease", 0, 0, 3, "units", 1, 0},
      {"setupDecrease", 0, 0, 3, "units", 0, 1},
      {"setupDecrease", 0, 0, 3, "units", 7, 0},
      {"setupIncrease", 1, 0, 3, "wheelSize", 2000, 3000},
      {"setupIncrease", 1, 0, 3, "wheelSize", 9000, 0},
      {"setupIncrease", 1, 0, 0, "wheelSize", 2009, 2000},
      {"setupDecrease", 1, 0, 0, "wheelSize", 2000, 2009},
      {"setupDecrease", 1, 0, 3, "wheelSize", 999, 9999},
      {"setupIncrease", 1, 0, 2, "wheelSize", 2950, 2050},
      {"setupIncrease", 1, 0, 1, "wheelSize", 2095, 2005},
      {"setupDecrease", 1, 0, 1, "wheelSize", 2005, 2095},
      {"setupIncrease", 2, 0, 3, "contrast", 15, 5},
      {"setupIncrease", 2, 0, 3, "contrast", 5, 10},
      {"setupIncrease", 2, 0, 3, "contrast", 10, 15},
      {"setupIncrease", 2, 0, 3, "contrast", 7, 10},
      {"setupDecrease", 2, 0, 3, "contrast", 15, 10},
      {"setupDecrease", 2, 0, 3, "contrast", 10, 5},
      {"setupDecrease", 2, 0, 3, "contrast", 5, 15},
      {"setupDecrease", 2, 0, 3, "contrast", 7, 15},
      {"setupIncrease", 3, 0, 2, "hsetup", 23, 0},
      {"setupIncrease", 3, 0, 2, "hsetup", 9, 10},
      {"setupDecrease", 3, 0, 2, "hsetup", 0, 23},
      {"setupIncrease", 3, 0, 1, "msetup", 59, 0},
      {"setupDecrease", 3, 0, 1, "msetup", 0, 59},
      {"setupIncrease", 3, 0, 0, "ssetup", 59, 0},
      {"setupDecrease", 3, 0, 0, "ssetup", 0, 59},
      {"setupIncrease", 3, 0, 0, "hsetup", 5, 5},  // seconds selected
      // Browse mode changes nothing.
      {"setupIncrease", 0, 1, 3, "units", 1, 1},
      {"setupDecrease", 1, 1, 3, "wheelSize", 2000, 2000},
      {"setupIncrease", 2, 1, 3, "contrast", 15, 15},
      {"setupIncrease", 3, 1, 2, "hsetup", 23, 23},
  };
  init_drivers();
  for (const Case& c : cases) {
    // The trace names the whole row, since many rows share a function and a variable.
    SCOPED_TRACE(std::string(c.fn) + " " + c.var + " " + std::to_string(c.before) + " page " + std::to_string(c.page) +
                 " digit " + std::to_string(c.digit) + " lock " + std::to_string(c.lock));
    set("setup_state", c.page);
    set("setupLock", c.lock);
    set("wheelDigit", c.digit);
    set("clockDigit", c.digit);
    set(c.var, c.before);
    call_ok(c.fn);
    // Only the row's own variable is compared, which is how the row with the seconds selected
    // shows that the hours stay put.
    EXPECT_EQ(get(c.var), c.after);
  }
}

// A keypad request whose press is already over: the key handler looks for
// the key for the debounce time and gives up, in either mode.
TEST_F(SpeedFw, SwitchStateReturnsWhenNoKeyIsDown) {
  init_drivers();
  // Mode 0 is setup and 1 is normal. Both have to be tried because a key leads to different
  // actions in them.
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    set("state", mode);
    set("topDisplay", 1);
    set("setup_state", 0);
    const Picos t0 = now();
    // The 1 s limit catches a handler that waits for a key forever; the check below holds the
    // actual search to less than 40 ms.
    ASSERT_TRUE(call("switchState", {}, seconds(1)).has_value());
    EXPECT_LT(now() - t0, seconds(0.04));
    EXPECT_EQ(get("state"), mode);
    EXPECT_EQ(get("topDisplay"), 1u);
    EXPECT_EQ(get("setup_state"), 0u);
  }
}

TEST_F(SpeedFw, SetupPagesAndSubModes) {
  init_drivers();
  // Any non-zero pixel counts as something drawn.
  auto drawn = [&] {
    Frame f = frame();
    return std::any_of(f.begin(), f.end(), [](uint8_t p) { return p != 0; });
  };
  // Draws the screen first so there is something to lose, then runs fn. The screen must be empty
  // afterwards exactly when the page changed; moving a digit or switching the lock has to leave
  // the picture alone.
  auto step = [&](const char* fn, bool clears) {
    SCOPED_TRACE(fn);
    call_ok("refreshDisplay");
    ASSERT_TRUE(drawn());
    call_ok(fn);
    EXPECT_EQ(!drawn(), clears);
  };
  // Erased EEPROM: setup mode, units page, browsing.
  ASSERT_EQ(get("state"), 0u);
  // The steps from here on build on one another: each starts from the page, digit and lock the
  // previous one left, so none can be moved or dropped alone.
  step("cycleSetup", true);
  EXPECT_EQ(get("setup_state"), 1u);
  EXPECT_EQ(get("wheelDigit"), 3u);
  // startSet switches between browsing and editing. With the lock at 0, cycleSetup moves the digit
  // instead of the page.
  step("startSet", false);
  EXPECT_EQ(get("setupLock"), 0u);
  step("cycleSetup", false);  // next digit, same page
  step("cycleSetup", false);
  step("cycleSetup", false);
  EXPECT_EQ(get("wheelDigit"), 0u);
  // Three presses took the digit from 3 down to 0; the fourth wraps it to 3 and still does not
  // leave the page.
  step("cycleSetup", false);
  EXPECT_EQ(get("wheelDigit"), 3u);
  EXPECT_EQ(get("setup_state"), 1u);
  step("startSet", false);
  EXPECT_EQ(get("setupLock"), 1u);
  step("cycleSetup", true);
  EXPECT_EQ(get("setup_state"), 2u);
  step("startSet", false);
  step("cycleSetup", false);  // nothing on the contrast page in edit mode
  EXPECT_EQ(get("setup_state"), 2u);
  step("startSet", false);

  // Entering the clock page loads the fields from the clock.
  reg_write(RTCCON, 1);
  // The registers take BCD, so 0x21 is 21 hours and must appear as 21 in hsetup once the page is
  // entered. RTCCON is 1 for the writes and 0 again afterwards.
  reg_write(BCDHOUR, 0x21);
  reg_write(BCDMIN, 0x47);
  reg_write(BCDSEC, 0x05);
  reg_write(RTCCON, 0);
  step("cycleSetup", true);
  EXPECT_EQ(get("setup_state"), 3u);
  EXPECT_EQ(get("clockDigit"), 2u);
  EXPECT_EQ(get("hsetup"), 21u);
  EXPECT_EQ(get("msetup"), 47u);
  // At least 5, not exactly 5: the clock runs on while the step draws the old page.
  EXPECT_GE(get("ssetup"), 5u);
  // Edit and leave without a change, two seconds later: the clock goes back
  // to the time the page was entered at.
  const uint32_t entered_sec = get("ssetup");
  // Two seconds move the clock away from the time of entry; without them the write-back below
  // could not be told from a clock left alone.
  call_ok("sw_delay_ms", {2000});
  reg_write(RTCCON, 1);
  // Converts the seconds to BCD for the comparison: 12 becomes 1 * 16 + 2 = 0x12.
  EXPECT_NE(reg_read(BCDSEC), entered_sec / 10 * 16 + entered_sec % 10) << "the clock ran on meanwhile";
  reg_write(RTCCON, 0);
  // The first call enters edit mode and the second leaves it; it is the second that writes the
  // fields to the clock.
  step("startSet", false);
  step("startSet", false);
  reg_write(RTCCON, 1);
  EXPECT_EQ(reg_read(BCDHOUR), 0x21u);
  EXPECT_EQ(reg_read(BCDMIN), 0x47u);
  EXPECT_EQ(reg_read(BCDSEC), entered_sec / 10 * 16 + entered_sec % 10);
  reg_write(RTCCON, 0);
  // Edit, change the fields, leave edit: the clock is written.
  step("startSet", false);
  set("hsetup", 7);
  set("msetup", 8);
  set("ssetup", 9);
  // Leaving edit mode writes whatever the three fields hold, here 7, 8 and 9 set directly instead
  // of through key presses.
  step("startSet", false);
  reg_write(RTCCON, 1);
  EXPECT_EQ(reg_read(BCDHOUR), 0x07u);
  EXPECT_EQ(reg_read(BCDMIN), 0x08u);
  EXPECT_EQ(reg_read(BCDSEC), 0x09u);
  reg_write(RTCCON, 0);
  // Leaving the clock page in browse mode leaves setup.
  set("topDisplay", 2);
  set("botDisplay", 3);
  // The displays were put on pages 2 and 3 beforehand, so the 1 and 0 found now come from leaving
  // setup.
  step("cycleSetup", true);
  EXPECT_EQ(get("state"), 1u);
  EXPECT_EQ(get("setup_state"), 0u);
  EXPECT_EQ(get("topDisplay"), 1u);
  EXPECT_EQ(get("botDisplay"), 0u);

  // Normal-mode page cycles, from the "no page" marks too.
  const std::pair<uint32_t, uint32_t> cycle[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {255, 0}, {7, 0}};
  // Pages 0 to 3 form a ring. From the mark 255, and from 7, both displays go to page 0 rather
  // than to the next number.
  for (auto [from, to] : cycle) {
    set("botDisplay", from);
    call_ok("toggleMode1");
    EXPECT_EQ(get("botDisplay"), to) << from;
    set("topDisplay", from);
    call_ok("toggleMode2");
    EXPECT_EQ(get("topDisplay"), to) << from;
  }
}

// ---------------------------------------------------------------------------
// Screens
// ---------------------------------------------------------------------------

class Screens : public SpeedFw {
 protected:
  // Fixes contrast and units after the drivers are up, so the starting values do not depend on
  // what the EEPROM held. Tests that need others set them per case.
  void SetUp() override {
    SpeedFw::SetUp();
    init_drivers();
    set("contrast", 15);
    set("units", 1);
  }
  // A clean screen, then fn(args).
  Frame draw_fresh(const char* fn, std::initializer_list<uint32_t> args) {
    // Clearing first makes the result the picture of this one call. Comparing it with a frame
    // drawn over an older picture shows whether remains are left behind.
    call_ok("lcd_clear");
    call_ok(fn, args);
    return frame();
  }
};

// The value is in thousandths of the shown unit. Its whole part is right-aligned in four
// double-size cells and two decimals follow, cut and not rounded: 9 999 shows as 9.99.
TEST_F(Screens, SpeedAndDistanceKeepOneLayout) {
  struct Case {
    const char* fn;
    // units picks the label and converts nothing: 18 630 is 30 000 m/h already turned into miles,
    // and it prints as 18.63.
    uint32_t units, value;
    const char* big;  // four double cells from x
    const char* dec;  // the two decimals
    const char* unit;
  } cases[] = {
      {"printSpeed", 1, 0, "   0", "00", "Km/h"},
      {"printSpeed", 1, 9'999, "   9", "99", "Km/h"},
      {"printSpeed", 1, 10'000, "  10", "00", "Km/h"},
      {"printSpeed", 1, 999'999, " 999", "99", "Km/h"},
      {"printSpeed", 1, 1'000'000, "1000", "00", "Km/h"},
      {"printSpeed", 0, 18'630, "  18", "63", "MPH "},    // 30 000 m/h shown in miles
      {"printDistance", 1, 1'234, "   1", "23", "Km  "},  // 1 234 567 mm in whole metres
      {"printDistance", 1, 9'999'999, "9999", "99", "Km  "},
      {"printDistance", 0, 766, "   0", "76", "Mi  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.value));
    set("units", c.units);
    Frame f = draw_fresh(c.fn, {25, 30, c.value});
    EXPECT_EQ(text(f, 25, 30, 4, 2), c.big);
    // The layout is fixed: a double-size cell is 16 pixels wide, so the point stands at 25 + 4 *
    // 16 = 89, the decimals at 97 and the unit at 113, whatever the number.
    EXPECT_EQ(text(f, 89, 42, 1, 1), ".");
    EXPECT_EQ(text(f, 97, 42, 2, 1), c.dec);
    EXPECT_EQ(text(f, 113, 42, 4, 1), c.unit);
  }
  // A shorter value fully replaces a longer one.
  call_ok("lcd_clear");
  call_ok("printSpeed", {25, 30, 0});
  Frame clean = frame();
  // The long value fills all four cells, so the 0 printed after it has to blank three of them to
  // match the clean picture.
  call_ok("printSpeed", {25, 30, 1'000'000});
  call_ok("printSpeed", {25, 30, 0});
  EXPECT_TRUE(frame() == clean);
}

// Hours are not limited to two digits. Up to 99999 they are drawn double-size; from 100000 on they
// switch to single size so that the line still fits in the frame. 0xFFFFFFFF s is 1193046 h with
// 1695 s left, which is 28 min 15 s.
TEST_F(Screens, TimesShowEveryHourDigitInsideTheFrame) {
  struct Case {
    uint32_t seconds;
    int hour_size;
    const char* hours;
    const char* minutes;
    const char* secs;
  } cases[] = {
      {3725, 2, "01", "02", "05"},
      {0, 2, "00", "00", "00"},
      {99 * 3600 + 59 * 60 + 59, 2, "99", "59", "59"},
      {100 * 3600 + 60 + 1, 2, "100", "01", "01"},
      {99'999u * 3600 + 3599, 2, "99999", "59", "59"},
      {100'000u * 3600, 1, "100000", "00", "00"},
      {0xFFFFFFFFu, 1, "1193046", "28", "15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Frame f = draw_fresh("printTime", {25, 90, c.seconds});
    const int n = static_cast<int>(std::string(c.hours).size());
    // The rest of the line moves with the width of the hours. Five double-size digits take 80
    // pixels, so the seconds start at 25 + 80 + 48 = 153 and their three cells end at 176, the
    // last column allowed.
    const int w = n * 8 * c.hour_size;
    if (c.hour_size == 2) {
      EXPECT_EQ(text(f, 25, 90, n, 2), c.hours);
    } else {
      // Single-size hours sit 12 pixels lower, on the same row as the small seconds.
      EXPECT_EQ(text(f, 25, 102, n, 1), c.hours);
    }
    EXPECT_EQ(text(f, 25 + w, 90, 1, 2), ":");
    EXPECT_EQ(text(f, 25 + w + 16, 90, 2, 2), c.minutes);
    EXPECT_EQ(text(f, 25 + w + 48, 102, 3, 1), std::string(":") + c.secs);
    // Nothing drawn right of x 176 (the frame's inside) or outside the rows.
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        // The time's double-size row covers y 90 to 121, so any pixel above, below or beyond
        // column 176 has spilled out.
        if (x > 176 || y < 90 || y >= 122) {
          ASSERT_EQ(pixel(f, x, y), 0) << x << "," << y;
        }
      }
    }
  }
  // Whatever a longer time drew, a shorter one leaves exactly its own picture.
  const uint32_t order[] = {0xFFFFFFFFu, 3725, 99'999u * 3600, 100 * 3600, 3725, 100'000u * 3600, 0};
  call_ok("lcd_clear");
  for (uint32_t t : order) {
    SCOPED_TRACE(t);
    call_ok("printTime", {25, 90, t});
    // The frame has to be taken before draw_fresh, which clears the screen. Its drawing of t is
    // also what the next time in the list is drawn over.
    Frame drawn_over = frame();
    EXPECT_TRUE(drawn_over == draw_fresh("printTime", {25, 90, t}));
  }
}

TEST_F(Screens, TrendArrowOverTheFirstSpeedCell) {
  set("state", 1);
  set("topDisplay", 1);
  set("botDisplay", 0);
  // The arrow points up when the speed is above the average and down otherwise, equal included:
  // 11000 against 11000 is down. From 1 000 000 on the speed needs its first cell for the
  // thousands digit, so no arrow is drawn.
  struct Case {
    uint32_t cur, avg;
    int up, down;  // 1 drawn, 0 not
  } cases[] = {
      {12000, 11000, 1, 0}, {11000, 11000, 0, 1}, {9600, 12000, 0, 1}, {1'000'000, 0, 0, 0}, {999'999, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cur);
    set("currentSpeed", c.cur);
    set("avgSpeed", c.avg);
    Frame f = draw_fresh("refreshTop", {});
    EXPECT_EQ(top_label(f), "Speed");
    auto up = reader().char_at(f, 24, 30, 1, kBlack);
    auto down = reader().char_at(f, 24, 38, 1, kBlack);
    // Checked in both directions: the glyph must be there when expected and absent when not. The
    // down arrow sits 8 pixels below the up arrow, in the same column.
    EXPECT_EQ(up == std::optional<uint8_t>(0x80), c.up == 1);
    EXPECT_EQ(down == std::optional<uint8_t>(0x81), c.down == 1);
  }
  // Up then down then up again leaves no part of the other triangle.
  call_ok("lcd_clear");
  // The speed is drawn over its old picture here, with no clearing in between, except by the
  // draw_fresh that ends each round and leaves the opposite arrow for the next.
  for (auto [cur, avg] : {std::pair{12000u, 0u}, {0u, 12000u}, {12000u, 0u}, {0u, 12000u}}) {
    set("currentSpeed", cur);
    set("avgSpeed", avg);
    call_ok("refreshTop");
    Frame over = frame();
    EXPECT_TRUE(over == draw_fresh("refreshTop", {})) << cur;
  }
}

TEST_F(Screens, WheelPageShowsFourDigitsAndBlinksTheEditedOne) {
  set("state", 0);
  set("setup_state", 1);
  struct Case {
    // Lengths below 1000 keep four digits with leading zeros, unlike speeds, which are padded with
    // blanks.
    uint32_t wheel;
    const char* shown;
  } cases[] = {{2000, "2000"}, {999, "0999"}, {5, "0005"}, {0, "0000"}, {9999, "9999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wheel);
    set("wheelSize", c.wheel);
    set("setupLock", 1);
    set("tick_count", 1);  // browse mode: no blinking on odd ticks
    Frame f = draw_fresh("refreshDisplay", {});
    EXPECT_EQ(text(f, 25, 30, 8, 2), "Wheel L.");
    EXPECT_EQ(text(f, 45, 90, 6, 2), std::string(c.shown) + "mm");
  }
  // Edit mode: on odd ticks only the selected digit's cell is blank.
  set("wheelSize", 2468);
  set("setupLock", 0);
  // One double-size cell is 16 pixels, so each higher digit stands 16 further left: the units at
  // 93, the thousands at 45.
  const int cell_x[] = {93, 77, 61, 45};  // wheelDigit 0..3
  for (uint32_t digit = 0; digit < 4; ++digit) {
    set("wheelDigit", digit);
    set("tick_count", 2);
    // The even tick draws all four digits first. The odd tick then draws over them without a
    // clear, so the blank has to be written and is not just an empty screen.
    Frame even = draw_fresh("refreshDisplay", {});
    EXPECT_EQ(text(even, 45, 90, 6, 2), "2468mm");
    set("tick_count", 3);
    call_ok("refreshDisplay");
    Frame odd = frame();
    std::string want = "2468mm";
    // The string counts from the left and wheelDigit from the right: digit 0 is the character at
    // index 3.
    want[3 - digit] = ' ';
    EXPECT_EQ(text(odd, 45, 90, 6, 2), want) << digit;
    EXPECT_EQ(text(odd, cell_x[digit], 90, 1, 2), " ");
  }
  // From 1000 down to 999 nothing of the longer number stays.
  set("setupLock", 1);
  set("wheelSize", 1000);
  // 1000 stays on the screen when 999 is drawn over it, so the leading cell must turn into a 0.
  call_ok("lcd_clear");
  call_ok("refreshDisplay");
  set("wheelSize", 999);
  call_ok("refreshDisplay");
  Frame over = frame();
  EXPECT_TRUE(over == draw_fresh("refreshDisplay", {}));
}

TEST_F(Screens, SetupPagesTitlesValuesAndBlinking) {
  set("state", 0);
  struct Case {
    uint32_t page, contrast, units;
    const char* title;
    // A contrast that is none of the three settings, here 7, shows an empty value but is still
    // used as the grey of the drawing.
    const char* value;  // six double cells from x 25
  } cases[] = {
      {0, 15, 1, " Units  ", "  Km/H"}, {0, 15, 0, " Units  ", "  MPH "}, {2, 15, 1, "Contrast", " High "},
      {2, 10, 1, "Contrast", "Medium"}, {2, 5, 1, "Contrast", " Low  "},  {2, 7, 1, "Contrast", "      "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set("setup_state", c.page);
    set("contrast", c.contrast);
    set("units", c.units);
    set("setupLock", 0);
    set("tick_count", 4);
    Frame f = draw_fresh("refreshDisplay", {});
    EXPECT_EQ(text(f, 25, 30, 8, 2), c.title);
    EXPECT_EQ(text(f, 25, 90, 6, 2), c.value);
    // Everything is drawn in the contrast's grey.
    for (uint8_t p : f) ASSERT_TRUE(p == 0 || p == c.contrast);
    // Both points lie outside the title and the value, so the lines around the texts have to be
    // drawn in the same grey.
    EXPECT_EQ(pixel(f, 15, 5), static_cast<int>(c.contrast));
    EXPECT_EQ(pixel(f, 100, 70), static_cast<int>(c.contrast));
    set("tick_count", 5);
    // On an odd tick in edit mode the whole value goes blank, not one digit as on the wheel page.
    // The browse mode check after it keeps the odd tick, so the lock alone brings the value back.
    call_ok("refreshDisplay");
    EXPECT_EQ(text(25, 90, 6, 2), "      ");
    set("setupLock", 1);  // browse mode: no blink phase
    call_ok("refreshDisplay");
    EXPECT_EQ(text(25, 90, 6, 2), c.value);
  }

  // Clock page: the selected field blanks on odd ticks in edit mode.
  set("contrast", 15);
  set("setup_state", 3);
  set("hsetup", 9);
  set("msetup", 41);
  set("ssetup", 3);
  set("setupLock", 0);
  // Digit 0 blanks the seconds, 1 the minutes and 2 the hours; the colons stay in all three.
  const char* blinked[] = {"09:41:  ", "09:  :03", "  :41:03"};  // clockDigit 0, 1, 2
  for (uint32_t d = 0; d < 3; ++d) {
    set("clockDigit", d);
    set("tick_count", 6);
    Frame f = draw_fresh("refreshDisplay", {});
    EXPECT_EQ(text(f, 25, 30, 8, 2), " Clock  ");
    EXPECT_EQ(text(f, 25, 90, 8, 2), "09:41:03");
    set("tick_count", 7);
    // Drawn over the even tick's picture, so the two cells of the field must be overwritten with
    // blanks.
    call_ok("refreshDisplay");
    EXPECT_EQ(text(25, 90, 8, 2), blinked[d]) << d;
  }
}

TEST_F(Screens, NormalPagesLabelsAndValues) {
  set("state", 1);
  set("currentSpeed", 12000);
  set("avgSpeed", 9600);
  set("maxSpeed", 14400);
  set("currentDistance", 1'234'567);
  set("totalDistance", 98'765'432);
  set("elapsedTime", 3725);
  set("totalTime", 100 * 3600 + 5);
  struct Case {
    // Top pages 0 to 3 are time, speed, total time and total distance; bottom pages 0 to 3 are
    // trip distance, trip time, average and maximum speed.
    uint32_t top, bot, units;
    const char* top_label;
    const char* bot_label;
    // Enough to tell the values apart. In kilometres the trip is 1234 m, so the whole part is 1;
    // in miles it is 766 and the whole part is 0. The maximum, 14400, turns from 14 into 8.
    const char* bot_big;  // double cells from (25, 90)
  } cases[] = {
      {1, 0, 1, "Speed", "Trip Distance", "   1"},
      {2, 1, 1, "Total Time", "Trip Time", "01:0"},
      {3, 2, 1, "Total Distance", "Average Trip Speed", "   9"},
      {0, 3, 1, "Time", "Max Speed", "  14"},
      {1, 0, 0, "Speed", "Trip Distance", "   0"},
      {3, 3, 0, "Total Distance", "Max Speed", "   8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_label);
    set("topDisplay", c.top);
    set("botDisplay", c.bot);
    set("units", c.units);
    Frame f = draw_fresh("refreshDisplay", {});
    EXPECT_EQ(top_label(f), c.top_label);
    EXPECT_EQ(bot_label(f), c.bot_label);
    EXPECT_EQ(text(f, 25, 90, 4, 2), c.bot_big);
  }
  // The values of the mixed pages in full.
  set("units", 1);
  set("topDisplay", 3);
  set("botDisplay", 2);
  // Millimetres are cut to whole metres before printing: 98 765 432 mm is 98 765 m and shows as
  // 98.76.
  Frame f = draw_fresh("refreshDisplay", {});
  EXPECT_EQ(text(f, 25, 30, 4, 2) + text(f, 89, 42, 7, 1), "  98.76Km  ");
  EXPECT_EQ(text(f, 25, 90, 4, 2) + text(f, 89, 102, 7, 1), "   9.60Km/h");
  set("units", 0);
  // Miles come from the same metres: 98 765 * 621 / 1000 is 61 333, shown as 61.33, and 9600 gives
  // 5961, shown as 5.96.
  f = draw_fresh("refreshDisplay", {});
  EXPECT_EQ(text(f, 25, 30, 4, 2) + text(f, 89, 42, 7, 1), "  61.33Mi  ");
  EXPECT_EQ(text(f, 25, 90, 4, 2) + text(f, 89, 102, 7, 1), "   5.96MPH ");
  set("topDisplay", 2);
  set("botDisplay", 1);
  // 360 005 s has three hour digits, so hours and minutes fill six double-size cells and the
  // seconds start at 25 + 6 * 16 = 121. The trip's two digits need five cells, which puts its
  // seconds at 105.
  f = draw_fresh("refreshDisplay", {});
  EXPECT_EQ(text(f, 25, 30, 6, 2) + text(f, 121, 42, 3, 1), "100:00:05");
  EXPECT_EQ(text(f, 25, 90, 5, 2) + text(f, 105, 102, 3, 1), "01:02:05");
}

}  // namespace
}  // namespace ev40::test
