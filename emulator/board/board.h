// The S3CEV40 board: the SoC's blocks and the board's devices, which address
// each sits at, which interrupt line and pins it uses, the inputs a user can
// touch, and power.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/observers.h"
#include "core/scheduler.h"

namespace ev40 {

// Models (each in devices/).
class InterruptController;
class ClockPower;
class Watchdog;
class MemoryController;
class SystemConfig;
class BusPriority;
class Uart;
class IoPorts;
class SevenSegment;
class PwmTimers;
class Rtc;
class Keypad;
class LcdController;
class IicController;
class At24c04;
class Adc;
class DmaChannel;
class BouncingContact;
class SerialLine;
class EepromFile;

class StateReader;
class StateWriter;

enum class Button : unsigned { Left = 0, Right = 1 };  // PG6, PG7

struct BoardOptions {
  bool strict = false;  // unknown accesses stop the run
};

// The host's side of one UART channel: bytes put on its receive line, and
// the bytes its transmitter shifts out, to every observer subscribed.
class UartPort {
 public:
  // `tx_connected` says whether the transmitter's pin reaches the connector
  // now; bytes sent while it does not are heard by nobody.
  UartPort(Uart& model, SerialLine& line, std::function<bool()> tx_connected);
  // Onto the channel's receive line at once, as from a host that does not
  // wait: a byte that arrives at a full receiver is lost (overrun).
  void receive(uint8_t byte);
  // Through the host's end of the serial cable (serial_line.h): waits for a
  // receiver that is on and has room.
  void send(uint8_t byte);
  SerialLine& line() { return line_; }
  // Observers hear each transmitted byte as it leaves the shift register.
  ObserverId add_tx_observer(std::function<void(uint8_t)> fn) { return tx_.add(std::move(fn)); }
  void remove_tx_observer(ObserverId id) { tx_.remove(id); }
  Uart& model() { return model_; }

 private:
  Uart& model_;
  SerialLine& line_;
  std::function<bool()> tx_connected_;
  Observers<uint8_t> tx_;
};

class Board {
 public:
  explicit Board(BoardOptions opts = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Scheduler& scheduler() { return sched_; }
  Bus& bus() { return bus_; }
  Cpu& cpu() { return *cpu_; }

  // Power and reset. power_on() after loading an image; reset() is the
  // reset button (SDRAM kept); power_cycle() loses SDRAM, keeps ROM and EEPROM.
  void power_on();
  void reset();
  void power_cycle();
  // The supply goes: every model returns to its reset state, SDRAM is lost
  // and no instruction runs (time goes on) until power_on(). The LEDs and
  // the 7-segment display are dark, the LCD blank.
  void power_off();
  bool powered() const { return powered_; }

  // Runs until emulated time `t`, a stop request, or a halt of the core
  // (breakpoint, fatal error in strict mode). Returns the reason.
  StopReason run_until(Picos t);
  // The same, stopping at the latest once the CPU's instruction count
  // reaches `n` (Cpu::run_to).
  StopReason run_to(uint64_t n, Picos t);
  void request_stop(StopReason why = StopReason::Requested);

  // Inputs.
  void set_key(unsigned code, bool down);  // keypad key 0x0..0xF
  void set_button(Button b, bool down);
  // UART channel 0 or 1 as the host sees it: receive, the serial line,
  // transmit observers.
  UartPort& uart(unsigned channel);

  // Injected faults (scripts, the command line): the EEPROM acknowledges
  // nothing; the IIC bus is held so that no transfer ends; keypad contacts
  // or push-button contacts bounce at every press and release.
  enum class Fault { EepromAbsent, IicStuck, KeyBounce, ButtonBounce };
  void set_fault(Fault f, bool on);
  bool fault(Fault f) const { return faults_[static_cast<unsigned>(f)]; }

  // The AT24C04's contents come from and go back to this file (EepromFile:
  // 512 bytes, created erased when missing, locked while open): after every
  // write cycle the part's contents are written to it. False with a reason
  // when unusable; the contents and any earlier file stay. The first write
  // that fails is kept in eeprom_error() for the front end, which ends the
  // run on it (the file no longer follows the part).
  bool open_eeprom(const std::string& path, std::string& error);
  // Lets the file go (written, unlocked); the contents stay in the part.
  void close_eeprom();
  // The open file's name, or empty.
  const std::string& eeprom_path() const;
  // Writes the part's contents to the open file now (after a direct change
  // of its data, a loaded snapshot); false, with the reason in
  // eeprom_error(), if that failed. True when no file is open.
  bool write_eeprom_file();
  // The first write to the EEPROM file that failed, or empty.
  const std::string& eeprom_error() const { return eeprom_error_; }

  // Outputs.
  bool led(unsigned i) const;  // 0 left (PB9), 1 right (PB10): lit
  uint8_t segments() const;

  // Models, for front ends and tests.
  InterruptController& intc() { return *intc_; }
  ClockPower& clock() { return *clk_; }
  IoPorts& ports() { return *ports_; }
  SevenSegment& segs() { return *segs_; }
  PwmTimers& timers() { return *timers_; }
  Rtc& rtc() { return *rtc_; }
  Keypad& keypad() { return *keypad_; }
  LcdController& lcd() { return *lcd_; }
  IicController& iic() { return *iic_; }
  At24c04& eeprom() { return *eeprom_; }
  Adc& adc() { return *adc_; }
  // ZDMA0, ZDMA1, BDMA0, BDMA1.
  DmaChannel& dma(unsigned i) { return *dma_[i & 3]; }

  // Snapshots of the whole board (board/snapshot.h has the file format):
  // clock and pending events, CPU, memories, every model, the EEPROM and
  // the buttons. Taken between runs. load_state() on a board built and
  // loaded with the same image; false when the data is unusable (the reader
  // says why; the board is then in no defined state).
  // Without `memories` ROM, SDRAM and SRAM are left out (the run history
  // keeps them page by page).
  void save_state(StateWriter& w, bool memories = true);
  bool load_state(StateReader& r, bool memories = true);

  // Called after every power-on or reset (front ends re-arm their hooks).
  void on_reset(std::function<void()> fn) { reset_hooks_.push_back(std::move(fn)); }

  // Tracers (the VCD writer) hear of the user's inputs, the faults as they
  // are set and cleared, and the supply (`powered`) here.
  enum class Input { Key, Button };  // index: key code 0x0..0xF, or Button
  ObserverId add_input_observer(std::function<void(Input, unsigned index, bool down)> fn) {
    return input_observers_.add(std::move(fn));
  }
  void remove_input_observer(ObserverId id) { input_observers_.remove(id); }
  ObserverId add_fault_observer(std::function<void(Fault, bool on)> fn) { return fault_observers_.add(std::move(fn)); }
  void remove_fault_observer(ObserverId id) { fault_observers_.remove(id); }
  ObserverId add_power_observer(std::function<void(bool powered)> fn) { return power_observers_.add(std::move(fn)); }
  void remove_power_observer(ObserverId id) { power_observers_.remove(id); }

 private:
  void reset_devices(bool power);

  BoardOptions opts_;
  Scheduler sched_;
  Bus bus_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<InterruptController> intc_;
  std::unique_ptr<ClockPower> clk_;
  std::unique_ptr<Watchdog> wdt_;
  std::unique_ptr<MemoryController> memctrl_;
  std::unique_ptr<SystemConfig> syscfg_;
  std::unique_ptr<BusPriority> sbuscon_;
  std::unique_ptr<Uart> uart0_;
  std::unique_ptr<Uart> uart1_;
  std::unique_ptr<IoPorts> ports_;
  std::unique_ptr<SevenSegment> segs_;
  std::unique_ptr<PwmTimers> timers_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Keypad> keypad_;
  std::unique_ptr<LcdController> lcd_;
  std::unique_ptr<IicController> iic_;
  std::unique_ptr<At24c04> eeprom_;
  std::unique_ptr<Adc> adc_;
  std::unique_ptr<DmaChannel> dma_[4];
  std::vector<std::function<void()>> reset_hooks_;
  std::vector<Device*> devices_;
  Observers<Input, unsigned, bool> input_observers_;
  Observers<Fault, bool> fault_observers_;
  Observers<bool> power_observers_;
  std::vector<std::unique_ptr<UartPort>> uart_ports_;
  std::unique_ptr<EepromFile> eeprom_file_;
  std::unique_ptr<BouncingContact> button_contact_[2];
  std::unique_ptr<SerialLine> serial_[2];
  bool faults_[4] = {false, false, false, false};
  bool powered_ = true;
  // A stop asked for in this run_until() call, and one the power cut asked
  // of the core only to leave it.
  bool stop_requested_ = false;
  bool power_stop_ = false;
  StopReason off_stop_ = StopReason::None;
  void update_iic_fault();
  std::string eeprom_error_;
};

}  // namespace ev40
