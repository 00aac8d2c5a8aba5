// ev40sim: the S3CEV40 board emulator.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "board/board.h"
#include "core/loader.h"
#include "devices/lcd.h"
#include "frontends/access_report.h"
#include "frontends/gdb_stub.h"
#include "frontends/interactive.h"
#include "frontends/png.h"
#include "frontends/progress.h"
#include "frontends/script.h"
#include "frontends/vcd.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void on_sigint(int) {
  g_interrupted = 1;
}

struct Options {
  std::string image;
  std::string eeprom;
  bool headless = false;
  double until = -1;
  std::string script;
  std::string screenshot;
  std::string uart;
  std::string boot = "rom";
  std::string speed;
  int gdb_port = 0;
  std::string vcd;
  std::string report;
  bool strict = false;
  std::string record;
  std::string window_shot;
  bool no_idle_skip = false;
  bool stats = false;
};

int fail(const std::string& why, int code = 1) {
  std::fprintf(stderr, "ev40sim: %s\n", why.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"ev40sim - emulator of the S3CEV40 board (S3C44B0X, ARM7TDMI at 64 MHz)"};
  app.add_option("image", o.image, "firmware image: a raw ROM image (.bin) or an ARM ELF")->required();
  app.add_option("--eeprom", o.eeprom, "AT24C04 contents, 512 raw bytes; created erased when missing");
  app.add_flag("--headless", o.headless, "no window; run until --until or the script's end");
  app.add_option("--until", o.until, "stop after this many seconds of emulated time")->check(CLI::NonNegativeNumber);
  app.add_option("--script", o.script, "timed inputs and actions");
  app.add_option("--screenshot", o.screenshot, "write the LCD as PNG when the run ends");
  app.add_option("--uart", o.uart, "where UART0's output goes (default: standard output)");
  app.add_option("--boot", o.boot, "start from reset (rom) or load into SDRAM and start at the entry point (ram)")
      ->check(CLI::IsMember({"rom", "ram"}));
  app.add_option("--speed", o.speed, "pacing: max or realtime (headless: max, window: realtime)")
      ->check(CLI::IsMember({"max", "realtime"}));
  app.add_option("--gdb", o.gdb_port, "GDB remote stub on 127.0.0.1:PORT, halted until the debugger continues")
      ->check(CLI::Range(1, 65535));
  app.add_option("--vcd", o.vcd, "trace the board's signals to a VCD file");
  app.add_option("--report", o.report, "at the end, list accesses to unimplemented registers (- for stderr)");
  app.add_flag("--strict", o.strict, "an access to an unimplemented register stops the run with an error");
  app.add_option("--record", o.record, "write the inputs of an interactive session as a script");
  app.add_option("--window-screenshot", o.window_shot, "write the whole window as PNG when the run ends");
  app.add_flag("--no-idle-skip", o.no_idle_skip, "execute every iteration of idle loops (same results, slower)");
  app.add_flag("--stats", o.stats, "at the end, print emulated and wall time and the core's work on stderr");
  // A bad command line gets its reason and the usage.
  app.failure_message(CLI::FailureMessage::help);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  ev40::BoardOptions bo;
  bo.strict = o.strict;
  ev40::Board board(bo);
  board.cpu().set_idle_skip(!o.no_idle_skip);
  auto wall_start = std::chrono::steady_clock::now();
  std::string error;

  if (!o.eeprom.empty() && !board.open_eeprom(o.eeprom, error)) return fail(error);

  std::optional<ev40::Script> script;
  if (!o.script.empty()) {
    script = ev40::load_script(o.script, error);
    if (!script) return fail(error);
  }

  FILE* uart_out = stdout;
  std::unique_ptr<FILE, int (*)(FILE*)> uart_file(nullptr, fclose);
  if (!o.uart.empty()) {
    uart_file.reset(std::fopen(o.uart.c_str(), "wb"));
    if (!uart_file) return fail("cannot write UART output to " + o.uart);
    uart_out = uart_file.get();
  }
  board.on_uart_tx([uart_out](uint8_t b) { std::fputc(b, uart_out); });

  // The trace starts before power-on, so it shows the reset state.
  std::unique_ptr<ev40::VcdTrace> vcd;
  if (!o.vcd.empty()) {
    vcd = std::make_unique<ev40::VcdTrace>(board, o.vcd);
    if (!vcd->ok()) return fail(vcd->error());
  }

  ev40::LoadedImage img;
  if (!ev40::load_and_boot(board, o.image, o.boot == "ram" ? ev40::BootMode::Ram : ev40::BootMode::Rom, error, &img))
    return fail(error);

  auto screenshot = [&board](const std::string& path) {
    std::string err;
    if (!ev40::write_png(path, board.lcd().frame(), err)) std::fprintf(stderr, "ev40sim: %s\n", err.c_str());
  };
  bool stopped = false;
  if (script)
    ev40::schedule_script(board, *script, screenshot, [&] {
      stopped = true;
      board.request_stop();
    });

  // A debugger first: the board stays at reset until it continues; after a
  // detach the run goes on as without one, after a kill it ends.
  bool killed = false;
  if (o.gdb_port) {
    ev40::GdbStub stub(board, o.gdb_port);
    stub.set_log([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (o.until >= 0) stub.set_time_limit(ev40::seconds(o.until));
    if (!stub.listen(error)) return fail(error);
    ev40::GdbStub::End how = stub.run();
    if (how == ev40::GdbStub::End::Error) return fail(stub.error());
    killed = how == ev40::GdbStub::End::Killed;
  }

  // Without --headless: the window, else the terminal view; when neither can
  // be had, run_interactive() says so and the headless run below goes on.
  int interactive_rc = ev40::kRunHeadless;
  if (!o.headless && !killed) {
    ev40::InteractiveOptions io;
    io.pacing = o.speed == "max" ? ev40::Pacing::Max : ev40::Pacing::Realtime;
    if (o.until >= 0) io.until = ev40::seconds(o.until);
    io.record_path = o.record;
    io.window_screenshot_path = o.window_shot;
    io.uart_on_stdout = o.uart.empty();
    interactive_rc = ev40::run_interactive(board, io);
  }

  std::signal(SIGINT, on_sigint);
  ev40::Picos end = ev40::kNever;
  if (o.until >= 0)
    end = ev40::seconds(o.until);
  else if (script)
    end = script->end();
  else if (!o.headless && interactive_rc == ev40::kRunHeadless && o.gdb_port == 0) {
    // Asked for a window or a terminal and got neither: a bounded run
    // rather than one nobody can see or stop.
    end = ev40::seconds(60);
    std::fprintf(stderr, "ev40sim: running 60 s of emulated time (--until sets another)\n");
  }

  // Headless: run in slices so Ctrl-C and progress work between them.
  const ev40::Picos slice = ev40::seconds(0.01);
  int rc = interactive_rc == ev40::kRunHeadless ? 0 : interactive_rc;
  ev40::Progress progress(end == ev40::kNever ? 0 : end);
  // --speed realtime: each slice waits for the wall clock to catch up (the
  // pacing is the front end's; the board only knows emulated time).
  const bool realtime = o.speed == "realtime";
  const ev40::Picos paced_from = board.scheduler().now();
  const auto paced_wall = std::chrono::steady_clock::now();
  while (interactive_rc == ev40::kRunHeadless && !stopped && !g_interrupted && !killed) {
    ev40::Picos now = board.scheduler().now();
    if (now >= end) break;
    ev40::Picos target = end - now > slice ? now + slice : end;
    ev40::StopReason why = board.run_until(target);
    progress.update(board.scheduler().now());
    if (realtime) {
      auto due = paced_wall + std::chrono::nanoseconds((board.scheduler().now() - paced_from) / 1000);
      std::this_thread::sleep_until(due);
    }
    if (why == ev40::StopReason::Fault) {
      const auto& unknown = board.bus().unknown_accesses();
      rc = fail("strict mode: " + (unknown.empty()
                                       ? std::string("access to an unimplemented address")
                                       : ev40::describe_unknown_access(board.bus(), unknown.begin()->second)));
      break;
    }
    if (why == ev40::StopReason::Requested) break;
  }
  progress.finish();
  std::fflush(uart_out);
  if (!o.screenshot.empty()) screenshot(o.screenshot);
  if (vcd) vcd->finish();
  if (!o.report.empty() && !ev40::write_access_report(board.bus(), o.report, error)) rc = fail(error);
  if (o.stats) {
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double emu = ev40::to_seconds(board.scheduler().now());
    uint64_t cycles = board.cpu().cycles(), skipped = board.cpu().skipped_cycles();
    std::fprintf(stderr,
                 "ev40sim: %.3f s emulated in %.3f s wall (%.1f x real time); %llu cycles, %llu of them skipped "
                 "as idle (%.1f %%), %.1f M cycles executed per wall second\n",
                 emu, wall, wall > 0 ? emu / wall : 0.0, static_cast<unsigned long long>(cycles),
                 static_cast<unsigned long long>(skipped), cycles ? 100.0 * skipped / cycles : 0.0,
                 wall > 0 ? (cycles - skipped) / wall / 1e6 : 0.0);
  }
  return rc;
}
