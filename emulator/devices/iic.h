// S3C44B0X IIC bus controller, as bus master.
//
// Window 0x01D60000, 0x10 bytes: IICCON, IICSTAT, IICADD, IICDS.
// Interrupt: irq::kIic, an edge each time the pending flag (IICCON bit 4)
// sets while the interrupt is enabled (IICCON bit 5).
//
// Bus timing. The bit period is (16 or 512, by IICCON bit 6) x
// (IICCON[3:0] + 1) MCLK cycles: 4 us, 250 kHz, with 0xaf at 64 MHz. It is
// taken when an operation begins. A START (or repeated START) lasts one bit
// period and is followed by the address byte from IICDS; a byte and its
// acknowledge cycle last nine; a STOP lasts one, after which the bus is
// free. So the pending flag sets 10 periods (40 us) after a START and 9
// (36 us) after a pending clear that starts a data byte.
//
// Sequencing, as the chip does it: writing IICSTAT with bit 5 set while the
// bus is free sends a START at once (mode 2 or 3, output enabled). While the
// pending flag holds the clock low, a write of bit 5 = 1 (repeated START) or
// bit 5 = 0 (STOP) is only noted; clearing the pending flag then sends that
// condition, or else the next byte (IICDS in master transmit, a byte from the
// slave in master receive, acknowledged by the master when IICCON bit 7 is
// set as the byte ends). Writing IICSTAT with bit 4 (output enable) clear
// abandons whatever is on the bus: the controller is idle, not busy.
//
// Status: IICSTAT bit 5 reads busy from the START to the end of the STOP;
// bit 0 is the last acknowledge bit seen (0 acknowledged, 1 not); bit 3
// (arbitration lost) and bits 2..1 (slave addressing) read 0 since the
// controller is the only master and slave mode is not modelled. A byte
// received with nobody driving the data line reads 0xff.
//
// Pins: set_pins() tells whether the controller's lines reach the bus (the
// board: PF0 IICSCL and PF1 IICSDA in PCONF); a byte while they do not
// finds no device ("IIC used while its pins are ports (PCONF)"). Clock gate
// (CLKCON bit 13): an operation does not begin, or goes on, while it is
// off, as with a held bus; register accesses are reported.
//
// Left out: slave mode (IICADD is kept but never matched), bus-line levels.
//
// For tests: once set_trace(true) asks for it, every condition and byte goes
// into trace() with its time (a condition when it happens on the bus, a byte
// when its acknowledge cycle ends); off by default, so a long run keeps
// nothing. Faults can be injected: NoDevice (no slave answers: every byte
// unacknowledged, reads 0xff) and StuckBus (the bus clock is held low: no
// operation that begins while it is set ever ends, so the pending flag never
// comes; clearing the fault lets a held operation run from then on).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

// A device on the IIC bus. The controller calls it as each byte's
// acknowledge cycle is reached, at bus time.
class IicSlave {
 public:
  virtual ~IicSlave() = default;
  // A START or repeated START condition has just gone out on the bus (every
  // attached device sees it); its address byte follows.
  virtual void start_condition() {}
  // A START or repeated START followed by `address_byte` (address in bits
  // 7..1, read in bit 0). True to acknowledge it (the device is selected).
  virtual bool start(uint8_t address_byte) = 0;
  // A byte the master sent to the selected device; true to acknowledge.
  virtual bool write(uint8_t byte) = 0;
  // The selected device sends a byte; `master_acks` is the master's
  // acknowledge of it (false: the last byte of the read).
  virtual uint8_t read(bool master_acks) = 0;
  // A STOP on the bus (every attached device sees it).
  virtual void stop() = 0;
  // The master abandoned the transaction without a STOP.
  virtual void abort() {}
};

struct IicEvent {
  enum Kind { Start, RepStart, Stop, Byte };
  Picos time;
  Kind kind;
  uint8_t byte = 0;          // Byte: the byte on the bus
  bool acked = false;        // Byte: acknowledged (by the slave if master_sent, else by the master)
  bool master_sent = false;  // Byte: sent by the master (address and transmit data)
};

enum class IicFault { None, NoDevice, StuckBus };

class IicController : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D60000, kSize = 0x10;
  static constexpr unsigned kClkconBit = 13;  // CLKCON: IIC clock gate
  static constexpr size_t kTraceLimit = 1u << 20;

  enum Reg : unsigned { IICCON, IICSTAT, IICADD, IICDS };
  static constexpr RegDef kRegs[] = {
      // The pending flag (bit 4) is the controller's: a write of 0 clears it.
      RegDef(IICCON, "IICCON", 0x0).mask(0xEF).owned(0x10),
      // Written: mode, START/STOP, output enable; read: the bus state.
      RegDef(IICSTAT, "IICSTAT", 0x4).mask(0xF0).owned(0x0F),
      RegDef(IICADD, "IICADD", 0x8).mask(0xFF),
      RegDef(IICDS, "IICDS", 0xC).mask(0xFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kIicControllerFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field IICCON_ACKEN{7};
  static constexpr Field IICCON_TXCLK{6};  // 1: MCLK / 512, 0: MCLK / 16
  static constexpr Field IICCON_INTEN{5};
  static constexpr Field IICCON_PEND{4};
  static constexpr Field IICCON_TXCLKVAL{0, 4};
  static constexpr Field IICSTAT_MODE{6, 2};  // 2 master receive, 3 master transmit
  static constexpr Field IICSTAT_BSY{5};      // written: START (1) or STOP (0); read: bus busy
  static constexpr Field IICSTAT_TXRXEN{4};
  static constexpr Field IICSTAT_LRB{0};  // last bit received: 1 = no acknowledge

  IicController(Scheduler& sched, const ClockTree& clocks, IrqSink& irq);
  ~IicController() override;

  uint64_t stable_until(const RegDef& reg) const override;

  void attach(IicSlave* slave);

  void set_fault(IicFault f);
  IicFault fault() const { return fault_; }

  void gates_changed() override;
  // Whether IICSCL and IICSDA reach the bus (their pins in the IIC
  // function). While they do not, the devices on the bus see nothing: every
  // byte goes unacknowledged and reads 0xff, and each such byte is reported.
  void set_pins(std::function<bool()> connected) { pins_ = std::move(connected); }

  // Records the bus's conditions and bytes from now on (true) or stops
  // recording (false; what was recorded stays until clear_trace()).
  void set_trace(bool on) { tracing_ = on; }
  bool tracing() const { return tracing_; }
  // Conditions and bytes on the bus, oldest first (at most kTraceLimit).
  const std::vector<IicEvent>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }

  // Bit period for the current IICCON setting, in picoseconds.
  Picos bit_period() const;

 private:
  enum class Op { None, Start, RepStart, TxByte, RxByte, Stop };

  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t value) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  void begin(Op op);
  bool held() const;
  void run_op();
  void resume_held();
  void op_done(Picos when);
  void finish_byte();
  void finish_stop();
  void abandon();
  void record(Picos time, IicEvent::Kind kind, uint8_t byte = 0, bool acked = false, bool master_sent = false);
  void update_irq();

  Scheduler& sched_;
  const ClockTree& clocks_;
  std::function<bool()> pins_;
  bool devices_reachable() const;
  IrqSink& irq_;
  std::vector<IicSlave*> slaves_;

  // What IICSTAT reads.
  uint8_t mode_ = 0;
  bool out_en_ = false;
  bool busy_ = false;
  bool last_nack_ = false;

  // Bus state.
  Op op_ = Op::None;               // operation on the bus (running or held by StuckBus)
  Op cond_request_ = Op::None;     // RepStart or Stop written while a byte runs or the clock is held
  uint8_t cond_mode_ = 0;          // mode written with a repeated START
  bool start_after_stop_ = false;  // START written while the STOP was still going out
  bool op_running_ = false;        // op_ has begun on the bus (its START is in the trace)
  uint8_t tx_byte_ = 0;            // byte being sent
  bool address_next_ = false;      // the next byte is the address byte after a START
  bool master_tx_ = true;          // direction of the data bytes of this transaction
  std::vector<bool> selected_;     // per slave: acknowledged its address in this transaction
  Scheduler::EventId event_ = 0;
  Picos event_time_ = kNever;
  Picos done_time_ = 0;    // when the operation that just ended was due
  bool irq_line_ = false;  // pending && enabled, as last raised

  IicFault fault_ = IicFault::None;
  bool tracing_ = false;
  std::vector<IicEvent> trace_;
};

// IicController's named fields by register, for descriptions of the model.
inline constexpr FieldDef kIicControllerFields[] = {
    {"IICCON", "ACKEN", IicController::IICCON_ACKEN},       {"IICCON", "TXCLK", IicController::IICCON_TXCLK},
    {"IICCON", "INTEN", IicController::IICCON_INTEN},       {"IICCON", "PEND", IicController::IICCON_PEND},
    {"IICCON", "TXCLKVAL", IicController::IICCON_TXCLKVAL}, {"IICSTAT", "MODE", IicController::IICSTAT_MODE},
    {"IICSTAT", "BSY", IicController::IICSTAT_BSY},         {"IICSTAT", "TXRXEN", IicController::IICSTAT_TXRXEN},
    {"IICSTAT", "LRB", IicController::IICSTAT_LRB},
};
static_assert(fields_valid(IicController::kRegs, kIicControllerFields));
inline std::span<const FieldDef> IicController::fields() const {
  return kIicControllerFields;
}

}  // namespace ev40
