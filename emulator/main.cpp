// ev40sim: the S3CEV40 board emulator.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/loader.h"
#include "board/serial_line.h"
#include "board/snapshot.h"
#include "devices/lcd.h"
#include "frontends/access_report.h"
#include "frontends/exit_status.h"
#include "frontends/expect.h"
#include "frontends/gdb_stub.h"
#include "frontends/interactive.h"
#include "frontends/png.h"
#include "frontends/progress.h"
#include "frontends/run_loop.h"
#include "frontends/script.h"
#include "frontends/svd.h"
#include "frontends/trace.h"
#include "frontends/uart_io.h"
#include "frontends/vcd.h"
#include "frontends/version.h"
#include "frontends/wall_timeout.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void on_sigint(int) {
  g_interrupted = 1;
}

struct Options {
  std::string image;
  std::string eeprom;
  bool headless = false;
  std::string until;
  std::string script;
  std::string screenshot;
  std::string uart;
  std::string uart_in;
  std::string uart1;
  std::string uart1_in;
  std::vector<std::string> expect_uart;
  std::vector<std::string> fail_uart;
  std::vector<std::string> faults;
  std::string junit;
  std::string timeout;
  std::string boot = "rom";
  std::string speed;
  std::string gdb;
  std::string svd;
  bool gdb_no_wait = false;
  std::string vcd;
  bool vcd_bits = false;
  std::string trace, trace_what = "insn,irq,exc,mmio", trace_from, trace_until;
  std::string report;
  bool strict = false;
  std::string record;
  std::string window_shot;
  bool no_idle_skip = false;
  bool stats = false;
  bool version = false;
  std::string save_state;
  std::string load_state;
  std::string cpu;
};

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0  the run ended normally and every expectation held\n"
    "  1  an expectation failed, or a --fail-uart text appeared\n"
    "  2  bad command line\n"
    "  3  an input was refused (image, EEPROM file, script, reference PNG, UART input, snapshot)\n"
    "  4  the run stopped on an error (strict mode, an output that could not be written, an internal error)\n"
    "  5  the --timeout ran out\n";

// A bad command line: the reason, where to look, status 2.
int usage_error(const std::string& why) {
  std::fprintf(stderr, "ev40sim: %s\nTry 'ev40sim --help' for the options and exit statuses.\n", why.c_str());
  return static_cast<int>(ev40::Exit::CommandLine);
}

// CLI11's own complaints in our words (without its internal names).
std::string parse_error_text(const CLI::ParseError& e) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (what.find("image") != std::string::npos) return "no firmware image given (ev40sim [options] IMAGE)";
    return what;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    const std::string prefix = "The following argument";
    auto colon = what.find(": ");
    std::string extras = colon == std::string::npos ? what : what.substr(colon + 2);
    if (!extras.empty() && extras[0] == '-') return "unknown option " + extras;
    return "unexpected argument " + extras + " (one IMAGE only)";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    auto colon = what.find(':');
    std::string opt = colon == std::string::npos ? std::string("an option") : what.substr(0, colon);
    if (what.find("missing") != std::string::npos || what.find("requires") != std::string::npos)
      return opt + " needs a value";
    return opt + " takes one value";
  }
  return what;
}

bool parse_port(const std::string& s, int& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(s);
  return port >= 1 && port <= 65535;
}

std::string seconds_text(ev40::Picos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", ev40::to_seconds(t));
  return b;
}

int run(const Options& o, ev40::Outcome& outcome);

// --version: the emulator's version; with an image, also the build date and
// time the image carries.
int print_version(const std::string& image) {
  std::string date;
  if (!image.empty()) {
    std::ifstream in(image, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ev40sim: cannot open image %s: %s\n", image.c_str(), std::strerror(errno));
      return static_cast<int>(ev40::Exit::InputRefused);
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    date = ev40::find_build_date(bytes);
  }
  std::printf("%s\n", ev40::version_line().c_str());
  if (!image.empty())
    std::printf("firmware %s: %s\n", image.c_str(),
                date.empty() ? "no build date in the image" : ("built " + date).c_str());
  return 0;
}

// --svd FILE: the models' register tables as CMSIS-SVD.
int write_register_description(const std::string& path) {
  ev40::Board board;
  std::string error;
  if (ev40::write_svd(board.bus(), path, error)) return 0;
  std::fprintf(stderr, "ev40sim: %s\n", error.c_str());
  return static_cast<int>(ev40::Exit::RunError);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"ev40sim - emulator of the S3CEV40 board (S3C44B0X, ARM7TDMI at 64 MHz)"};
  app.add_option("image", o.image, "firmware image: a raw ROM image (.bin) or an ARM ELF")->required();
  app.add_option("--eeprom", o.eeprom, "AT24C04 contents, 512 raw bytes; created erased when missing");
  app.add_flag("--headless", o.headless, "no window; run until --until, the script's end or the expectations");
  app.add_option("--until", o.until, "stop after this many seconds of emulated time");
  app.add_option("--script", o.script, "timed inputs, actions and expectations");
  app.add_option("--screenshot", o.screenshot, "write the LCD as PNG when the run ends");
  app.add_option("--uart", o.uart, "where UART0's output goes, as it is sent (default: standard output)");
  app.add_option("--uart-in", o.uart_in, "feed this file (- standard input) to UART0's receiver");
  app.add_option("--uart1", o.uart1, "where UART1's output goes (- standard output; default: nowhere)");
  app.add_option("--uart1-in", o.uart1_in, "feed this file (- standard input) to UART1's receiver");
  app.add_option("--expect-uart", o.expect_uart,
                 "pass once this text has appeared on UART0 (repeatable; every one must appear)");
  app.add_option("--fail-uart", o.fail_uart, "fail at once if this text appears on UART0 (repeatable)");
  app.add_option("--fault", o.faults,
                 "from power-on: eeprom-absent, iic-stuck, key-bounce or button-bounce (repeatable)");
  app.add_option("--junit", o.junit, "write the expectations' results as a JUnit XML report (- standard output)");
  app.add_option("--timeout", o.timeout, "wall-clock limit for the whole run, in seconds (exit status 5)");
  // The value names list the choices, for the help, the man page and the
  // shell completion.
  app.add_option("--boot", o.boot, "start from reset (rom) or load into SDRAM and start at the entry point (ram)")
      ->type_name("{rom,ram}");
  app.add_option("--speed", o.speed, "pacing: max or realtime (headless: max, window: realtime)")
      ->type_name("{max,realtime}");
  app.add_option("--gdb", o.gdb, "GDB remote stub on 127.0.0.1:PORT, halted until the debugger continues");
  app.add_flag("--gdb-no-wait", o.gdb_no_wait, "with --gdb: run at once and accept a debugger at any time");
  app.add_option("--vcd", o.vcd,
                 "trace the board's signals to a VCD file (- standard output) and a GTKWave save file beside it");
  app.add_flag("--vcd-bits", o.vcd_bits, "with --vcd: single-bit wires only, no vectors (for sigrok and PulseView)");
  app.add_option("--trace", o.trace,
                 "execution trace to FILE (- standard output): instructions, IRQs, exceptions, MMIO");
  app.add_option("--trace-what", o.trace_what, "what the trace holds: any of insn,irq,exc,mmio (default: all)");
  app.add_option("--trace-from", o.trace_from,
                 "start the trace at SECONDS of emulated time or a symbol's first execution");
  app.add_option("--trace-until", o.trace_until, "end the trace at SECONDS or a symbol's first execution");
  app.add_option("--report", o.report, "at the end, list accesses to unimplemented registers (- standard output)");
  app.add_flag("--strict", o.strict, "an access to an unimplemented register stops the run with an error");
  app.add_option("--record", o.record, "write the inputs of an interactive session as a script");
  app.add_option("--window-screenshot", o.window_shot, "write the whole window as PNG when the run ends");
  app.add_flag("--no-idle-skip", o.no_idle_skip, "execute every iteration of idle loops (same results, slower)");
  app.add_option("--save-state", o.save_state, "at the end, save a snapshot of the whole board to this file");
  app.add_option("--load-state", o.load_state, "start from a snapshot saved from the same image");
  app.add_option("--cpu", o.cpu,
                 std::string("the core: jit (our interpreter with the dynamic translator") +
                     (ev40::cpu_kind_default() == ev40::CpuKind::Jit ? ", the default" : "") +
                     "), interp (our interpreter" +
                     (ev40::cpu_kind_default() == ev40::CpuKind::Interp ? ", the default" : "") +
                     "), mgba (mGBA's), check (mgba and interp compared at every instruction) or "
                     "jit-check (jit and interp compared at every block); both checks stop at the "
                     "first difference");
  app.add_flag("--stats", o.stats, "at the end, print emulated and wall time and the core's work on stderr");
  // Stops the parse before the image is required (it is optional here).
  app.add_flag_callback(
      "--version",
      [&o] {
        o.version = true;
        throw CLI::Success();
      },
      "print the version (with IMAGE, also the build date the image carries) and exit");
  app.add_option_function<std::string>(
         "--svd",
         [&o](const std::string& path) {
           o.svd = path;
           throw CLI::Success();  // no image needed
         },
         "write a CMSIS-SVD description of the board's registers to FILE (- standard output) and exit")
      ->type_name("FILE");
  app.footer(kExitStatuses);
  // Wide enough that no option's name and value type run into its text (the
  // man page and the shell completion read this help).
  app.get_formatter()->column_width(34);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (o.version) return print_version(o.image);
    if (!o.svd.empty()) return write_register_description(o.svd);
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return usage_error(parse_error_text(e));
  }

  ev40::Outcome outcome;
  try {
    return run(o, outcome);
  } catch (const std::exception& e) {
    outcome.fail(ev40::Exit::RunError, std::string("internal error: ") + e.what());
  } catch (...) {
    outcome.fail(ev40::Exit::RunError, "internal error");
  }
  return outcome.code();
}

namespace {

int run(const Options& o, ev40::Outcome& outcome) {
  using ev40::Exit;
  // The command line, checked whole before anything is read or written.
  ev40::Picos until = ev40::kNever;
  if (!o.until.empty() && !ev40::parse_seconds(o.until, until))
    return usage_error("--until: '" + o.until + "' is not a number of seconds from 0 to " +
                       std::to_string(static_cast<long>(ev40::kMaxRunSeconds)) + " (for example 5 or 2.5)");
  ev40::Picos timeout = 0;
  if (!o.timeout.empty() && (!ev40::parse_seconds(o.timeout, timeout) || timeout == 0))
    return usage_error("--timeout: '" + o.timeout + "' is not a number of seconds above 0");
  if (o.boot != "rom" && o.boot != "ram") return usage_error("--boot: '" + o.boot + "' is neither rom nor ram");
  if (!o.speed.empty() && o.speed != "max" && o.speed != "realtime")
    return usage_error("--speed: '" + o.speed + "' is neither max nor realtime");
  int gdb_port = 0;
  if (!o.gdb.empty() && !parse_port(o.gdb, gdb_port))
    return usage_error("--gdb: '" + o.gdb + "' is not a TCP port (1-65535)");
  if (o.screenshot == "-") return usage_error("--screenshot: a PNG does not go to standard output; give a file name");
  if (o.window_shot == "-")
    return usage_error("--window-screenshot: a PNG does not go to standard output; give a file name");
  if (o.headless && !o.record.empty())
    return usage_error("--record records a window or terminal session: it does nothing with --headless");
  if (o.headless && !o.window_shot.empty())
    return usage_error("--window-screenshot shows the window: it does nothing with --headless");
  if (o.uart_in == "-" && o.uart1_in == "-")
    return usage_error("standard input can feed one of --uart-in and --uart1-in, not both");
  for (const std::string* name : {&o.eeprom, &o.script, &o.record})
    if (*name == "-") return usage_error("'-' names no file for --eeprom, --script or --record");
  struct Text {
    std::string bytes, as_written;
  };
  std::vector<Text> expect, fail_on;
  for (auto [list, opt, into] :
       {std::tuple{&o.expect_uart, "--expect-uart", &expect}, std::tuple{&o.fail_uart, "--fail-uart", &fail_on}}) {
    for (const std::string& t : *list) {
      Text x{{}, t};
      std::string why;
      if (!ev40::unescape_text(t, x.bytes, why)) return usage_error(std::string(opt) + " '" + t + "': " + why);
      if (x.bytes.empty()) return usage_error(std::string(opt) + ": the text is empty");
      into->push_back(x);
    }
  }
  std::vector<ev40::Board::Fault> faults;
  for (const std::string& f : o.faults) {
    if (f == "eeprom-absent") {
      faults.push_back(ev40::Board::Fault::EepromAbsent);
    } else if (f == "iic-stuck") {
      faults.push_back(ev40::Board::Fault::IicStuck);
    } else if (f == "key-bounce") {
      faults.push_back(ev40::Board::Fault::KeyBounce);
    } else if (f == "button-bounce") {
      faults.push_back(ev40::Board::Fault::ButtonBounce);
    } else {
      return usage_error("--fault: '" + f + "' is none of eeprom-absent, iic-stuck, key-bounce, button-bounce");
    }
  }

  // The environment can switch idle skipping off too (whole test runs, to
  // compare results and times).
  bool no_idle_skip = o.no_idle_skip;
  if (const char* e = std::getenv("EV40_NO_IDLE_SKIP"); e && *e && std::string_view(e) != "0") no_idle_skip = true;

  // The core: --cpu, else the environment's EV40_CPU (whole test runs on
  // another core), else the translator (our interpreter where it is not
  // built).
  std::string cpu_name = o.cpu;
  if (cpu_name.empty()) {
    if (const char* e = std::getenv("EV40_CPU"); e && *e) cpu_name = e;
  }
  if (!cpu_name.empty()) {
    ev40::CpuKind kind;
    if (!ev40::cpu_kind_from_name(cpu_name.c_str(), kind))
      return usage_error("--cpu: '" + cpu_name + "' is none of mgba, interp, jit, check, jit-check");
    if (!ev40::cpu_kind_available(kind))
      return usage_error("--cpu: '" + cpu_name +
                         "' is not in this build (built without mGBA's core or the translator)");
    // mGBA's core is a module, loaded here (and only here) when asked for;
    // one that cannot be is an installation's fault, not the command line's
    // (no hint at --help), with the same status.
    std::string why;
    if (!ev40::cpu_kind_ready(kind, why)) {
      std::fprintf(stderr, "ev40sim: --cpu %s: %s\n", cpu_name.c_str(), why.c_str());
      return static_cast<int>(ev40::Exit::CommandLine);
    }
    ev40::Cpu::set_default_kind(kind);
  }

  ev40::BoardOptions bo;
  bo.strict = o.strict;
  ev40::Board board(bo);
  board.cpu().set_idle_skip(!no_idle_skip);
  auto wall_start = std::chrono::steady_clock::now();
  std::string error;

  // Inputs first: a refused one ends the run before any file is made (the
  // EEPROM file, created when missing, comes after every other input).
  if (!ev40::read_image(o.image, error, nullptr)) {
    outcome.fail(Exit::InputRefused, error);
    return outcome.code();
  }
  std::optional<ev40::Script> script;
  if (!o.script.empty()) {
    script = ev40::load_script(o.script, error);
    if (!script) {
      outcome.fail(Exit::InputRefused, error);
      return outcome.code();
    }
  }
  std::unique_ptr<ev40::UartInput> uart_in[2];
  for (unsigned ch = 0; ch < 2; ++ch) {
    const std::string& path = ch ? o.uart1_in : o.uart_in;
    if (path.empty()) continue;
    uart_in[ch] = std::make_unique<ev40::UartInput>(board, ch);
    if (!uart_in[ch]->open(path, error)) {
      outcome.fail(Exit::InputRefused, error);
      return outcome.code();
    }
  }

  if (!o.eeprom.empty() && !board.open_eeprom(o.eeprom, error)) {
    outcome.fail(Exit::InputRefused, error);
    return outcome.code();
  }

  // Outputs. UART0 goes to standard output unless --uart says otherwise;
  // UART1 nowhere unless --uart1 names a place.
  ev40::UartOutput uart_out[2];
  bool uart1_out = !o.uart1.empty();
  if (!uart_out[0].open(o.uart.empty() ? "-" : o.uart, error) || (uart1_out && !uart_out[1].open(o.uart1, error))) {
    outcome.fail(Exit::RunError, error);
    return outcome.code();
  }
  ev40::ObserverId uart_writer = board.uart(0).add_tx_observer([&uart_out](uint8_t b) { uart_out[0].put(b); });
  if (uart1_out) board.uart(1).add_tx_observer([&uart_out](uint8_t b) { uart_out[1].put(b); });

  // The trace starts before power-on, so it shows the reset state.
  std::unique_ptr<ev40::VcdTrace> vcd;
  if (!o.vcd.empty()) {
    vcd = std::make_unique<ev40::VcdTrace>(board, o.vcd, o.vcd_bits);
    if (!vcd->ok()) {
      outcome.fail(Exit::RunError, vcd->error());
      return outcome.code();
    }
  }

  ev40::LoadedImage img;
  if (!ev40::load_and_boot(board, o.image, o.boot == "ram" ? ev40::BootMode::Ram : ev40::BootMode::Rom, error, &img)) {
    outcome.fail(Exit::InputRefused, error);
    return outcome.code();
  }
  for (auto f : faults) board.set_fault(f, true);

  // The execution trace, bounded by times or by symbols of the ELF.
  std::unique_ptr<ev40::ExecutionTrace> trace;
  if (!o.trace.empty()) {
    unsigned what = 0;
    if (!ev40::parse_trace_what(o.trace_what, what, error)) return usage_error(error);
    ev40::TraceBound bounds[2];
    const std::string* texts[2] = {&o.trace_from, &o.trace_until};
    for (int i = 0; i < 2; ++i) {
      const std::string& t = *texts[i];
      if (t.empty()) continue;
      ev40::Picos at = 0;
      if (ev40::parse_seconds(t, at)) {
        bounds[i].time = at;
      } else if (auto sym = img.elf ? img.elf->symbol(t) : std::nullopt) {
        bounds[i].addr = sym->addr;  // bit 0: a Thumb function (its breakpoint patches a halfword)
      } else {
        return usage_error(std::string(i ? "--trace-until" : "--trace-from") + ": '" + t +
                           "' is neither a number of seconds nor a symbol of the image (an ELF)");
      }
    }
    trace = std::make_unique<ev40::ExecutionTrace>(board, o.trace, what, bounds[0], bounds[1]);
    if (!trace->ok()) {
      outcome.fail(Exit::RunError, trace->error());
      return outcome.code();
    }
  } else if (!o.trace_from.empty() || !o.trace_until.empty() || o.trace_what != "insn,irq,exc,mmio") {
    return usage_error("--trace-what, --trace-from and --trace-until go with --trace FILE");
  }

  bool stopped = false;
  auto stop = [&] {
    stopped = true;
    board.request_stop();
  };
  ev40::Checker checker(board, outcome);
  checker.watch_uarts();
  checker.on_done(stop);
  for (const Text& t : expect) checker.expect_uart(t.bytes, t.as_written);
  for (const Text& t : fail_on) checker.fail_uart(t.bytes, t.as_written);

  auto screenshot = [&board, &outcome](const std::string& path) {
    std::string err;
    if (!ev40::write_png(path, board.lcd().frame(), err)) outcome.fail(Exit::RunError, err);
  };
  // Snapshots are taken between runs: a script's save-state stops the run
  // at its moment, the loop below saves and goes on.
  std::vector<std::string> pending_saves;
  ev40::ScriptHooks hooks;
  hooks.screenshot = screenshot;
  hooks.stop = stop;
  hooks.checker = &checker;
  // In a window or terminal session the slice ends soon anyway: the save
  // happens there, between two slices, without stopping the session.
  bool interactive_running = false;
  hooks.save_state = [&](const std::string& path) {
    pending_saves.push_back(path);
    if (!interactive_running) board.request_stop();
  };
  ev40::ScriptEvents script_events;
  ev40::SnapshotExtra extra;
  extra.save = [&](ev40::StateWriter& w) {
    ev40::save_script_position(w, board, script ? &*script : nullptr, script_events);
  };
  extra.load = [&](ev40::StateReader& r) {
    return ev40::load_script_position(r, board, script ? &*script : nullptr, hooks, script_events);
  };
  if (!o.load_state.empty()) {
    if (!ev40::load_snapshot(board, o.load_state, error, &extra)) {
      outcome.fail(Exit::InputRefused, error);
      return outcome.code();
    }
    // The EEPROM file follows the snapshot's contents from now on.
    if (!board.write_eeprom_file()) outcome.fail(Exit::RunError, board.eeprom_error());
  } else if (script) {
    ev40::schedule_script(board, *script, hooks, &script_events);
  }
  auto save_snapshot = [&](const std::string& path) {
    std::string err;
    if (ev40::save_snapshot(board, path, err, &extra)) return true;
    outcome.fail(Exit::RunError, err);
    return false;
  };

  ev40::WallTimeout wall_limit;
  if (timeout) {
    wall_limit.start(ev40::to_seconds(timeout),
                     "timed out: --timeout " + o.timeout + " s of wall time passed (the run did not end)");
  }

  // SIGINT and SIGTERM end the run between two slices (also while a
  // debugger is awaited or holds the board).
  std::signal(SIGINT, on_sigint);
  std::signal(SIGTERM, on_sigint);

  // A debugger: with --gdb the board stays at reset until one continues it;
  // with --gdb-no-wait it runs at once. After a detach, or a debugger that
  // goes away, the stub listens again and the run goes on; a kill from the
  // debugger ends it.
  bool killed = false;
  std::unique_ptr<ev40::GdbStub> stub;
  // After a session: false when the run is over (or the stub failed).
  auto after_session = [&](ev40::GdbStub::End how) {
    switch (how) {
      case ev40::GdbStub::End::Error:
        outcome.fail(Exit::RunError, stub->error());
        killed = true;
        return false;
      case ev40::GdbStub::End::Killed:
      case ev40::GdbStub::End::Aborted:
      case ev40::GdbStub::End::TimeLimit:
        killed = true;  // nothing more to run
        return false;
      case ev40::GdbStub::End::Detached:
      case ev40::GdbStub::End::Disconnected:
        if (stub->listen(error)) return true;
        outcome.fail(Exit::RunError, error);
        killed = true;
        return false;
    }
    return false;
  };
  if (o.gdb_no_wait && !gdb_port) return usage_error("--gdb-no-wait needs --gdb PORT");
  if (gdb_port) {
    stub = std::make_unique<ev40::GdbStub>(board, gdb_port);
    stub->set_log([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    stub->set_abort_check([&] { return g_interrupted != 0 || wall_limit.expired(); });
    if (until != ev40::kNever) stub->set_time_limit(until);
    stub->set_snapshot_extra(&extra);
    // UART input from a stream reaches the board between slices while the
    // debugger runs it, as an input the reverse-execution history logs.
    for (unsigned ch = 0; ch < 2; ++ch) {
      if (!uart_in[ch]) continue;
      uart_in[ch]->set_deliver([&board, &stub, ch](const std::string& bytes) {
        stub->outside([&board, ch, bytes] { board.uart(ch).line().send(bytes); });
      });
    }
    stub->set_host_input([&uart_in] {
      for (auto& in : uart_in)
        if (in) in->pump();
    });
    if (!stub->listen(error)) {
      outcome.fail(Exit::RunError, error);
      return outcome.code();
    }
    // Headless, the board waits here for the debugger; a window or the
    // terminal view serves it from its own loop and shows the board meanwhile.
    if (!o.gdb_no_wait && o.headless) after_session(stub->run());
    if (outcome.code() != 0) return outcome.code();
  }

  // Without --headless: the window, else the terminal view; when neither can
  // be had, run_interactive() says so and the headless run below goes on.
  int interactive_rc = ev40::kRunHeadless;
  if (!o.headless && !killed) {
    ev40::InteractiveOptions io;
    io.pacing = o.speed == "max" ? ev40::Pacing::Max : ev40::Pacing::Realtime;
    io.until = until;
    io.record_path = o.record;
    io.window_screenshot_path = o.window_shot;
    io.uart_on_stdout = o.uart.empty();
    if (io.uart_on_stdout) io.uart_stdout_observer = uart_writer;
    io.stdin_taken = o.uart_in == "-" || o.uart1_in == "-";
    io.snapshot_extra = &extra;
    io.gdb = stub.get();
    io.gdb_wait = stub && !o.gdb_no_wait;
    io.gdb_ended = after_session;
    io.between_slices = [&] {
      std::vector<std::string> saves;
      saves.swap(pending_saves);
      for (const std::string& path : saves) save_snapshot(path);
      for (auto& in : uart_in)
        if (in) in->pump();
      for (auto& out : uart_out) out.flush();
      return !wall_limit.expired() && !stopped;
    };
    interactive_running = true;
    interactive_rc = ev40::run_interactive(board, io);
    interactive_running = false;
    if (interactive_rc > 0) outcome.note(Exit::RunError);  // its line is given
    // Neither a window nor a terminal: the debugger is awaited as headless.
    if (interactive_rc == ev40::kRunHeadless && stub && !o.gdb_no_wait) {
      after_session(stub->run());
      if (outcome.code() != 0) return outcome.code();
    }
  }

  ev40::Picos end = ev40::kNever;
  if (until != ev40::kNever)
    end = until;
  else if (script)
    end = script->end();
  else if (!o.headless && interactive_rc == ev40::kRunHeadless && gdb_port == 0 && expect.empty()) {
    // Asked for a window or a terminal and got neither: a bounded run
    // rather than one nobody can see or stop.
    end = ev40::seconds(60);
    std::fprintf(stderr, "ev40sim: running 60 s of emulated time (--until sets another)\n");
  }

  // A write to the EEPROM file that failed ends the run: from then on the
  // board's EEPROM and its file differ, and the next run would start from
  // contents this one never had.
  bool eeprom_reported = false;
  auto eeprom_failed = [&] {
    const std::string& why = board.eeprom_error();
    if (why.empty()) return false;
    if (!eeprom_reported) outcome.fail(Exit::RunError, why + "; the run stopped there");
    eeprom_reported = true;
    return true;
  };
  eeprom_failed();  // an interactive session that ended on it

  // Headless: the run loop's slices let Ctrl-C, progress, standard input
  // and the time-out work between them; --speed realtime paces them (the
  // board only knows emulated time).
  ev40::Progress progress(end == ev40::kNever ? 0 : end);
  bool reached_end = false;
  if (interactive_rc == ev40::kRunHeadless && !stopped && !killed) {
    ev40::RunLoop loop(board);
    loop.set_pacing(o.speed == "realtime" ? ev40::Pacing::Realtime : ev40::Pacing::Max);
    loop.set_progress(&progress);
    // A debugger that connects halts the board where it is.
    bool debugger = false;
    loop.set_interrupt_check([&] {
      debugger = stub && !killed && stub->client_waiting();
      return stopped || g_interrupted || wall_limit.expired() || eeprom_failed() || debugger;
    });
    loop.set_before([&] {
      for (auto& in : uart_in)
        if (in) in->pump();
      if (trace) trace->before_slice();
    });
    if (trace) loop.set_boundary([&] { return trace->next_boundary(); });
    loop.set_between([&] {
      for (auto& out : uart_out) out.flush();
    });
    ev40::StopReason why = loop.run(end);
    for (;;) {
      for (auto& out : uart_out) out.flush();
      if (why == ev40::StopReason::Breakpoint && trace && trace->on_breakpoint(board.cpu().pc())) {
        why = loop.run(end);  // the trace's start or end: on with the run
        continue;
      }
      // A snapshot asked for during a slice is taken where the board
      // stopped for it; the run then goes on.
      if (why == ev40::StopReason::Requested && !pending_saves.empty()) {
        std::vector<std::string> saves;
        saves.swap(pending_saves);
        bool saved = true;
        for (const std::string& path : saves) saved = save_snapshot(path) && saved;
        if (!saved || stopped) break;
        why = loop.run(end);
        continue;
      }
      if (!debugger || stopped || g_interrupted || wall_limit.expired() || eeprom_reported) break;
      if (!after_session(stub->serve())) break;
      why = loop.run(end);
    }
    for (auto& out : uart_out) out.flush();
    reached_end = why == ev40::StopReason::TimeReached;
    if (why == ev40::StopReason::Fault && !board.cpu().divergence().empty()) {
      outcome.fail(Exit::RunError,
                   std::string("--cpu ") + ev40::cpu_kind_name(board.cpu().kind()) + ": " + board.cpu().divergence());
    } else if (why == ev40::StopReason::Fault) {
      const auto& unknown = board.bus().unknown_accesses();
      outcome.fail(
          Exit::RunError,
          "strict mode: " + (unknown.empty() ? std::string("access to an unimplemented address")
                                             : ev40::describe_unknown_access(board.bus(), unknown.begin()->second)));
    }
  }
  progress.finish();
  // What is due at the last instant (an expectation at the script's end,
  // the end of a wait) still happens; no instruction runs.
  if (reached_end) board.scheduler().run_until(board.scheduler().now());

  const ev40::Picos t_end = board.scheduler().now();
  bool timed_out = wall_limit.expired();
  if (timed_out) {
    checker.finish("the run timed out at " + seconds_text(t_end) + " of emulated time");
    outcome.fail(Exit::Timeout, "timed out: --timeout " + o.timeout + " s of wall time passed at " +
                                    seconds_text(t_end) + " of emulated time");
  } else if (g_interrupted) {
    checker.finish("the run was interrupted at " + seconds_text(t_end));
  } else {
    checker.finish("the run ended at " + seconds_text(t_end));
  }

  if (!o.save_state.empty()) save_snapshot(o.save_state);
  for (unsigned ch = 0; ch < 2; ++ch)
    if (!uart_out[ch].close()) outcome.fail(Exit::RunError, uart_out[ch].error());
  if (!o.screenshot.empty()) screenshot(o.screenshot);
  if (vcd && !vcd->finish()) outcome.fail(Exit::RunError, vcd->error());
  if (trace && !trace->finish()) outcome.fail(Exit::RunError, trace->error());
  if (!o.report.empty() && !ev40::write_access_report(board.bus(), o.report, error))
    outcome.fail(Exit::RunError, error);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (!o.junit.empty() && !ev40::write_junit(o.junit, checker.results(), checker.uart_output(0), wall, error))
    outcome.fail(Exit::RunError, error);
  wall_limit.cancel();
  if (o.stats) {
    double emu = ev40::to_seconds(board.scheduler().now());
    uint64_t cycles = board.cpu().cycles(), skipped = board.cpu().skipped_cycles();
    uint64_t computed = board.cpu().computed_cycles();
    auto share = [cycles](uint64_t part) { return cycles ? 100.0 * static_cast<double>(part) / cycles : 0.0; };
    std::fprintf(stderr,
                 "ev40sim: %.3f s emulated in %.3f s wall (%.1f x real time); %llu cycles, %llu of them skipped "
                 "as idle (%.1f %%), %llu in counting loops run in closed form (%.1f %%), %.1f M cycles executed "
                 "per wall second\n",
                 emu, wall, wall > 0 ? emu / wall : 0.0, static_cast<unsigned long long>(cycles),
                 static_cast<unsigned long long>(skipped), share(skipped), static_cast<unsigned long long>(computed),
                 share(computed), wall > 0 ? static_cast<double>(cycles - skipped - computed) / wall / 1e6 : 0.0);
    if (std::string core = board.cpu().stats(); !core.empty()) std::fprintf(stderr, "ev40sim: %s\n", core.c_str());
  }
  return outcome.code();
}

}  // namespace
