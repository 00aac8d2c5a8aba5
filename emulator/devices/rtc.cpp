#include "devices/rtc.h"

#include "core/state.h"

namespace ev40 {

namespace {

// Implemented bits of the BCD time fields (sec .. year), from the table.
constexpr uint8_t time_mask(unsigned field) {
  return static_cast<uint8_t>(Rtc::kRegs[Rtc::BCDSEC + field].write_mask);
}

constexpr Rtc::Bcd kInitialTime = {0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x00};  // 2000-01-01 00:00:00

// One step of a two-digit BCD counter.
constexpr uint8_t bcd_inc(uint8_t v) {
  unsigned lo = (v & 0xFu) + 1, hi = v >> 4;
  if (lo > 9) {
    lo = 0;
    ++hi;
  }
  return static_cast<uint8_t>((hi << 4) | lo);
}

constexpr unsigned bcd_value(uint8_t v) {
  return (v >> 4) * 10u + (v & 0xFu);
}

// Last day of a month, in BCD.
constexpr uint8_t month_length(uint8_t mon, uint8_t year) {
  switch (mon) {
    case 0x02:
      return bcd_value(year) % 4 == 0 ? 0x29 : 0x28;
    case 0x04:
    case 0x06:
    case 0x09:
    case 0x11:
      return 0x30;
    default:
      return 0x31;
  }
}

}  // namespace

Rtc::Rtc(Scheduler& sched, IrqSink& irq)
    : Device("rtc", kBase, kSize, kRegs),
      sched_(sched),
      irq_(irq),
      time_(kInitialTime),
      phase_(sched_.now()),
      next_second_(phase_ + kPsPerSecond),
      tick_(sched, [this](Picos when) { on_tick(when); }) {
  schedule_second();
}

Rtc::~Rtc() {
  sched_.cancel(second_event_);
}

void Rtc::on_reset() {
  // The date and time run on the backup battery: only the control side resets.
  Picos now = sched_.now();
  while (next_second_ <= now) {  // seconds whose event a cleared scheduler dropped
    advance_second(time_);
    next_second_ += kPsPerSecond;
  }
  tick_.hold(0);
  schedule_second();
}

void Rtc::advance_second(Bcd& t) {
  t[kSec] = bcd_inc(t[kSec]) & time_mask(kSec);
  if (t[kSec] < 0x60) return;
  t[kSec] = 0;
  t[kMin] = bcd_inc(t[kMin]) & time_mask(kMin);
  if (t[kMin] < 0x60) return;
  t[kMin] = 0;
  t[kHour] = bcd_inc(t[kHour]) & time_mask(kHour);
  if (t[kHour] < 0x24) return;
  t[kHour] = 0;
  t[kWeekday] = static_cast<uint8_t>(t[kWeekday] >= 7 ? 1 : t[kWeekday] + 1);
  t[kDay] = bcd_inc(t[kDay]) & time_mask(kDay);
  if (t[kDay] <= month_length(t[kMon], t[kYear])) return;
  t[kDay] = 1;
  t[kMon] = bcd_inc(t[kMon]) & time_mask(kMon);
  if (t[kMon] <= 0x12) return;
  t[kMon] = 1;
  t[kYear] = bcd_inc(t[kYear]);
  if (t[kYear] >= 0xA0) t[kYear] = 0;
}

void Rtc::schedule_second() {
  sched_.cancel(second_event_);
  second_event_ = sched_.schedule_at(next_second_, [this](Picos when) { on_second(when); });
}

void Rtc::on_second(Picos when) {
  second_event_ = 0;
  advance_second(time_);
  next_second_ = when + kPsPerSecond;
  schedule_second();
  if (alarm_matches()) request(irq::kRtc);
}

bool Rtc::alarm_matches() const {
  uint32_t rtcalm = stored(RTCALM);
  if (!RTCALM_ALMEN.in(rtcalm) || !RTCALM_FIELDS.in(rtcalm)) return false;
  for (unsigned r = ALMSEC; r <= ALMYEAR; ++r) {
    if ((rtcalm & (1u << (r - ALMSEC))) && time_[row(r).unit] != stored(r)) return false;
  }
  return true;
}

// Tick counter loaded with n: the edge that finds it at 0, the (n+1)-th
// 128 Hz edge from now, ticks.
void Rtc::load_tick_counter() {
  uint32_t ticnt = stored(TICNT);
  if (!TICNT_ENABLE.in(ticnt)) {
    tick_.hold(0);
    return;
  }
  Picos now = sched_.now();
  Picos last_edge = phase_ + (now - phase_) / kTickEdge * kTickEdge;
  uint32_t n = TICNT_COUNT.get(ticnt);
  tick_.start(n, last_edge, DownCounter::Tick{kTickEdge, 1}, uint64_t{n} + 1);
}

void Rtc::on_tick(Picos when) {
  uint32_t n = TICNT_COUNT.get(stored(TICNT));
  tick_.start(n, when, DownCounter::Tick{kTickEdge, 1}, uint64_t{n} + 1);
  request(irq::kTick);
}

void Rtc::restart_divider() {
  Picos now = sched_.now();
  bool ticking = tick_.clocked();
  Picos next = tick_.end_time();
  phase_ = now;
  next_second_ = now + kPsPerSecond;
  schedule_second();
  if (ticking) {
    // The tick counter keeps its count of edges still to come.
    Picos left = next > now ? next - now : 0;
    tick_.start(tick_.start_count(), now, DownCounter::Tick{kTickEdge, 1}, (left + kTickEdge - 1) / kTickEdge);
  }
}

// Both sources are edge requests: an ended tick count or a matching second.
void Rtc::request(unsigned source) {
  irq_.raise(source);
}

// RTCRST with SRSTEN: the seconds at or above the boundary go to 0 with a
// carry into the minutes, below it to 0 without.
void Rtc::round_second(uint8_t boundary) {
  if (time_[kSec] >= boundary) {
    time_[kSec] = 0x59;
    advance_second(time_);  // to :00 with the carry into the minutes
  } else {
    time_[kSec] = 0;
  }
  restart_divider();
}

uint32_t Rtc::value(const RegDef& reg) const {
  switch (reg.id) {
    case ALMSEC:
    case ALMMIN:
    case ALMHOUR:
    case ALMDAY:
    case ALMMON:
    case ALMYEAR:
      return open() ? stored(reg) : 0;
    case BCDSEC:
    case BCDMIN:
    case BCDHOUR:
    case BCDDAY:
    case BCDDATE:
    case BCDMON:
    case BCDYEAR:
      return open() ? time_[reg.unit] : 0;
    default:
      return stored(reg);
  }
}

void Rtc::on_write(const RegDef& reg, uint32_t old, uint32_t /*written*/) {
  switch (reg.id) {
    case RTCCON:
      if (RTCCON_CLKRST.in(stored(RTCCON))) restart_divider();
      break;
    case ALMSEC:
    case ALMMIN:
    case ALMHOUR:
    case ALMDAY:
    case ALMMON:
    case ALMYEAR:
      if (!open()) stored(reg) = old;  // closed: the write is ignored
      break;
    case RTCRST: {
      uint32_t rtcrst = stored(RTCRST);
      if (!RTCRST_SRSTEN.in(rtcrst)) break;
      switch (RTCRST_SECCR.get(rtcrst)) {
        case 3:
          round_second(0x30);
          break;
        case 4:
          round_second(0x40);
          break;
        case 5:
          round_second(0x50);
          break;
        default:
          break;
      }
      break;
    }
    case BCDSEC:
    case BCDMIN:
    case BCDHOUR:
    case BCDDAY:
    case BCDDATE:
    case BCDMON:
    case BCDYEAR:
      if (open()) time_[reg.unit] = static_cast<uint8_t>(stored(reg));
      break;
    case TICNT:
      load_tick_counter();
      break;
    default:
      break;
  }
}

uint64_t Rtc::stable_until(const RegDef& reg) const {
  if (reg.id >= BCDSEC && reg.id <= BCDYEAR) return next_second_;
  return kNever;
}

void Rtc::save_state(StateWriter& w) const {
  w.bytes(time_.data(), time_.size());
  w.u64(phase_);
  w.u64(next_second_);
  sched_.save_event(w, second_event_);
  tick_.save(w);
}

void Rtc::load_state(StateReader& r) {
  sched_.cancel(second_event_);
  r.bytes(time_.data(), time_.size());
  phase_ = r.u64();
  next_second_ = r.u64();
  second_event_ = sched_.load_event(r, [this](Picos when) { on_second(when); });
  tick_.load(r);
}

}  // namespace ev40
