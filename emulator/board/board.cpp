#include "board/board.h"

#include <algorithm>
#include <cstdio>

#include "board/contacts.h"
#include "board/serial_line.h"
#include "devices/adc.h"
#include "devices/at24c04.h"
#include "devices/clkpower.h"
#include "devices/iic.h"
#include "devices/intc.h"
#include "devices/ioports.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/memctrl.h"
#include "devices/rtc.h"
#include "devices/segs.h"
#include "devices/syscfg.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "devices/watchdog.h"

namespace ev40 {

namespace {
// PCONE function codes of PE1 and PE2 that connect UART0 to the board's
// serial connector.
constexpr unsigned kTxd0Function = 2, kRxd0Function = 2;
}  // namespace

// Board wiring:
//   interrupt controller 0x01E00000    clock and power 0x01D80000
//   watchdog 0x01D30000                memory controller 0x01C80000
//   SYSCFG 0x01C00000, SBUSCON 0x01C40000
//   UART0 0x01D00000, UART1 0x01D04000 I/O ports 0x01D20000
//   PWM timers 0x01D50000              IIC 0x01D60000 (AT24C04 on the bus)
//   RTC 0x01D70040                     LCD controller 0x01F00000
//   ADC 0x01D40000 (inputs AIN0-7 set from outside)
//   7-segment register 0x02140000 (bank 1), keypad 0x06000000 (bank 3,
//   pulls EINT1/PG1 low while a key is down)
//   push buttons on PG6 (left) and PG7 (right), pressed = low
//   LEDs on PB9 (left) and PB10 (right), lit while the pin drives low
Board::Board(BoardOptions opts) : opts_(std::move(opts)), bus_(sched_) {
  cpu_ = std::make_unique<Cpu>(bus_, sched_);
  // cppcheck-suppress useInitializationList ; the models are built in wiring order, here
  intc_ = std::make_unique<InterruptController>();
  cpu_->connect(*intc_);
  clk_ = std::make_unique<ClockPower>(sched_);
  clk_->on_power_down([this] { cpu_->halt_until_interrupt(); });
  cpu_->on_wake([this] { clk_->wake(); });
  wdt_ = std::make_unique<Watchdog>(sched_, *clk_, *intc_, [this] { reset(); });
  memctrl_ = std::make_unique<MemoryController>(bus_);
  syscfg_ = std::make_unique<SystemConfig>(bus_);
  sbuscon_ = std::make_unique<BusPriority>();
  uart0_ = std::make_unique<Uart>("UART0", 0x01D00000, sched_, *clk_, *intc_, irq::kUrxd0, irq::kUtxd0, irq::kUerr01);
  uart1_ = std::make_unique<Uart>("UART1", 0x01D04000, sched_, *clk_, *intc_, irq::kUrxd1, irq::kUtxd1, irq::kUerr01);
  ports_ = std::make_unique<IoPorts>(*intc_);
  segs_ = std::make_unique<SevenSegment>();
  timers_ = std::make_unique<PwmTimers>(sched_, *clk_, *intc_);
  rtc_ = std::make_unique<Rtc>(sched_, *intc_);
  keypad_ = std::make_unique<Keypad>(sched_, *ports_);
  lcd_ = std::make_unique<LcdController>(sched_, *clk_, bus_);
  iic_ = std::make_unique<IicController>(sched_, *clk_, *intc_);
  adc_ = std::make_unique<Adc>(sched_, *clk_, *intc_);
  eeprom_ = std::make_unique<At24c04>(sched_);
  iic_->attach(eeprom_.get());

  for (Device* d :
       std::initializer_list<Device*>{intc_.get(), clk_.get(), wdt_.get(), memctrl_.get(), syscfg_.get(),
                                      sbuscon_.get(), uart0_.get(), uart1_.get(), ports_.get(), segs_.get(),
                                      timers_.get(), rtc_.get(), keypad_.get(), lcd_.get(), iic_.get(), adc_.get()}) {
    bus_.map(*d);
    devices_.push_back(d);
  }
  uart0_->on_tx([this](uint8_t b) {
    // TxD0 leaves the chip on PE1 only in that pin's UART function.
    if (ports_->function_code(static_cast<unsigned>(Port::E), 1) != kTxd0Function) {
      bus_.note_misuse("UART0 used while its pins are ports (PCONE)");
      return;
    }
    if (uart_tx_) uart_tx_(b);
    for (auto& fn : uart_tx_observers_) fn(b);
  });
  uart1_->on_tx([this](uint8_t b) {
    for (auto& fn : uart1_tx_observers_) fn(b);
  });
  // What the host sends waits on its side of the cable while RxD0 (PE2) is
  // not in its UART function.
  serial_[0] = std::make_unique<SerialLine>(sched_, *uart0_, [this] {
    return powered_ && ports_->function_code(static_cast<unsigned>(Port::E), 2) == kRxd0Function;
  });
  serial_[1] = std::make_unique<SerialLine>(sched_, *uart1_, [this] { return powered_; });
  for (unsigned b = 0; b < 2; ++b) {
    button_contact_[b] =
        std::make_unique<BouncingContact>(sched_, [this, b](bool closed) { ports_->drive(Port::G, 6 + b, !closed); });
  }
  bus_.set_strict([this](const UnknownAccess&) {
    if (opts_.strict) request_stop(StopReason::Fault);
  });
  if (!opts_.eeprom_path.empty()) open_eeprom(opts_.eeprom_path, eeprom_error_);
}

Board::~Board() = default;

bool Board::open_eeprom(const std::string& path, std::string& error) {
  return eeprom_->open_file(path, error);
}

void Board::reset_devices(bool power) {
  for (Device* d : devices_) d->reset();
  // The EEPROM only notices a loss of power; a reset of the SoC abandons
  // its transaction through the controller's reset.
  if (power) eeprom_->reset();
  // A push button held through a reset still pulls its pin low.
  for (auto& c : button_contact_) c->settle();
  cpu_->reset();
  for (auto& fn : reset_hooks_) fn();
}

void Board::power_on() {
  bool was_off = !powered_;
  powered_ = true;
  reset_devices(true);
  if (was_off)
    for (auto& fn : power_observers_) fn(true);
}

void Board::power_off() {
  if (!powered_) return;
  std::fill(bus_.sdram().begin(), bus_.sdram().end(), 0u);
  std::fill(bus_.sram().begin(), bus_.sram().end(), 0u);
  reset_devices(true);
  powered_ = false;
  // The core leaves its run at once (this may be called from an event
  // inside it); run_until() goes on without it.
  power_stop_ = true;
  cpu_->request_stop(StopReason::Requested);
  for (auto& fn : power_observers_) fn(false);
}

void Board::reset() {
  reset_devices(false);
}

void Board::power_cycle() {
  std::fill(bus_.sdram().begin(), bus_.sdram().end(), 0u);
  std::fill(bus_.sram().begin(), bus_.sram().end(), 0u);
  reset_devices(true);
}

StopReason Board::run_until(Picos t) {
  stop_requested_ = false;
  off_stop_ = StopReason::None;
  for (;;) {
    if (powered_) {
      power_stop_ = false;
      StopReason r = cpu_->run_until(t);
      if (r == StopReason::Requested && power_stop_ && !stop_requested_) continue;
      return r;
    }
    // No supply: no instruction runs; time and the events on the clock
    // (inputs, the host's actions, power coming back) go on.
    while (!powered_ && off_stop_ == StopReason::None) {
      Picos next = sched_.next_event_time();
      if (next > t) {
        sched_.run_until(t);
        return StopReason::TimeReached;
      }
      sched_.run_until(next);
    }
    if (off_stop_ != StopReason::None) return off_stop_;
  }
}

void Board::request_stop(StopReason why) {
  if (!powered_) {
    if (off_stop_ == StopReason::None) off_stop_ = why;
    return;
  }
  stop_requested_ = true;
  cpu_->request_stop(why);
}

void Board::set_key(unsigned code, bool down) {
  keypad_->set_key(code & 0xF, down);
  for (auto& fn : input_observers_) fn(Input::Key, code & 0xF, down);
}

void Board::set_button(Button b, bool down) {
  button_contact_[static_cast<unsigned>(b)]->set(down);
  for (auto& fn : input_observers_) fn(Input::Button, static_cast<unsigned>(b), down);
}

void Board::uart_receive(uint8_t byte) {
  uart0_->receive(byte);
}

void Board::uart_receive(unsigned channel, uint8_t byte) {
  serial_line(channel).send(byte);
}

void Board::set_fault(Fault f, bool on) {
  auto i = static_cast<unsigned>(f);
  if (faults_[i] == on) return;
  faults_[i] = on;
  switch (f) {
    case Fault::EepromAbsent:
    case Fault::IicStuck:
      update_iic_fault();
      break;
    case Fault::KeyBounce:
      keypad_->set_bounce(on);
      break;
    case Fault::ButtonBounce:
      for (auto& c : button_contact_) c->set_bounce(on);
      break;
  }
  for (auto& fn : fault_observers_) fn(f, on);
}

void Board::update_iic_fault() {
  // The EEPROM is the bus's only device: one that does not answer is a bus
  // on which nobody acknowledges. A held bus wins over that.
  iic_->set_fault(fault(Fault::IicStuck)       ? IicFault::StuckBus
                  : fault(Fault::EepromAbsent) ? IicFault::NoDevice
                                               : IicFault::None);
}

bool Board::led(unsigned i) const {
  unsigned pin = i == 0 ? 9 : 10;
  return powered_ && ports_->is_output(Port::B, pin) && !ports_->level(Port::B, pin);
}

uint8_t Board::segments() const {
  return powered_ ? segs_->value() : 0;
}

void Board::on_uart_tx(std::function<void(uint8_t)> fn) {
  uart_tx_ = std::move(fn);
}

}  // namespace ev40
