#include "devices/rtc.h"

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {

constexpr uint32_t kRtccon = 0x00, kRtcalm = 0x10, kAlmFirst = 0x14, kAlmLast = 0x28, kRtcrst = 0x2C, kBcdFirst = 0x30,
                   kBcdLast = 0x48, kTicnt = 0x4C;

constexpr RegDef kRegs[] = {
    {"RTCCON", 0x00, 0, Access::RW},  {"RTCALM", 0x10, 0, Access::RW},  {"ALMSEC", 0x14, 0, Access::RW},
    {"ALMMIN", 0x18, 0, Access::RW},  {"ALMHOUR", 0x1C, 0, Access::RW}, {"ALMDAY", 0x20, 0, Access::RW},
    {"ALMMON", 0x24, 0, Access::RW},  {"ALMYEAR", 0x28, 0, Access::RW}, {"RTCRST", 0x2C, 0, Access::RW},
    {"BCDSEC", 0x30, 0, Access::RW},  {"BCDMIN", 0x34, 0, Access::RW},  {"BCDHOUR", 0x38, 0, Access::RW},
    {"BCDDAY", 0x3C, 0, Access::RW},  {"BCDDATE", 0x40, 0, Access::RW}, {"BCDMON", 0x44, 0, Access::RW},
    {"BCDYEAR", 0x48, 0, Access::RW}, {"TICNT", 0x4C, 0, Access::RW},
};

// Implemented bits of the BCD time registers (sec .. year) and of the alarm
// registers (sec, min, hour, day, mon, year).
constexpr uint8_t kTimeMask[Rtc::kFields] = {0x7F, 0x7F, 0x3F, 0x3F, 0x07, 0x1F, 0xFF};
constexpr uint8_t kAlarmMask[6] = {0x7F, 0x7F, 0x3F, 0x3F, 0x1F, 0xFF};
// Alarm register index -> time field.
constexpr Rtc::Field kAlarmField[6] = {Rtc::kSec, Rtc::kMin, Rtc::kHour, Rtc::kDay, Rtc::kMon, Rtc::kYear};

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
    : Device("rtc", kBase, kSize),
      sched_(sched),
      irq_(irq),
      time_(kInitialTime),
      phase_(sched_.now()),
      next_second_(phase_ + kPsPerSecond) {
  schedule_second();
}

Rtc::~Rtc() {
  sched_.cancel(second_event_);
  sched_.cancel(tick_event_);
}

std::span<const RegDef> Rtc::registers() const {
  return kRegs;
}

void Rtc::reset() {
  // The date and time run on the backup battery: only the control side resets.
  Picos now = sched_.now();
  while (next_second_ <= now) {  // seconds whose event a cleared scheduler dropped
    advance_second(time_);
    next_second_ += kPsPerSecond;
  }
  rtccon_ = rtcalm_ = rtcrst_ = ticnt_ = 0;
  sched_.cancel(tick_event_);
  schedule_second();
}

void Rtc::advance_second(Bcd& t) {
  t[kSec] = bcd_inc(t[kSec]) & kTimeMask[kSec];
  if (t[kSec] < 0x60) return;
  t[kSec] = 0;
  t[kMin] = bcd_inc(t[kMin]) & kTimeMask[kMin];
  if (t[kMin] < 0x60) return;
  t[kMin] = 0;
  t[kHour] = bcd_inc(t[kHour]) & kTimeMask[kHour];
  if (t[kHour] < 0x24) return;
  t[kHour] = 0;
  t[kWeekday] = static_cast<uint8_t>(t[kWeekday] >= 7 ? 1 : t[kWeekday] + 1);
  t[kDay] = bcd_inc(t[kDay]) & kTimeMask[kDay];
  if (t[kDay] <= month_length(t[kMon], t[kYear])) return;
  t[kDay] = 1;
  t[kMon] = bcd_inc(t[kMon]) & kTimeMask[kMon];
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
  if (!(rtcalm_ & 0x40) || !(rtcalm_ & 0x3F)) return false;
  for (unsigned i = 0; i < 6; ++i) {
    if ((rtcalm_ & (1u << i)) && time_[kAlarmField[i]] != alarm_[i]) return false;
  }
  return true;
}

void Rtc::schedule_tick() {
  sched_.cancel(tick_event_);
  if (!(ticnt_ & 0x80)) return;
  tick_event_ = sched_.schedule_at(next_tick_, [this](Picos when) { on_tick(when); });
}

void Rtc::on_tick(Picos when) {
  tick_event_ = 0;
  next_tick_ = when + ((ticnt_ & 0x7Fu) + 1) * kTickEdge;
  schedule_tick();
  request(irq::kTick);
}

void Rtc::restart_divider() {
  Picos now = sched_.now();
  if (ticnt_ & 0x80) {
    // The tick counter keeps its count of edges still to come.
    Picos left = next_tick_ > now ? next_tick_ - now : 0;
    next_tick_ = now + (left + kTickEdge - 1) / kTickEdge * kTickEdge;
  }
  phase_ = now;
  next_second_ = now + kPsPerSecond;
  schedule_second();
  schedule_tick();
}

// Both sources are edge requests: an ended tick count or a matching second.
void Rtc::request(unsigned source) {
  irq_.raise(source);
}

uint32_t Rtc::read(const RegDef& reg, uint32_t offset, unsigned width) {
  bool open = rtccon_ & 1u;
  uint32_t v = 0;
  if (reg.offset == kRtccon) {
    v = rtccon_;
  } else if (reg.offset == kRtcalm) {
    v = rtcalm_;
  } else if (reg.offset >= kAlmFirst && reg.offset <= kAlmLast) {
    v = open ? alarm_[(reg.offset - kAlmFirst) / 4] : 0;
  } else if (reg.offset == kRtcrst) {
    v = rtcrst_;
  } else if (reg.offset >= kBcdFirst && reg.offset <= kBcdLast) {
    v = open ? time_[(reg.offset - kBcdFirst) / 4] : 0;
  } else if (reg.offset == kTicnt) {
    v = ticnt_;
  }
  return lanes::extract(v, reg, offset, width);
}

void Rtc::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned /*width*/) {
  // The value sits in bits 7..0: a store to an upper lane holds nothing.
  if (!lanes::covers_lane0(reg, offset)) return;
  uint8_t v = static_cast<uint8_t>(value);
  bool open = rtccon_ & 1u;
  if (reg.offset == kRtccon) {
    rtccon_ = v & 0x0Fu;
    if (rtccon_ & 0x8u) restart_divider();
  } else if (reg.offset == kRtcalm) {
    rtcalm_ = v & 0x7Fu;
  } else if (reg.offset >= kAlmFirst && reg.offset <= kAlmLast) {
    unsigned i = (reg.offset - kAlmFirst) / 4;
    if (open) alarm_[i] = v & kAlarmMask[i];
  } else if (reg.offset == kRtcrst) {
    rtcrst_ = v & 0x0Fu;
    if (rtcrst_ & 0x8u) {
      uint8_t boundary = 0;
      switch (rtcrst_ & 7u) {
        case 3:
          boundary = 0x30;
          break;
        case 4:
          boundary = 0x40;
          break;
        case 5:
          boundary = 0x50;
          break;
        default:
          break;
      }
      if (boundary != 0) {
        if (time_[kSec] >= boundary) {
          time_[kSec] = 0x59;
          advance_second(time_);  // to :00 with the carry into the minutes
        } else {
          time_[kSec] = 0;
        }
        restart_divider();
      }
    }
  } else if (reg.offset >= kBcdFirst && reg.offset <= kBcdLast) {
    unsigned i = (reg.offset - kBcdFirst) / 4;
    if (open) time_[i] = v & kTimeMask[i];
  } else if (reg.offset == kTicnt) {
    ticnt_ = v;
    sched_.cancel(tick_event_);
    if (ticnt_ & 0x80) {
      // Tick counter loaded with n: the (n+1)-th 128 Hz edge from now ticks.
      Picos now = sched_.now();
      Picos first_edge = phase_ + ((now - phase_) / kTickEdge + 1) * kTickEdge;
      next_tick_ = first_edge + (ticnt_ & 0x7Fu) * kTickEdge;
      schedule_tick();
    }
  }
}

uint64_t Rtc::stable_until(const RegDef& reg) const {
  if (reg.offset >= kBcdFirst && reg.offset <= kBcdLast) return next_second_;
  return kNever;
}

}  // namespace ev40
