// Execution trace (--trace FILE): what the core and the devices do, one
// line per event, in emulated time.
//
//   <seconds> <cycles> insn <address> <word> <disassembly>
//   <seconds> <cycles> exc <irq|fiq|undef|swi> from <address>
//   <seconds> <cycles> irq <source name> (<bit>)           a request rises
//   <seconds> <cycles> mmio <read|write> <register> <address> <value> pc <address>
//
// Seconds with nine decimals, cycles since power-on; addresses and words in
// hex. Categories (--trace-what) select the kinds of line. The trace can be
// bounded (--trace-from, --trace-until) by emulated time or by the first
// execution of an address (a symbol's), so a window of a long run is cheap:
// only while the trace is on does the core go one instruction at a time.
// Disassembly is Debian's capstone library (core/disasm.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "core/disasm.h"
#include "core/output_file.h"
#include "core/scheduler.h"

namespace ev40 {

class Board;

enum TraceWhat : unsigned { kTraceInsn = 1, kTraceIrq = 2, kTraceExc = 4, kTraceMmio = 8, kTraceAll = 15 };

// "insn,irq,exc,mmio" (any subset, in any order) into a mask; false on an
// unknown name.
bool parse_trace_what(const std::string& text, unsigned& what, std::string& error);

// Where the trace starts or ends: at an emulated time or at the first
// execution of an address.
struct TraceBound {
  std::optional<Picos> time;
  std::optional<uint32_t> addr;  // bit 0 set: a Thumb instruction (as its symbol gives it)
};

class ExecutionTrace {
 public:
  // Opens `path` ("-" for standard output). Check ok().
  ExecutionTrace(Board& board, const std::string& path, unsigned what, TraceBound from, TraceBound until);
  ~ExecutionTrace();
  ExecutionTrace(const ExecutionTrace&) = delete;
  ExecutionTrace& operator=(const ExecutionTrace&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The run loop's hooks: before each slice (switches on and off by time),
  // the next time a slice must end at (a time bound), and a breakpoint stop
  // (an address bound): true when it was the trace's and the run goes on.
  void before_slice();
  Picos next_boundary() const;
  bool on_breakpoint(uint32_t pc);
  // Ends the trace and closes the file; false, with the reason in error(),
  // when it could not be written whole.
  bool finish();

 private:
  void set_active(bool on);
  void arm_address(const TraceBound& b);
  void requests();
  void stamp();
  Picos now() const;

  Board& board_;
  unsigned what_;
  TraceBound from_, until_;
  OutputFile out_;
  bool active_ = false;
  bool started_ = false, ended_ = false;
  uint32_t last_pending_ = 0;
  Disassembler disasm_;
  std::string insn_text_;  // the last instruction's disassembly
  std::string error_;
};

}  // namespace ev40
