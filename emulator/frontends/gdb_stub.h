// GDB remote serial protocol stub: a debugger on 127.0.0.1 drives the board.
//
// The board stays halted (virtual time stands still) until the debugger
// continues or steps. Registers use the classic ARM numbering (r0-r15 =
// 0-15, cpsr = 25) and the stub also hands out a target description
// (qXfer:features:read) with org.gnu.gdb.arm.core and spsr as 26, so
// gdb-multiarch agrees on the 'g' layout: r0-r15, cpsr, spsr.
//
// Supported: ?, g/G, p/P, m/M/X, c/s (with an address), vCont (c, s, vCont?),
// Z0/Z1 breakpoints (the core's breakpoints), Z2/Z3/Z4 write/read/access
// watchpoints (a bus watch), qSupported, qXfer:features:read,
// qXfer:memory-map:read (ROM as flash, memories and register windows as
// RAM), vFlashErase/vFlashWrite/vFlashDone (gdb's load: the ROM programmed,
// then the board reset), qRcmd ("monitor reset", "reset halt",
// "power-cycle", "time", "help"), QStartNoAckMode, k, D, and Ctrl-C (0x03)
// while the board runs: the socket is polled between run slices of 1 ms of
// emulated time, never from inside a model. Memory reads of a device
// register show the model's side-effect-free view (peek); writes go to the
// model as a CPU write does. A run stopped by the board's own request (a
// script's stop) is reported as the program's exit, as the time limit is.
//
// Packets are dispatched in handle_packet(); a new one is a case there and
// a cmd_ function.
//
// Malformed input never crashes the stub or writes outside a buffer: a bad
// checksum is NAKed, an oversized packet is discarded and answered "E01",
// a malformed command is answered with an error and an unknown one with the
// empty reply. One connection at a time: the listening socket is closed
// while a debugger is attached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cpu.h"
#include "core/scheduler.h"

namespace ev40 {

struct SnapshotExtra;

class Board;
class History;

// Largest packet payload accepted (and advertised as PacketSize).
inline constexpr size_t kGdbMaxPacket = 0x4000;

// Splits the debugger's byte stream into packets, acks, NAKs and interrupts.
class RspParser {
 public:
  enum class Kind { None, Packet, BadChecksum, Overflow, Interrupt, Ack, Nak };
  struct Event {
    Kind kind = Kind::None;
    std::string payload;  // for Packet: the raw payload between '$' and '#'
  };
  // Feeds one byte; returns an event when the byte completes one.
  Event feed(char c);

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  State state_ = State::Idle;
  std::string buf_;
  bool overflow_ = false;
  uint8_t sum_ = 0;
  uint8_t check_ = 0;
};

// Frames a reply payload: $payload#xx.
std::string rsp_frame(std::string_view payload);
// Escapes binary data for a reply ('#', '$', '}' and '*' become '}' + c^0x20).
std::string rsp_escape_binary(std::string_view data);

class GdbStub {
 public:
  // Aborted: the abort check said the process is being ended.
  enum class End { Detached, Killed, Disconnected, TimeLimit, Aborted, Error };

  // `port` 0 picks a free port (see port() after listen()).
  GdbStub(Board& board, int port);
  ~GdbStub();
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  // Binds and listens on 127.0.0.1. Returns false with a one-line reason.
  bool listen(std::string& error);
  int port() const { return port_; }

  // Waits for one debugger and serves it until it detaches, kills the
  // target or goes away. Breakpoints and watchpoints it set are removed at
  // the end, so the board can run on unharmed. listen() is called first if
  // it has not been.
  End run();
  // True when a debugger is waiting to be accepted (never blocks): a run
  // that goes on without one polls this between slices and then serve()s.
  bool client_waiting();
  // Serves the debugger that is waiting (or connected) until the session
  // ends, as run() does; listen() again afterwards to accept the next one.
  End serve();
  // Checked while waiting for a debugger and between the slices of a
  // continue: true ends the wait or the session (End::Aborted).
  void set_abort_check(std::function<bool()> fn) { abort_check_ = std::move(fn); }
  // Called before every slice while the debugger lets the board run: the
  // front end feeds host input (UART input from a stream) here, through
  // outside().
  void set_host_input(std::function<void()> fn) { host_input_ = std::move(fn); }
  // An input from outside the run (UART bytes from the host, a key):
  // applied now, and under the reverse-execution history logged so that
  // re-executing this moment applies it again.
  void outside(std::function<void()> apply);
  // How a continue runs the board. By default the stub's own loop: full
  // speed, slices of 1 ms. A front end that shows the board (the window, the
  // terminal view) gives its own, which paces the run and keeps drawing and
  // taking input meanwhile. A runner runs to emulated time `end` at most,
  // calls `interrupt` before every slice (true: stop there and return
  // StopReason::Requested), `before` right before a slice and `between`
  // after every slice (a few milliseconds each: the reverse-execution
  // history takes its snapshots there), and returns what stopped the board.
  struct RunHooks {
    std::function<bool()> interrupt;
    std::function<void()> before;
    std::function<void()> between;
  };
  using Runner = std::function<StopReason(Picos end, const RunHooks& hooks)>;
  void set_runner(Runner r) { runner_ = std::move(r); }
  // Called about every kIdleMs of wall time while the board is halted and
  // the stub waits for the debugger's next packet: the front end draws and
  // handles its own events there.
  static constexpr int kIdleMs = 10;
  void set_idle(std::function<void()> fn) { idle_ = std::move(fn); }
  // Ends the debugger's session as soon as the stub has control again (the
  // front end is closing): serve() returns End::Aborted.
  void end_session() {
    if (!end_) end_ = End::Aborted;
  }
  // Why run() failed (End::Error).
  const std::string& error() const { return error_; }

  // A continue that reaches this emulated time ends the session (the
  // debugger is told the program exited). Default: no limit.
  void set_time_limit(Picos t) { time_limit_ = t; }
  // What the front end saves beside the board in `monitor snapshot` states
  // (the script's position).
  void set_snapshot_extra(const SnapshotExtra* extra) { snapshot_extra_ = extra; }
  // Give up waiting for a debugger after this many wall-clock milliseconds
  // (negative: wait for ever). Only the front end waits on the wall clock.
  void set_accept_timeout_ms(int ms) { accept_timeout_ms_ = ms; }
  // Where the stub says what it is doing ("listening on ...").
  void set_log(std::function<void(const std::string&)> fn) { log_ = std::move(fn); }

  // --- Packet core, usable without sockets ---
  // Handles one packet payload (as the debugger sent it, unescaped framing
  // removed) and returns the reply payload. 'c'/'s' run the board until it
  // stops. After 'k' or 'D', finished() is true.
  std::string handle_packet(std::string_view payload);
  bool finished() const { return end_.has_value(); }
  std::optional<End> end_reason() const { return end_; }
  // While the board runs, called between slices; returning true halts it
  // (the socket layer checks for Ctrl-C here).
  void set_interrupt_check(std::function<bool()> fn) { interrupt_check_ = std::move(fn); }
  // Removes every breakpoint and watchpoint the debugger set.
  void clear_debug_state();

  // The target description handed to the debugger.
  static const std::string& target_xml();

 private:
  // Named snapshots of `monitor snapshot save NAME`, as compressed files in
  // memory (about 30 KB each), at most kMaxSnapshots.
  static constexpr size_t kMaxSnapshots = 64;
  std::map<std::string, std::vector<uint8_t>> snapshots_;
  const SnapshotExtra* snapshot_extra_ = nullptr;
  std::string cmd_snapshot(const std::string& args);
  struct Watch {
    uint32_t addr;
    uint32_t len;
    int type;  // 2 write, 3 read, 4 access
  };

  std::string reg_read(unsigned n, bool& ok);
  bool reg_write(unsigned n, uint32_t v);
  std::string cmd_read_regs();
  std::string cmd_write_regs(std::string_view hex);
  std::string cmd_read_mem(std::string_view args);
  std::string cmd_write_mem(std::string_view args, bool binary);
  bool debug_read_byte(uint32_t addr, uint32_t& value);
  std::string cmd_breakpoint(std::string_view args, bool insert);
  std::string cmd_query(std::string_view q);
  std::string cmd_vcont(std::string_view args);
  std::string cmd_monitor(std::string_view hex);
  std::string cmd_flash(std::string_view p);
  const std::string& memory_map();
  std::string resume(bool step, std::optional<uint32_t> addr);
  // Reverse execution (bs, bc) on the run's history, which starts when the
  // board first runs under the debugger.
  std::string reverse(bool step);
  History& history();
  bool outside_input(std::string_view p) const;
  std::string cmd_history();
  std::unique_ptr<History> history_;
  bool in_input_ = false;  // applying a logged input again
  std::function<void()> host_input_;
  Runner runner_;
  std::function<void()> idle_;
  std::string stop_reply();
  void update_watch();
  void on_watch_access(uint32_t addr, unsigned width, bool write);

  // Socket layer.
  bool wait_for_client();
  bool accept_client();
  bool send_all(std::string_view data);
  bool poll_interrupt();
  void close_client();

  Board& board_;
  int port_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  bool no_ack_ = false;
  bool client_gone_ = false;
  std::string pending_input_;  // bytes that arrived while the board ran
  std::string error_;
  Picos time_limit_ = kNever;
  int accept_timeout_ms_ = -1;
  std::function<void(const std::string&)> log_;
  std::function<bool()> interrupt_check_;
  std::function<bool()> abort_check_;
  bool aborted_ = false;
  bool interrupted_ = false;  // the current continue was broken off by the debugger
  std::optional<End> end_;

  std::vector<uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  std::optional<bool> idle_skip_saved_;  // while watchpoints are set
  // The last stop: signal number and, for a watchpoint, its kind and address.
  int last_signal_ = 5;
  int watch_hit_type_ = 0;
  uint32_t watch_hit_addr_ = 0;
  std::optional<uint32_t> watch_stop_pc_;  // where a watchpoint stopped a continue
  bool exited_ = false;
  bool loaded_ = false;  // flash programming done: the PC stays at the reset vector
  std::string memory_map_;
};

}  // namespace ev40
