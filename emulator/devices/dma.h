// General DMA channels of the S3C44B0X: ZDMA0/1 (on the system bus) and
// BDMA0/1 (on the bridge to the peripheral bus). One model, one instance per
// channel.
//
// Windows (0x20 bytes each): ZDMA0 0x01E80000, ZDMA1 0x01E80020,
// BDMA0 0x01F80000, BDMA1 0x01F80020.
// Lines: irq::kZdma0, kZdma1, kBdma0, kBdma1 (edge).
// Clock gates: CLKCON bit 4 (both ZDMA channels), bit 7 (both BDMA).
//
// Registers (the chip's names with the Z/B prefix and channel digit left
// out: DCON is ZDCON0 in ZDMA0's window):
//   DCON  0x00  [1:0] command, written: 01 start, 10 pause, 11 cancel (reads
//               00); [5:4] status (model's): 00 ready, 01 busy (started,
//               terminal count not reached), 10 terminal count; [3:2] and
//               [7:6] stored.
//   DISRC 0x04  [31:30] data size (00 byte, 01 halfword, 10 word), [29:28]
//               source direction (01 increment, 10 decrement, 00 and 11
//               fixed), [27:0] source address (28 bits: the on-chip SRAM
//               at 0x10000000 is out of reach; its address wraps to 0).
//   DIDES 0x08  [31:30] BDMA: transfer direction (01 memory to peripheral,
//               10 peripheral to memory, 11 peripheral to peripheral; ZDMA:
//               stored), [29:28] destination direction, [27:0] destination.
//   DICNT 0x0C  [31:30] request source, [29:28] service mode (10 whole
//               service: the start command alone runs the whole transfer;
//               00 demand and 01 handshake: one unit per request of the
//               source), [27:26] transfer mode (01 unit, 10 block of four,
//               stored), [25:24] on-the-fly (stored), [23:22] interrupt
//               (11 at terminal count, 10 after every unit, 00 and 01
//               none), [21] auto-reload, [20] enable, [19:0] count in
//               bytes.
//   DCSRC, DCDES, DCCNT 0x10..0x18  current source, destination, count
//               (read-only).
//
// Model:
// - A start command (with DICNT's enable set) from ready or terminal count
//   loads the current registers from the initial ones; from a pause it goes
//   on where the channel stood. Pause stops after the unit under way;
//   cancel stops and returns to ready (the current registers keep their
//   values). Clearing enable stops transfers as a pause does.
// - A unit moves one datum of the data size: a read at the current source,
//   a write at the current destination, through the bus as the CPU would
//   make them (memories, registers); then each address moves by the data
//   size in its direction and the count goes down by the data size. A
//   count that is not a multiple of the data size ends when less than one
//   datum is left; a count of 0 is a terminal count at once.
// - At terminal count: the status reads terminal count, the interrupt is
//   requested if DICNT asks for it; with auto-reload the current registers
//   are loaded again and the channel goes on (whole service: the next
//   block one cycle later, so the CPU gets the bus between blocks;
//   otherwise at the next request).
// - Request sources: BDMA0's source 01 is UART0, BDMA1's 01 is UART1 (the
//   UART in its BDMA mode, see devices/uart.h): a channel in memory-to-
//   peripheral direction follows the UART's transmit request, otherwise its
//   receive request. The other sources (nXDREQ0/1, IIS, SIO, the timer) are
//   not modelled: a channel started in demand or handshake mode on one of
//   them is reported ("ZDMA0 waits for a request source that is not
//   modelled") and moves nothing.
// - Bus timing: each unit's cycles are those of its two accesses at the
//   banks' wait states (SDRAM, ROM, on-chip SRAM, registers as the bus
//   charges them). The channel holds the bus for that long: the CPU stalls
//   (the clock moves on without instructions, Scheduler::add_cycles_to_base)
//   and the next unit of a whole-service transfer follows at once, so a
//   whole-service transfer keeps the CPU off the bus to its end.
// - Gated (its CLKCON bit off, or STOP), a channel moves nothing; it goes
//   on when the clock comes back.
//
// Left out and judgement calls:
// - Bus arbitration (SBUSCON priorities): DMA always wins the bus between
//   two CPU instructions; the CPU's cache does not let it run on beside a
//   transfer.
// - Block and on-the-fly modes are timed and sequenced as unit transfers;
//   a BDMA transfer in whole-service mode runs whatever its direction field
//   says, ZDMA's DIDES [31:30] is stored only.
// - Enable does not clear itself at terminal count.
#pragma once

#include <cstdint>
#include <string>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class Bus;
class Uart;

class DmaChannel final : public Device {
 public:
  static constexpr uint32_t kSize = 0x20;
  static constexpr uint32_t kZdmaBase = 0x01E80000, kBdmaBase = 0x01F80000;
  enum class Kind { Z, B };

  enum Reg : unsigned { DCON, DISRC, DIDES, DICNT, DCSRC, DCDES, DCCNT };
  static constexpr RegDef kRegs[] = {
      RegDef(DCON, "DCON", 0x00).mask(0xCF).owned(0x30),
      RegDef(DISRC, "DISRC", 0x04),
      RegDef(DIDES, "DIDES", 0x08),
      RegDef(DICNT, "DICNT", 0x0C),
      RegDef(DCSRC, "DCSRC", 0x10).ro(),
      RegDef(DCDES, "DCDES", 0x14).ro(),
      RegDef(DCCNT, "DCCNT", 0x18).ro(0x000FFFFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kDmaChannelFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field DCON_CMD{0, 2};
  static constexpr Field DCON_STATUS{4, 2};
  static constexpr Field DISRC_SIZE{30, 2};
  static constexpr Field ADDR_DIR{28, 2};
  static constexpr Field ADDR{0, 28};
  static constexpr Field DIDES_TDM{30, 2};
  static constexpr Field DICNT_QSC{30, 2};
  static constexpr Field DICNT_SERVICE{28, 2};
  static constexpr Field DICNT_INTS{22, 2};
  static constexpr Field DICNT_AR{21};
  static constexpr Field DICNT_EN{20};
  static constexpr Field DICNT_COUNT{0, 20};

  static constexpr unsigned kCmdStart = 1, kCmdPause = 2, kCmdCancel = 3;
  static constexpr unsigned kReady = 0, kBusy = 1, kTerminal = 2;
  static constexpr unsigned kWholeService = 2;
  static constexpr unsigned kToPeripheral = 1;
  static constexpr unsigned kIntEveryUnit = 2, kIntTerminal = 3;
  static constexpr unsigned kQscUart = 1;  // BDMA0: UART0, BDMA1: UART1

  DmaChannel(Kind kind, unsigned channel, Scheduler& sched, Bus& bus, const ClockTree& clock, IrqSink& irq);
  ~DmaChannel() override;

  // The UART whose requests serve this channel (BDMA only).
  void attach_uart(Uart* uart);
  // The UART's request may have changed.
  void request_changed();
  void gates_changed() override;

  unsigned status() const { return DCON_STATUS.get(stored(DCON)); }
  // Units moved since power-on (for tests).
  uint64_t units_moved() const { return units_; }

  uint64_t stable_until(const RegDef& reg) const override;

 private:
  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  unsigned size_bytes() const;
  bool whole_service() const { return DICNT_SERVICE.get(stored(DICNT)) == kWholeService; }
  bool enabled() const { return DICNT_EN.in(stored(DICNT)); }
  // Whether the channel's request source asks for a unit now.
  bool requested() const;
  bool source_modelled() const;
  void load_current();
  void set_status(unsigned s) { stored(DCON) = DCON_STATUS.put(stored(DCON), s); }
  // Schedules the next unit if the channel may move one now.
  void kick(Picos delay = 0);
  void unit(Picos when);
  static uint32_t step(uint32_t addr, unsigned dir, unsigned size);

  Kind kind_;
  unsigned channel_;
  Scheduler& sched_;
  Bus& bus_;
  IrqSink& irq_;
  unsigned irq_line_;
  Uart* uart_ = nullptr;
  // Channel state beyond the registers.
  bool active_ = false;  // started and not paused or cancelled
  uint32_t src_ = 0, dst_ = 0, count_ = 0;
  uint64_t units_ = 0;
  Scheduler::EventId event_ = 0;
  Picos event_time_ = kNever;
};

// DmaChannel's named fields by register, for descriptions of the model.
inline constexpr FieldDef kDmaChannelFields[] = {
    {"DCON", "CMD", DmaChannel::DCON_CMD},     {"DCON", "STATUS", DmaChannel::DCON_STATUS},
    {"DISRC", "SIZE", DmaChannel::DISRC_SIZE}, {"DISRC", "DIR", DmaChannel::ADDR_DIR},
    {"DISRC", "ADDR", DmaChannel::ADDR},       {"DIDES", "TDM", DmaChannel::DIDES_TDM},
    {"DIDES", "DIR", DmaChannel::ADDR_DIR},    {"DIDES", "ADDR", DmaChannel::ADDR},
    {"DICNT", "QSC", DmaChannel::DICNT_QSC},   {"DICNT", "SERVICE", DmaChannel::DICNT_SERVICE},
    {"DICNT", "INTS", DmaChannel::DICNT_INTS}, {"DICNT", "AR", DmaChannel::DICNT_AR},
    {"DICNT", "EN", DmaChannel::DICNT_EN},     {"DICNT", "COUNT", DmaChannel::DICNT_COUNT},
};
static_assert(fields_valid(DmaChannel::kRegs, kDmaChannelFields));
inline std::span<const FieldDef> DmaChannel::fields() const {
  return kDmaChannelFields;
}

}  // namespace ev40
