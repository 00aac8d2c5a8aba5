// Emulator benchmarks on the real bicycle computer: three workloads, each
// run with idle skipping on and off.
//
//   ev40bench [ELF]        (tools/bench.sh builds a Release tree and runs it)
//
// EV40_CPU in the environment picks the core (as for ev40sim).
//
// For every run: emulated seconds per wall second, million instructions per
// wall second, and the share of wall time spent in device models (register
// accesses and scheduled events) against the bare core. Instructions are
// counted exactly by a separate single-stepped run of the same workload
// (the emulator is deterministic, so both runs execute the same code).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/loader.h"
#include "core/profile.h"
#include "devices/at24c04.h"
#include "frontends/script.h"
#include "harness/settings_record.h"

using namespace ev40;

namespace {

struct Workload {
  const char* name;
  const char* script;
  double seconds;
  bool with_record;
};

// A settings record: identifier, 2000 mm wheel, no totals, contrast 10, km/h.
void put_record(Board& board) {
  const std::vector<uint8_t> img = test::record_image({2000, 0, 0, 10, 1});
  std::copy(img.begin(), img.end(), board.eeprom().data().begin());
}

struct Result {
  double wall = 0;
  uint64_t cycles = 0, skipped = 0, instructions = 0;
  uint64_t device_ns = 0, event_ns = 0;
};

Result run(const std::string& elf, const Workload& w, bool idle, bool count_instructions) {
  Board board;
  board.bus().set_logger(nullptr);
  board.cpu().set_idle_skip(idle);
  if (w.with_record) put_record(board);
  std::string err;
  auto script = parse_script(w.script, w.name, err);
  if (!script || !load_and_boot(board, elf, BootMode::Rom, err)) {
    std::fprintf(stderr, "ev40bench: %s\n", err.c_str());
    std::exit(1);
  }
  schedule_script(board, *script, nullptr, nullptr);
  Profile& prof = Profile::global();
  prof = Profile{};
  prof.on = !count_instructions;
  board.cpu().set_count_instructions(count_instructions);
  auto t0 = std::chrono::steady_clock::now();
  board.run_until(seconds(w.seconds));
  Result r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cycles = board.cpu().cycles();
  r.skipped = board.cpu().skipped_cycles();
  r.instructions = board.cpu().instructions();
  r.device_ns = prof.device_ns;
  r.event_ns = prof.event_ns;
  prof.on = false;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string elf = argc > 1 ? argv[1] : EV40_FIRMWARE_ELF;
  // The core, as for ev40sim: EV40_CPU=mgba|interp|jit|check.
  if (const char* e = std::getenv("EV40_CPU"); e && *e) {
    CpuKind kind;
    if (!cpu_kind_from_name(e, kind) || !cpu_kind_available(kind)) {
      std::fprintf(stderr, "ev40bench: EV40_CPU='%s' is no core of this build\n", e);
      return 2;
    }
    Cpu::set_default_kind(kind);
  }
  const Workload workloads[] = {
      {"standing", "at 0.5 button left for 1.5\nat 2.5 button left for 1.5\n", 60, true},
      {"ride",
       "at 2 button right for 0.1\nat 10 button right for 2.5\nat 40 button left for 0.1\n"
       "at 70 key 1\nat 80 key 5\nat 100 button right for 1\n",
       120, true},
      {"setup",
       "at 1 key 4 for 0.3\nat 2 key 1\nat 3 key 1\nat 4 key 4\nat 5 key 5\nat 6 key 4\nat 7 key 1 for 4\n"
       "at 12 key 0 for 4\nat 17 key 4\nat 18 key 5\nat 19 key 5\nat 20 key 4\nat 21 key 1\nat 22 key 1\n"
       "at 23 key 4\nat 24 key 5\nat 25 key 4 for 5\nat 31 key 5 for 2\nat 34 key 5\n",
       60, false},
  };
  std::printf("%-9s %-5s %9s %9s %11s %8s %8s %9s\n", "workload", "idle", "wall s", "emu/wall", "MIPS(exec)", "skipped",
              "devices", "events");
  for (const Workload& w : workloads) {
    Result counted = run(elf, w, false, true);
    double instr_per_cycle = counted.cycles ? static_cast<double>(counted.instructions) / counted.cycles : 0;
    for (bool idle : {true, false}) {
      Result r = run(elf, w, idle, false);
      double executed = static_cast<double>(r.cycles - r.skipped) * instr_per_cycle;
      std::printf("%-9s %-5s %9.3f %9.1f %11.1f %7.1f%% %7.1f%% %8.1f%%\n", w.name, idle ? "on" : "off", r.wall,
                  w.seconds / r.wall, executed / r.wall / 1e6, r.cycles ? 100.0 * r.skipped / r.cycles : 0.0,
                  100.0 * r.device_ns / 1e9 / r.wall, 100.0 * r.event_ns / 1e9 / r.wall);
    }
    std::printf("%-9s %llu instructions in %.0f s emulated (%.3f per cycle), single-stepped in %.2f s\n", w.name,
                static_cast<unsigned long long>(counted.instructions), w.seconds, instr_per_cycle, counted.wall);
  }
  return 0;
}
