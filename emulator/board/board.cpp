#include "board/board.h"

#include <algorithm>
#include <cstdio>

#include "board/contacts.h"
#include "board/eeprom_file.h"
#include "board/serial_line.h"
#include "board/wiring.h"
#include "devices/adc.h"
#include "devices/at24c04.h"
#include "devices/clkpower.h"
#include "devices/dma.h"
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
// PCONF function code of PF0 (IICSCL) and PF1 (IICSDA).
constexpr unsigned kIicFunction = 2;
}  // namespace

// Addresses, interrupt lines and pins: board/wiring.h. The AT24C04 sits
// on the IIC bus (PF0 IICSCL, PF1 IICSDA); BDMA0 is served by UART0, BDMA1
// by UART1.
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
  auto make_uart = [this](const wiring::UartWiring& w) {
    return std::make_unique<Uart>(w.name, w.base, sched_, *clk_, *intc_, w.rx_irq, w.tx_irq, w.err_irq);
  };
  uart0_ = make_uart(wiring::kUart[0]);
  uart1_ = make_uart(wiring::kUart[1]);
  ports_ = std::make_unique<IoPorts>(*intc_);
  segs_ = std::make_unique<SevenSegment>();
  timers_ = std::make_unique<PwmTimers>(sched_, *clk_, *intc_);
  rtc_ = std::make_unique<Rtc>(sched_, *intc_);
  keypad_ = std::make_unique<Keypad>(sched_, *ports_, wiring::kKeypadEint.port, wiring::kKeypadEint.pin);
  lcd_ = std::make_unique<LcdController>(sched_, *clk_, bus_);
  iic_ = std::make_unique<IicController>(sched_, *clk_, *intc_);
  adc_ = std::make_unique<Adc>(sched_, *clk_, *intc_);
  eeprom_ = std::make_unique<At24c04>(sched_);
  iic_->attach(eeprom_.get());
  iic_->set_pins([this] {
    return ports_->function_code(static_cast<unsigned>(Port::F), 0) == kIicFunction &&
           ports_->function_code(static_cast<unsigned>(Port::F), 1) == kIicFunction;
  });
  for (unsigned i = 0; i < 4; ++i)
    dma_[i] = std::make_unique<DmaChannel>(i < 2 ? DmaChannel::Kind::Z : DmaChannel::Kind::B, i & 1, sched_, bus_,
                                           *clk_, *intc_);
  dma_[2]->attach_uart(uart0_.get());
  dma_[3]->attach_uart(uart1_.get());
  rtc_->gate_by(*clk_, 11, "RTC");
  ports_->gate_by(*clk_, 10, "I/O ports");

  for (Device* d : std::initializer_list<Device*>{
           intc_.get(),  clk_.get(),   wdt_.get(),    memctrl_.get(), syscfg_.get(), sbuscon_.get(), uart0_.get(),
           uart1_.get(), ports_.get(), segs_.get(),   timers_.get(),  rtc_.get(),    keypad_.get(),  lcd_.get(),
           iic_.get(),   adc_.get(),   dma_[0].get(), dma_[1].get(),  dma_[2].get(), dma_[3].get()}) {
    bus_.map(*d);
    devices_.push_back(d);
    d->report_misuse_to([this](const std::string& what) { bus_.note_misuse(what); });
  }
  // TxD leaves the chip and RxD enters it only in the pins' UART function:
  // bytes sent otherwise are lost (and noted as a misuse of the chip); what
  // the host sends waits on its side of the cable.
  Uart* uarts[wiring::kUartChannels] = {uart0_.get(), uart1_.get()};
  for (unsigned ch = 0; ch < wiring::kUartChannels; ++ch) {
    const wiring::UartPins& pins = wiring::kUartPins[ch];
    auto in_function = [this](const wiring::PinFunction& p) {
      return ports_->function_code(static_cast<unsigned>(p.port), p.pin) == p.function;
    };
    serial_[ch] = std::make_unique<SerialLine>(sched_, *uarts[ch],
                                               [this, pins, in_function] { return powered_ && in_function(pins.rxd); });
    uart_ports_.push_back(std::make_unique<UartPort>(*uarts[ch], *serial_[ch], [this, pins, in_function] {
      if (in_function(pins.txd)) return true;
      bus_.note_misuse(pins.misuse);
      return false;
    }));
  }
  for (unsigned b = 0; b < 2; ++b) {
    const wiring::PinRef pin = wiring::kButton[b];
    button_contact_[b] = std::make_unique<BouncingContact>(
        sched_, [this, pin](bool closed) { ports_->drive(pin.port, pin.pin, !closed); });
  }
  bus_.set_strict([this](const UnknownAccess&) {
    if (opts_.strict) request_stop(StopReason::Fault);
  });
}

Board::~Board() = default;

bool Board::open_eeprom(const std::string& path, std::string& error) {
  auto file = std::make_unique<EepromFile>();
  EepromFile::Contents contents;
  if (!file->open(path, contents, error)) return false;
  eeprom_file_ = std::move(file);
  eeprom_->data() = contents;
  eeprom_error_.clear();
  eeprom_->set_on_commit([this] { write_eeprom_file(); });
  return true;
}

void Board::close_eeprom() {
  eeprom_->set_on_commit(nullptr);
  eeprom_file_.reset();
}

const std::string& Board::eeprom_path() const {
  static const std::string none;
  return eeprom_file_ ? eeprom_file_->path() : none;
}

bool Board::write_eeprom_file() {
  if (!eeprom_file_) return true;
  std::string err;
  if (eeprom_file_->write(eeprom_->data(), err)) return true;
  // The first failure is kept: the front end ends the run on it.
  if (eeprom_error_.empty()) eeprom_error_ = err;
  return false;
}

UartPort::UartPort(Uart& model, SerialLine& line, std::function<bool()> tx_connected)
    : model_(model), line_(line), tx_connected_(std::move(tx_connected)) {
  model_.on_tx([this](uint8_t b) {
    if (tx_connected_()) tx_.notify(b);
  });
}

void UartPort::receive(uint8_t byte) {
  model_.receive(byte);
}

void UartPort::send(uint8_t byte) {
  line_.send(byte);
}

UartPort& Board::uart(unsigned channel) {
  return *uart_ports_.at(channel);  // 0 or 1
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
  if (was_off) power_observers_.notify(true);
}

void Board::power_off() {
  if (!powered_) return;
  clear_memory(bus_.sdram());
  clear_memory(bus_.sram());
  bus_.mark_all_dirty();
  reset_devices(true);
  powered_ = false;
  // The core leaves its run at once (this may be called from an event
  // inside it); run_until() goes on without it.
  power_stop_ = true;
  cpu_->request_stop(StopReason::Requested);
  power_observers_.notify(false);
}

void Board::reset() {
  reset_devices(false);
}

void Board::power_cycle() {
  clear_memory(bus_.sdram());
  clear_memory(bus_.sram());
  bus_.mark_all_dirty();
  reset_devices(true);
}

StopReason Board::run_until(Picos t) {
  return run_to(Cpu::kNoLimit, t);
}

StopReason Board::run_to(uint64_t n, Picos t) {
  stop_requested_ = false;
  off_stop_ = StopReason::None;
  for (;;) {
    if (powered_) {
      power_stop_ = false;
      StopReason r = cpu_->run_to(n, t);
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
  input_observers_.notify(Input::Key, code & 0xF, down);
}

void Board::set_button(Button b, bool down) {
  button_contact_[static_cast<unsigned>(b)]->set(down);
  input_observers_.notify(Input::Button, static_cast<unsigned>(b), down);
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
  fault_observers_.notify(f, on);
}

void Board::update_iic_fault() {
  // The EEPROM is the bus's only device: one that does not answer is a bus
  // on which nobody acknowledges. A held bus wins over that.
  iic_->set_fault(fault(Fault::IicStuck)       ? IicFault::StuckBus
                  : fault(Fault::EepromAbsent) ? IicFault::NoDevice
                                               : IicFault::None);
}

bool Board::led(unsigned i) const {
  if (i >= 2) return false;
  const wiring::PinRef& p = wiring::kLed[i];
  return powered_ && ports_->is_output(p.port, p.pin) && !ports_->level(p.port, p.pin);
}

uint8_t Board::segments() const {
  return powered_ ? segs_->value() : 0;
}

}  // namespace ev40
