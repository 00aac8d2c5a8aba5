/*
 * Writes instructions, exceptions, interrupt requests and register accesses as text lines, for one
 * window of the run bounded by time or address. The constructor opens the output and starts the
 * window if there is nothing to wait for. Otherwise the run loop drives it: before_slice() acts on
 * time bounds, on_breakpoint() on address bounds, and both switch through set_active(), which
 * installs and removes the callbacks in the CPU and the bus. started_ and ended_ are set once and
 * not cleared, so a window that has ended does not open again.
 */
#include "frontends/trace.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "board/board.h"
#include "devices/intc.h"

namespace ev40 {

namespace {

// INTPND's bits, 0 to 25.
constexpr const char* kSources[26] = {"ADC",      "RTC",    "UTXD1",  "UTXD0",  "SIO",    "IIC",    "URXD1",
                                      "URXD0",    "TIMER5", "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0",
                                      "UERR01",   "WDT",    "BDMA1",  "BDMA0",  "ZDMA1",  "ZDMA0",  "TICK",
                                      "EINT4567", "EINT3",  "EINT2",  "EINT1",  "EINT0"};

}  // namespace

// Names read before a bad one are already in what when this fails. "irq,exc" gives 2 | 4 = 6; an
// empty item, as in "insn,,irq", is refused as unknown, but a trailing comma adds no item and
// passes.
bool parse_trace_what(const std::string& text, unsigned& what, std::string& error) {
  what = 0;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "insn") {
      what |= kTraceInsn;
    } else if (item == "irq") {
      what |= kTraceIrq;
    } else if (item == "exc") {
      what |= kTraceExc;
    } else if (item == "mmio") {
      what |= kTraceMmio;
    } else {
      error = "--trace-what: '" + item + "' is none of insn, irq, exc, mmio";
      return false;
    }
  }
  if (what == 0) {
    error = "--trace-what: no category given (insn, irq, exc, mmio)";
    return false;
  }
  return true;
}

ExecutionTrace::ExecutionTrace(Board& board, const std::string& path, unsigned what, TraceBound from, TraceBound until)
    : board_(board), what_(what), from_(from), until_(until) {
  // Never blocks on a FIFO without a reader; every write is checked.
  if (!out_.open(path, "the trace", error_)) return;
  if (std::string why; !disasm_.ready(why)) {
    error_ = "the trace's " + why.substr(4);  // "the disassembler ..."
    return;
  }
  // Start at once, at a time, or at the first execution of an address.
  if (from_.addr) {
    // The end address is armed when the window opens, not here, so passing it earlier does not
    // count as the end.
    board_.cpu().add_breakpoint(*from_.addr);
  } else if (!from_.time || board_.scheduler().now() >= *from_.time) {
    started_ = true;
    set_active(true);
    arm_address(until_);
  }
}

// The callbacks capture this, so they must be out of the CPU and the bus before the object goes.
ExecutionTrace::~ExecutionTrace() {
  finish();
}

Picos ExecutionTrace::now() const {
  return const_cast<Board&>(board_).scheduler().now();
}

void ExecutionTrace::stamp() {
  out_.print("%.9f %llu ", to_seconds(now()), static_cast<unsigned long long>(board_.cpu().cycles()));
}

void ExecutionTrace::set_active(bool on) {
  if (on == active_ || !out_.is_open()) return;
  active_ = on;
  Cpu& cpu = board_.cpu();
  if (!on) {
    cpu.set_instruction_hook(nullptr);
    cpu.set_exception_hook(nullptr);
    board_.bus().set_tracer(nullptr);
    out_.flush();
    return;
  }
  // Requests already pending when the window opens are not reported as new ones.
  last_pending_ = board_.intc().pending();
  // Interrupt lines need this hook too, because requests() compares the pending bits each time it
  // runs.
  if (what_ & (kTraceInsn | kTraceIrq)) {
    cpu.set_instruction_hook([this](uint32_t pc, uint32_t word, bool thumb) {
      requests();
      if (!(what_ & kTraceInsn)) return;
      bool decoded = disasm_.text(pc, word, thumb, insn_text_);
      stamp();
      if (decoded) {
        out_.print(thumb ? "insn %08x %04x %s\n" : "insn %08x %08x %s\n", pc, thumb ? word & 0xFFFF : word,
                   insn_text_.c_str());
      } else {
        out_.print(thumb ? "insn %08x %04x (undefined)\n" : "insn %08x %08x (undefined)\n", pc,
                   thumb ? word & 0xFFFF : word);
      }
    });
  }
  if (what_ & (kTraceExc | kTraceIrq)) {
    cpu.set_exception_hook([this](Cpu::Exception e, uint32_t from) {
      // Indexed by the numeric value of Cpu::Exception, so the order must match it.
      static constexpr const char* kNames[] = {"undef", "swi", "irq", "fiq"};
      requests();  // the request that led here comes first
      if (!(what_ & kTraceExc)) return;
      stamp();
      out_.print("exc %s from %08x\n", kNames[static_cast<unsigned>(e)], from);
    });
  }
  if (what_ & kTraceMmio) {
    board_.bus().set_tracer([this](const BusAccess& a) {
      stamp();
      out_.print("mmio %s %s %08x %08x pc %08x\n", a.write ? "write" : "read", a.reg ? a.reg : "(none)", a.addr,
                 a.value, a.pc);
    });
  }
}

void ExecutionTrace::requests() {
  if (!(what_ & kTraceIrq)) return;
  uint32_t p = board_.intc().pending();
  // With 0x5 before and 0x6 now, 0x6 & ~0x5 = 0x2: bit 1 alone has risen, printed as "irq RTC
  // (1)".
  uint32_t rose = p & ~last_pending_;
  last_pending_ = p;
  for (unsigned b = 0; b < 26; ++b) {
    if (rose & (1u << b)) {
      stamp();
      out_.print("irq %s (%u)\n", kSources[b], b);
    }
  }
}

void ExecutionTrace::arm_address(const TraceBound& b) {
  if (b.addr) board_.cpu().add_breakpoint(*b.addr);
}

void ExecutionTrace::before_slice() {
  if (ended_ || !out_.is_open()) return;
  Picos t = now();
  if (!started_ && from_.time && t >= *from_.time) {
    started_ = true;
    set_active(true);
    arm_address(until_);
  }
  // Tested after the start, so a window whose end time has also passed opens and closes in one
  // call.
  if (started_ && until_.time && t >= *until_.time) {
    ended_ = true;
    set_active(false);
  }
}

Picos ExecutionTrace::next_boundary() const {
  if (ended_) return kNever;
  if (!started_ && from_.time) return *from_.time;
  if (started_ && until_.time) return *until_.time;
  return kNever;
}

bool ExecutionTrace::on_breakpoint(uint32_t pc) {
  if (ended_) return false;
  if (!started_ && from_.addr && pc == (*from_.addr & ~1u)) {
    // Removed before the end address is armed: if both bounds are the same address, the new
    // breakpoint must survive, and the window then ends at the next execution.
    board_.cpu().remove_breakpoint(*from_.addr);
    started_ = true;
    set_active(true);
    if (until_.addr) arm_address(until_);
    return true;
  }
  if (started_ && until_.addr && pc == (*until_.addr & ~1u)) {
    board_.cpu().remove_breakpoint(*until_.addr);
    ended_ = true;
    set_active(false);
    return true;
  }
  return false;
}

bool ExecutionTrace::finish() {
  set_active(false);
  if (out_.is_open() && !out_.close(error_)) return false;
  return error_.empty();
}

}  // namespace ev40
