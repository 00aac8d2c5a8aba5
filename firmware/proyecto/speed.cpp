// The cycle computer: ride state and measurement, the settings record, the
// key handler with the setup editor, and the screens.
//
// Everything here except speed_init runs inside the keypad or the RTC tick
// interrupt handler; the two never nest, so each sees the other's changes
// whole.
#include "speed.h"

#include "at24c04.h"
#include "keypad.h"
#include "lcd.h"
#include "rtc.h"
#include "timers.h"

// ---------------------------------------------------------------------------
// Application state
// ---------------------------------------------------------------------------

extern "C" {

uint16 wheelSize;
uint32 totalDistance;
uint32 totalTime;
uint8 contrast;
uint8 units;
uint8 state;
uint8 topDisplay;
uint8 botDisplay;
uint8 setup_state;
uint8 setupLock;
uint8 wheelDigit;
uint8 clockDigit;
uint8 hsetup;
uint8 msetup;
uint8 ssetup;
rtc_time_t rtc_time;
uint32 currentSpeed;
uint32 currentDistance;
uint32 maxSpeed;
uint32 avgSpeed;
uint32 elapsedTime;
uint8 tick_count;
uint8 wheelTick_count;

}  // extern "C"

// ---------------------------------------------------------------------------
// Build time of day and date, from the compiler's __TIME__ ("hh:mm:ss") and
// __DATE__ ("Mmm dd yyyy", the day with a leading blank below 10).
// ---------------------------------------------------------------------------

namespace {

constexpr uint8 two_digits(char tens, char ones) {
  return (uint8)((tens == ' ' ? 0 : tens - '0') * 10 + (ones - '0'));
}

constexpr uint8 BUILD_HOUR = two_digits(__TIME__[0], __TIME__[1]);
constexpr uint8 BUILD_MIN = two_digits(__TIME__[3], __TIME__[4]);
constexpr uint8 BUILD_SEC = two_digits(__TIME__[6], __TIME__[7]);

constexpr uint8 build_month(const char* d) {
  const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (uint8 m = 0; m < 12; m++) {
    if (names[3 * m] == d[0] && names[3 * m + 1] == d[1] && names[3 * m + 2] == d[2]) return (uint8)(m + 1);
  }
  return 1;
}

constexpr uint8 BUILD_MDAY = two_digits(__DATE__[4], __DATE__[5]);
constexpr uint8 BUILD_MON = build_month(__DATE__);
constexpr uint16 BUILD_YEAR =
    (uint16)((__DATE__[7] - '0') * 1000 + (__DATE__[8] - '0') * 100 + (__DATE__[9] - '0') * 10 + (__DATE__[10] - '0'));

// Day of the week of a Gregorian date, 1 Sunday .. 7 Saturday.
constexpr uint8 week_day(uint16 year, uint8 mon, uint8 mday) {
  const uint8 offset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  uint32 y = mon < 3 ? year - 1u : year;
  return (uint8)((y + y / 4 - y / 100 + y / 400 + offset[mon - 1] + mday) % 7 + 1);
}

constexpr uint8 BUILD_WDAY = week_day(BUILD_YEAR, BUILD_MON, BUILD_MDAY);

}  // namespace

// ---------------------------------------------------------------------------
// Ride state and measurement
// ---------------------------------------------------------------------------

extern "C" void speed_init(void) {
  if (loadData()) {
    state = ST_NRMAL;
    topDisplay = TD_SPEED;
    botDisplay = BD_DIST;
  } else {
    wheelSize = 2000;
    totalDistance = 0;
    totalTime = 0;
    contrast = 15;
    units = KMPH;
    state = ST_SETUP;
    topDisplay = TD_SETUP;
    botDisplay = BD_STUP;
  }

  setup_state = SETUP_UNITS;
  wheelDigit = 3;
  setupLock = 1;
  clockDigit = 2;
  hsetup = 0;
  msetup = 0;

  // The clock restarts from the build time at every power-up. The build
  // date goes with it, so the clock holds a real calendar date.
  rtc_time.hour = BUILD_HOUR;
  rtc_time.min = BUILD_MIN;
  rtc_time.sec = BUILD_SEC;
  rtc_time.mday = BUILD_MDAY;
  rtc_time.wday = BUILD_WDAY;
  rtc_time.mon = BUILD_MON;
  rtc_time.year = (uint8)(BUILD_YEAR % 100);
  rtc_puttime(&rtc_time);

  currentSpeed = 0;
  currentDistance = 0;
  maxSpeed = 0;
  avgSpeed = 0;
  tick_count = 0;
  wheelTick_count = 0;
  elapsedTime = 0;
}

extern "C" void tick(void) {
  tick_count++;

  if (state == ST_NRMAL) {
    // One second every two ticks, counted before the 3-second step so that
    // elapsedTime is never 0 when the average is taken.
    if ((tick_count & 1) == 0) {
      elapsedTime++;
      totalTime++;
    }

    if (tick_count % 6 == 0) {
      const uint32 distance = (uint32)wheelTick_count * wheelSize;
      currentDistance += distance;
      totalDistance += distance;
      // The distance of 3 s in m/h: distance x 3600 / 3000, taken as x 6 / 5
      // (the same value) so that no window can overflow 32 bits.
      currentSpeed = distance * 6 / 5;
      if (currentSpeed > maxSpeed) maxSpeed = currentSpeed;
      avgSpeed = (uint32)(((uint64)currentDistance * 3600 / 1000) / elapsedTime);
      wheelTick_count = 0;
    }

    if (tick_count == SAVE_FREQ) {
      saveData();
      tick_count = 0;
    }
  }

  refreshDisplay();
}

extern "C" uint32 toMiles(uint32 distance) {
  return distance * 621 / 1000;
}

extern "C" uint32 toMPH(uint32 speed) {
  return toMiles(speed);
}

// ---------------------------------------------------------------------------
// Settings record (EEPROM bytes 0..23; bytes 10 and 11 are not part of it)
// ---------------------------------------------------------------------------

namespace {

uint16 crc16(const uint8* data, uint16 len) {
  uint16 crc = 0xffff;
  for (uint16 i = 0; i < len; i++) {
    crc = (uint16)(crc ^ (uint16)(data[i] << 8));
    for (uint8 b = 0; b < 8; b++) crc = (crc & 0x8000) ? (uint16)((crc << 1) ^ 0x1021) : (uint16)(crc << 1);
  }
  return crc;
}

// The record's value bytes (12..23) as saveData writes them.
void record_values(uint8* v) {
  v[0] = (uint8)(wheelSize >> 8);
  v[1] = (uint8)wheelSize;
  for (uint16 i = 0; i < 4; i++) {
    v[2 + i] = (uint8)(totalDistance >> (24 - 8 * i));
    v[6 + i] = (uint8)(totalTime >> (24 - 8 * i));
  }
  v[10] = contrast;
  v[11] = units;
}

// A record loaded from EEPROM is replaced by the checked copy when the copy
// is intact, its record write was never confirmed, and the record differs
// from it: the power failed while the record was being written.
void mend_from_copy(void) {
  uint8 copy[REC_COPY_LEN];
  uint8 commit;
  at24c04_read(REC_COPY, copy, REC_COPY_LEN);
  at24c04_byteread(REC_COMMIT, &commit);
  uint16 crc = (uint16)((copy[REC_COPY_CRC] << 8) | copy[REC_COPY_CRC + 1]);
  if (crc16(copy, REC_COPY_CRC) != crc) return;
  if (commit == copy[REC_COPY_SEQ]) return;
  uint8 rec[REC_VALUES_LEN];
  record_values(rec);
  boolean same = TRUE;
  for (uint16 i = 0; i < REC_VALUES_LEN; i++) same = same && rec[i] == copy[i];
  if (same) return;
  wheelSize = (uint16)(copy[0] * 256 + copy[1]);
  totalDistance = ((uint32)copy[2] << 24) | ((uint32)copy[3] << 16) | ((uint32)copy[4] << 8) | copy[5];
  totalTime = ((uint32)copy[6] << 24) | ((uint32)copy[7] << 16) | ((uint32)copy[8] << 8) | copy[9];
  contrast = copy[10];
  units = copy[11];
}

}  // namespace

extern "C" int loadData(void) {
  uint8 buffer[DEVICE_ID_LEN];
  const char* id = DEVICE_ID;

  for (uint16 i = 0; i < DEVICE_ID_LEN; i++) {
    at24c04_byteread(i, &buffer[i]);
    if (buffer[i] != (uint8)id[i]) return 0;
  }

  at24c04_byteread(REC_WHEELSIZE, &buffer[0]);
  at24c04_byteread(REC_WHEELSIZE + 1, &buffer[1]);
  wheelSize = (uint16)(buffer[0] * 256 + buffer[1]);

  for (uint16 i = 0; i < 4; i++) at24c04_byteread(REC_TOTALDIST + i, &buffer[i]);
  totalDistance = ((uint32)buffer[0] << 24) | ((uint32)buffer[1] << 16) | ((uint32)buffer[2] << 8) | buffer[3];

  for (uint16 i = 0; i < 4; i++) at24c04_byteread(REC_TOTALTIME + i, &buffer[i]);
  totalTime = ((uint32)buffer[0] << 24) | ((uint32)buffer[1] << 16) | ((uint32)buffer[2] << 8) | buffer[3];

  at24c04_byteread(REC_CONTRAST, &contrast);
  at24c04_byteread(REC_UNITS, &units);
  mend_from_copy();
  return 1;
}

extern "C" void saveData(void) {
  // The checked copy first, under a sequence number the commit byte does
  // not hold yet; the commit byte takes it once the record is complete.
  uint8 copy[REC_COPY_LEN];
  uint8 commit;
  at24c04_byteread(REC_COMMIT, &commit);
  record_values(copy);
  copy[REC_COPY_SEQ] = (uint8)(commit + 1);
  uint16 crc = crc16(copy, REC_COPY_CRC);
  copy[REC_COPY_CRC] = (uint8)(crc >> 8);
  copy[REC_COPY_CRC + 1] = (uint8)crc;
  at24c04_pagewrite(REC_COPY, copy, REC_COPY_LEN);

  at24c04_bytewrite(REC_WHEELSIZE, (uint8)(wheelSize >> 8));
  at24c04_bytewrite(REC_WHEELSIZE + 1, (uint8)wheelSize);

  at24c04_bytewrite(REC_TOTALDIST, (uint8)(totalDistance >> 24));
  at24c04_bytewrite(REC_TOTALDIST + 1, (uint8)(totalDistance >> 16));
  at24c04_bytewrite(REC_TOTALDIST + 2, (uint8)(totalDistance >> 8));
  at24c04_bytewrite(REC_TOTALDIST + 3, (uint8)totalDistance);

  at24c04_bytewrite(REC_TOTALTIME, (uint8)(totalTime >> 24));
  at24c04_bytewrite(REC_TOTALTIME + 1, (uint8)(totalTime >> 16));
  at24c04_bytewrite(REC_TOTALTIME + 2, (uint8)(totalTime >> 8));
  at24c04_bytewrite(REC_TOTALTIME + 3, (uint8)totalTime);

  at24c04_bytewrite(REC_CONTRAST, contrast);
  at24c04_bytewrite(REC_UNITS, units);

  // The identifier last: a first save cut short leaves no valid record.
  const char* id = DEVICE_ID;
  for (uint16 i = 0; i < DEVICE_ID_LEN; i++) at24c04_bytewrite(i, (uint8)id[i]);

  at24c04_bytewrite(REC_COMMIT, copy[REC_COPY_SEQ]);
}

// ---------------------------------------------------------------------------
// Keys and setup editor
// ---------------------------------------------------------------------------

namespace {

// How long the key handler looks for the key that raised its request.
constexpr uint16 KEY_SEEN_MS = 30;

// TRUE once a key is down, FALSE if none is within KEY_SEEN_MS. A request
// served late (while the tick handler wrote the settings record, say) can
// find its press already over; reading it would then wait for the next
// press with every other interrupt held off, so the display and the clocks
// would stop. A contact still bouncing shows within the debounce time.
boolean key_down(void) {
  for (uint16 ms = 0; ms < KEY_SEEN_MS; ms++) {
    if (keypad_scan() != KEYPAD_FAILURE) return TRUE;
    sw_delay_ms(1);
  }
  return keypad_scan() != KEYPAD_FAILURE ? TRUE : FALSE;
}

}  // namespace

extern "C" void switchState(void) {
  uint8 scancode;
  uint16 time = 0;

  if (state != ST_SETUP && state != ST_NRMAL) return;
  if (!key_down()) return;

  if (state == ST_SETUP) {
    scancode = keypad_getchartime(&time);
    if (scancode == KEYPAD_TIMEOUT || scancode == KEYPAD_FAILURE) return;
    switch (scancode) {
      case RESET:
        setupDecrease();
        break;
      case MODE2:
        setupIncrease();
        break;
      case SET:
        startSet();
        break;
      case MODE1:
        cycleSetup();
        break;
      default:
        break;
    }
  } else if (state == ST_NRMAL) {
    scancode = keypad_getchartime(&time);
    switch (scancode) {
      case RESET:
        if (time >= LONG_PRESS_MS) {
          totalTime = 0;
          elapsedTime = 0;
          totalDistance = 0;
          currentDistance = 0;
        }
        break;
      case MODE2:
        toggleMode2();
        lcd_clear();
        break;
      case SET:
        if (time >= LONG_PRESS_MS) {
          setup_state = SETUP_UNITS;
          state = ST_SETUP;
          lcd_clear();
        }
        break;
      case MODE1:
        toggleMode1();
        lcd_clear();
        break;
      default:  // other keys, KEYPAD_TIMEOUT, KEYPAD_FAILURE
        break;
    }
  }
}

extern "C" void toggleMode1(void) {
  botDisplay++;
  if (botDisplay > 3) botDisplay = 0;
}

extern "C" void toggleMode2(void) {
  topDisplay++;
  if (topDisplay > 3) topDisplay = 0;
}

namespace {

constexpr uint16 digit_weight(uint8 digit) {
  return digit == 0 ? 1 : digit == 1 ? 10 : digit == 2 ? 100 : 1000;
}

}  // namespace

extern "C" void setupIncrease(void) {
  if (setupLock) return;

  switch (setup_state) {
    case SETUP_UNITS:
      units = units == KMPH ? MIPH : KMPH;
      break;
    case SETUP_WHEEL:
      if (wheelDigit <= 3) {
        const uint16 w = digit_weight(wheelDigit);
        if ((wheelSize / w) % 10 == 9) {
          wheelSize = (uint16)(wheelSize - 9 * w);
        } else {
          wheelSize = (uint16)(wheelSize + w);
        }
      }
      break;
    case SETUP_CONTRAST:
      contrast = contrast == 15 ? 5 : contrast == 10 ? 15 : 10;
      break;
    case SETUP_CLOCK:
      if (clockDigit == 2) {
        hsetup++;
        if (hsetup > 23) hsetup = 0;
      } else if (clockDigit == 1) {
        msetup++;
        if (msetup > 59) msetup = 0;
      } else if (clockDigit == 0) {
        ssetup++;
        if (ssetup > 59) ssetup = 0;
      }
      break;
    default:
      break;
  }
}

extern "C" void setupDecrease(void) {
  if (setupLock) return;

  switch (setup_state) {
    case SETUP_UNITS:
      units = units ? MIPH : KMPH;
      break;
    case SETUP_WHEEL:
      if (wheelDigit <= 3) {
        const uint16 w = digit_weight(wheelDigit);
        if ((wheelSize / w) % 10 == 0) {
          wheelSize = (uint16)(wheelSize + 9 * w);
        } else {
          wheelSize = (uint16)(wheelSize - w);
        }
      }
      break;
    case SETUP_CONTRAST:
      contrast = contrast == 15 ? 10 : contrast == 10 ? 5 : 15;
      break;
    case SETUP_CLOCK:
      if (clockDigit == 2) {
        hsetup = hsetup == 0 ? 23 : (uint8)(hsetup - 1);
      } else if (clockDigit == 1) {
        msetup = msetup == 0 ? 59 : (uint8)(msetup - 1);
      } else if (clockDigit == 0) {
        ssetup = ssetup == 0 ? 59 : (uint8)(ssetup - 1);
      }
      break;
    default:
      break;
  }
}

extern "C" void startSet(void) {
  if (setup_state == SETUP_CLOCK && setupLock == 0) {
    rtc_time.hour = hsetup;
    rtc_time.min = msetup;
    rtc_time.sec = ssetup;
    rtc_puttime(&rtc_time);
  }
  setupLock = setupLock ? 0 : 1;
}

extern "C" void cycleSetup(void) {
  if (setupLock) {
    switch (setup_state) {
      case SETUP_UNITS:
        setup_state = SETUP_WHEEL;
        wheelDigit = 3;
        break;
      case SETUP_WHEEL:
        setup_state = SETUP_CONTRAST;
        break;
      case SETUP_CONTRAST:
        setup_state = SETUP_CLOCK;
        clockDigit = 2;
        rtc_gettime(&rtc_time);
        hsetup = rtc_time.hour;
        msetup = rtc_time.min;
        ssetup = rtc_time.sec;
        break;
      case SETUP_CLOCK:
        setup_state = SETUP_UNITS;
        state = ST_NRMAL;
        topDisplay = TD_SPEED;
        botDisplay = BD_DIST;
        break;
      default:
        return;
    }
    lcd_clear();
  } else {
    if (setup_state == SETUP_WHEEL) {
      wheelDigit = wheelDigit == 0 ? 3 : (uint8)(wheelDigit - 1);
    } else if (setup_state == SETUP_CLOCK) {
      clockDigit = clockDigit == 0 ? 2 : (uint8)(clockDigit - 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Screens
// ---------------------------------------------------------------------------

namespace {

constexpr uint16 CELL_W = 8;  // normal cell 8 x 16, double cell 16 x 32
constexpr uint16 CELL2_W = 16;
constexpr uint16 CELL2_H = 32;

// Widest time field: five hour digits in double size and the rest of the
// layout, 152 pixels, which ends just inside the frame from x 25.
constexpr uint16 TIME_FIELD_W = 152;

// Whitens the rectangle [x0, x1) x [y, y + h) if it is not empty.
void blank_area(uint16 x0, uint16 x1, uint16 y, uint16 h) {
  if (x1 > x0) lcd_draw_hline(x0, (uint16)(x1 - 1), y, WHITE, h);
}

uint8 decimal_digits(uint32 v) {
  uint8 n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

// The layout shared by speeds and distances (thousandths of their unit).
void printFixed3(uint16 x, uint16 y, uint32 value, const char* unit) {
  uint8 spaces = 0;
  if (value <= 999999) {
    lcd_puts_x2(x, y, contrast, " ");
    spaces++;
  }
  if (value <= 99999) {
    lcd_puts_x2((uint16)(x + 16), y, contrast, " ");
    spaces++;
  }
  if (value <= 9999) {
    lcd_puts_x2((uint16)(x + 32), y, contrast, " ");
    spaces++;
  }
  lcd_putint_x2((uint16)(x + 16 * spaces), y, contrast, (int32)(value / 1000));
  lcd_puts((uint16)(x + 64), (uint16)(y + 12), contrast, ".");
  lcd_putinttime((uint16)(x + 72), (uint16)(y + 12), contrast, (int32)((value % 1000) / 10));
  lcd_puts((uint16)(x + 88), (uint16)(y + 12), contrast, unit);
}

}  // namespace

extern "C" void printSpeed(uint16 x, uint16 y, uint32 speed) {
  printFixed3(x, y, speed, units ? "Km/h" : "MPH");
}

extern "C" void printDistance(uint16 x, uint16 y, uint32 distance) {
  printFixed3(x, y, distance, units ? "Km" : "Mi");
}

// hh:mm in double size, :ss in normal size. From 100 hours on the hours take
// as many double cells as they have digits and the rest of the field moves
// right; from 100 000 hours (five digits fill the frame) the hours are drawn
// in normal size. Whatever a longer time drew before is whitened, so the
// field always shows exactly the current time.
extern "C" void printTime(uint16 x, uint16 y, uint32 time) {
  const uint32 hours = time / 3600;
  uint8 digits = decimal_digits(hours);
  if (digits < 2) digits = 2;

  uint16 hours_w;
  if (digits <= 5) {
    lcd_putinttime_x2(x, y, contrast, (int32)hours);
    hours_w = (uint16)(CELL2_W * digits);
  } else {
    lcd_putinttime(x, (uint16)(y + 12), contrast, (int32)hours);
    hours_w = (uint16)(CELL_W * digits);
    blank_area(x, (uint16)(x + hours_w), y, 12);
    blank_area(x, (uint16)(x + hours_w), (uint16)(y + 28), 4);
  }

  const uint16 xm = (uint16)(x + hours_w);
  lcd_puts_x2(xm, y, contrast, ":");
  lcd_putinttime_x2((uint16)(xm + 16), y, contrast, (int32)((time % 3600) / 60));
  lcd_puts((uint16)(xm + 48), (uint16)(y + 12), contrast, ":");
  lcd_putinttime((uint16)(xm + 56), (uint16)(y + 12), contrast, (int32)(time % 60));

  // Above and below the normal-size tail, and the rest of the field.
  const uint16 tail = (uint16)(xm + 48);
  const uint16 end = (uint16)(xm + 72);
  blank_area(tail, end, y, 12);
  blank_area(tail, end, (uint16)(y + 28), 4);
  blank_area(end, (uint16)(x + TIME_FIELD_W), y, CELL2_H);
}

extern "C" void refreshDisplay(void) {
  refreshTop();
  refreshBot();
  refreshBorders();
}

extern "C" void refreshTop(void) {
  if (state == ST_SETUP) {
    switch (setup_state) {
      case SETUP_UNITS:
        lcd_puts_x2(TOPX, TOPY, contrast, " Units  ");
        break;
      case SETUP_WHEEL:
        lcd_puts_x2(TOPX, TOPY, contrast, "Wheel L.");
        break;
      case SETUP_CONTRAST:
        lcd_puts_x2(TOPX, TOPY, contrast, "Contrast");
        break;
      case SETUP_CLOCK:
        lcd_puts_x2(TOPX, TOPY, contrast, " Clock  ");
        break;
      default:
        break;
    }
    return;
  }

  switch (topDisplay) {
    case TD_CLOCK:
      lcd_puts(LABELX, TOPLABELY, contrast, "Time");
      rtc_gettime(&rtc_time);
      lcd_putinttime_x2(TOPX, TOPY, contrast, rtc_time.hour);
      lcd_puts_x2(TOPX + 32, TOPY, contrast, ":");
      lcd_putinttime_x2(TOPX + 48, TOPY, contrast, rtc_time.min);
      lcd_puts(TOPX + 80, TOPY + 12, contrast, ":");
      lcd_putinttime(TOPX + 88, TOPY + 12, contrast, rtc_time.sec);
      break;
    case TD_SPEED:
      lcd_puts(LABELX, TOPLABELY, contrast, "Speed");
      printSpeed(TOPX, TOPY, units ? currentSpeed : toMPH(currentSpeed));
      if (currentSpeed <= 999999) {
        // The arrow sits over the first, blank cell of the speed field.
        if ((int32)(currentSpeed - avgSpeed) > 0) {
          lcd_putchar(TOPX - 1, TOPY, contrast, UPTRI);
        } else {
          lcd_putchar(TOPX - 1, TOPY + 8, contrast, DOWNTRI);
        }
      }
      break;
    case TD_TTIME:
      lcd_puts(LABELX, TOPLABELY, contrast, "Total Time");
      printTime(TOPX, TOPY, totalTime);
      break;
    case TD_TDIST:
      lcd_puts(LABELX, TOPLABELY, contrast, "Total Distance");
      printDistance(TOPX, TOPY, units ? totalDistance / 1000 : toMiles(totalDistance / 1000));
      break;
    default:  // TD_SETUP
      break;
  }
}

extern "C" void refreshBot(void) {
  if (state == ST_SETUP) {
    // Edit mode blinks the edited part: blank on odd ticks.
    const bool blank = setupLock == 0 && (tick_count & 1) != 0;

    switch (setup_state) {
      case SETUP_UNITS:
        lcd_puts_x2(BOTX, BOTY, contrast, blank ? "      " : units ? "  Km/H" : "  MPH ");
        break;
      case SETUP_WHEEL:
        if (blank) {
          lcd_puts_x2((uint16)(45 + 16 * (3 - wheelDigit)), BOTY, contrast, " ");
        } else {
          // Always four digits (leading zeros) in the cells from x 45, so the
          // blinking cell is the edited digit's; one more cell to the left
          // takes the fifth digit of a circumference above 9999.
          char text[6];
          uint32 v = wheelSize;
          for (int i = 4; i >= 0; i--) {
            text[i] = (char)('0' + v % 10);
            v /= 10;
          }
          if (wheelSize <= 9999) text[0] = ' ';
          text[5] = '\0';
          lcd_puts_x2(45 - CELL2_W, BOTY, contrast, text);
        }
        lcd_puts_x2(109, BOTY, contrast, "mm");
        break;
      case SETUP_CONTRAST:
        if (blank) {
          lcd_puts_x2(BOTX, BOTY, contrast, "      ");
        } else if (contrast == 15) {
          lcd_puts_x2(BOTX, BOTY, contrast, " High ");
        } else if (contrast == 10) {
          lcd_puts_x2(BOTX, BOTY, contrast, "Medium");
        } else if (contrast == 5) {
          lcd_puts_x2(BOTX, BOTY, contrast, " Low  ");
        }
        break;
      case SETUP_CLOCK:
        if (blank) {
          if (clockDigit == 2) {
            lcd_puts_x2(BOTX, BOTY, contrast, "  ");
          } else if (clockDigit == 1) {
            lcd_puts_x2(BOTX + 48, BOTY, contrast, "  ");
          } else if (clockDigit == 0) {
            lcd_puts_x2(BOTX + 96, BOTY, contrast, "  ");
          }
        } else {
          lcd_putinttime_x2(BOTX, BOTY, contrast, hsetup);
          lcd_puts_x2(BOTX + 32, BOTY, contrast, ":");
          lcd_putinttime_x2(BOTX + 48, BOTY, contrast, msetup);
          lcd_puts_x2(BOTX + 80, BOTY, contrast, ":");
          lcd_putinttime_x2(BOTX + 96, BOTY, contrast, ssetup);
        }
        break;
      default:
        break;
    }
    return;
  }

  switch (botDisplay) {
    case BD_DIST:
      lcd_puts(LABELX, BOTLABELY, contrast, "Trip Distance");
      printDistance(BOTX, BOTY, units ? currentDistance / 1000 : toMiles(currentDistance / 1000));
      break;
    case BD_TIME:
      lcd_puts(LABELX, BOTLABELY, contrast, "Trip Time");
      printTime(BOTX, BOTY, elapsedTime);
      break;
    case BD_AVGS:
      lcd_puts(LABELX, BOTLABELY, contrast, "Average Trip Speed");
      printSpeed(BOTX, BOTY, units ? avgSpeed : toMPH(avgSpeed));
      break;
    case BD_MAXS:
      lcd_puts(LABELX, BOTLABELY, contrast, "Max Speed");
      printSpeed(BOTX, BOTY, units ? maxSpeed : toMPH(maxSpeed));
      break;
    default:  // BD_STUP
      break;
  }
}

extern "C" void refreshBorders(void) {
  lcd_draw_box(BOXL, BOXU, BOXR, BOXD, contrast, 4);
  lcd_draw_hline(BOXL, BOXR, MIDY, contrast, 2);
}
