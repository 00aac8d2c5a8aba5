// The cycle computer: ride state, the half-second measurement step, the
// settings record in the EEPROM, the key handler with the setup editor and
// the screens.
//
// Units: distances in millimetres, speeds in metres per hour (km/h x 1000),
// times in seconds. `units` only selects how the screens show them.
#ifndef SPEED_H
#define SPEED_H

#include "common_types.h"
#include "keypad.h"
#include "rtc.h"

// Modes (`state`).
constexpr uint8 ST_SETUP = 0;
constexpr uint8 ST_NRMAL = 1;

// Pages of the upper area in normal mode (`topDisplay`).
constexpr uint8 TD_CLOCK = 0;
constexpr uint8 TD_SPEED = 1;
constexpr uint8 TD_TTIME = 2;
constexpr uint8 TD_TDIST = 3;
constexpr uint8 TD_SETUP = (uint8)-1;  // no page chosen (255)

// Pages of the lower area in normal mode (`botDisplay`).
constexpr uint8 BD_DIST = 0;
constexpr uint8 BD_TIME = 1;
constexpr uint8 BD_AVGS = 2;
constexpr uint8 BD_MAXS = 3;
constexpr uint8 BD_STUP = (uint8)-1;  // no page chosen (255)

// Setup pages (`setup_state`).
constexpr uint8 SETUP_UNITS = 0;
constexpr uint8 SETUP_WHEEL = 1;
constexpr uint8 SETUP_CONTRAST = 2;
constexpr uint8 SETUP_CLOCK = 3;

// Display units (`units`): every non-zero value shows kilometres.
constexpr uint8 KMPH = 1;
constexpr uint8 MIPH = 0;

// Ticks (half seconds) between two writes of the settings record.
constexpr uint8 SAVE_FREQ = 60;

// Keys used by the application.
constexpr uint8 RESET = KEYPAD_KEY0;
constexpr uint8 MODE2 = KEYPAD_KEY1;
constexpr uint8 SET = KEYPAD_KEY4;
constexpr uint8 MODE1 = KEYPAD_KEY5;
// A press at least this long (ms) is a long press.
constexpr uint16 LONG_PRESS_MS = 3500;

// Settings record: the identifier at EEPROM address 0 and the value addresses.
#define DEVICE_ID "QORLIN2016"
constexpr uint16 DEVICE_ID_LEN = 10;
constexpr uint16 REC_WHEELSIZE = 12;  // 2 bytes, big-endian
constexpr uint16 REC_TOTALDIST = 14;  // 4 bytes, big-endian
constexpr uint16 REC_TOTALTIME = 18;  // 4 bytes, big-endian
constexpr uint16 REC_CONTRAST = 22;
constexpr uint16 REC_UNITS = 23;
constexpr uint16 REC_VALUES_LEN = 12;  // bytes 12..23

// Checked copy of the record's values, written before them so that a save
// cut by a power failure can be told from a complete one (the record itself
// has no checksum). Bytes 32..46, one write page: the 12 value bytes as in
// the record, a sequence number, and a CRC-16 (CCITT, initial 0xffff,
// big-endian) over the 13 bytes before it. REC_COMMIT receives the copy's
// sequence number once the record has been written after it: a copy whose
// number differs there is one whose record write may have been cut.
constexpr uint16 REC_COPY = 32;
constexpr uint16 REC_COPY_SEQ = REC_VALUES_LEN;  // offset in the copy
constexpr uint16 REC_COPY_CRC = REC_VALUES_LEN + 1;
constexpr uint16 REC_COPY_LEN = REC_VALUES_LEN + 3;
constexpr uint16 REC_COMMIT = 48;

// Screen layout.
constexpr uint16 TOPX = 25;  // value of the upper area
constexpr uint16 TOPY = 30;
constexpr uint16 BOTX = 25;  // value of the lower area
constexpr uint16 BOTY = 90;
constexpr uint16 BOXL = 15;  // frame and middle line
constexpr uint16 BOXR = 180;
constexpr uint16 BOXU = 5;
constexpr uint16 BOXD = 140;
constexpr uint16 MIDY = 70;
constexpr uint16 LABELX = 25;  // page labels, normal size
constexpr uint16 TOPLABELY = 12;
constexpr uint16 BOTLABELY = 72;
constexpr char UPTRI = (char)0x80;    // font: upward triangle
constexpr char DOWNTRI = (char)0x81;  // font: downward triangle

extern "C" {

// Application state.
extern uint16 wheelSize;      // wheel circumference, mm
extern uint32 totalDistance;  // odometer, mm
extern uint32 totalTime;      // total riding time, s
extern uint8 contrast;        // grey level of text and lines: 5, 10 or 15
extern uint8 units;           // KMPH or MIPH
extern uint8 state;           // ST_SETUP or ST_NRMAL
extern uint8 topDisplay;      // TD_...
extern uint8 botDisplay;      // BD_...
extern uint8 setup_state;     // SETUP_...
extern uint8 setupLock;       // 1 browsing the setup pages, 0 editing
extern uint8 wheelDigit;      // edited digit of wheelSize: 0 units .. 3 thousands
extern uint8 clockDigit;      // edited clock field: 2 hours, 1 minutes, 0 seconds
extern uint8 hsetup;          // clock being edited
extern uint8 msetup;
extern uint8 ssetup;
extern rtc_time_t rtc_time;     // the application's copy of the clock
extern uint32 currentSpeed;     // over the last 3-second window, m/h
extern uint32 currentDistance;  // trip distance, mm
extern uint32 maxSpeed;         // m/h
extern uint32 avgSpeed;         // m/h
extern uint32 elapsedTime;      // trip riding time, s
extern uint8 tick_count;        // half-second counter
extern uint8 wheelTick_count;   // wheel pulses since the last 3-second step

// Ride state and measurement.
void speed_init(void);
void tick(void);
uint32 toMiles(uint32 distance);
uint32 toMPH(uint32 speed);

// Settings record.
int loadData(void);
void saveData(void);

// Keys and setup editor.
void switchState(void);
void toggleMode1(void);
void toggleMode2(void);
void setupIncrease(void);
void setupDecrease(void);
void startSet(void);
void cycleSetup(void);

// Screens.
void refreshDisplay(void);
void refreshTop(void);
void refreshBot(void);
void refreshBorders(void);
void printSpeed(uint16 x, uint16 y, uint32 speed);
void printDistance(uint16 x, uint16 y, uint32 distance);
void printTime(uint16 x, uint16 y, uint32 time);

}  // extern "C"

#endif  // SPEED_H
