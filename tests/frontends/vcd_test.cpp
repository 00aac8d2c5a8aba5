// The VCD signal trace: the file format on its own, and ten seconds of
// riding traced and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/loader.h"
#include "frontends/vcd.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

// A strict reader of the subset of VCD the writer produces; anything it
// does not understand fails the test.
struct Vcd {
  std::string timescale;
  std::map<std::string, std::string> id_of;                                   // "scope.name" -> id
  std::map<std::string, unsigned> width_of;                                   // id -> width
  std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> changes;  // id -> (ns, value)
  uint64_t end_ns = 0;

  const std::vector<std::pair<uint64_t, uint32_t>>& of(const std::string& name) const {
    static const std::vector<std::pair<uint64_t, uint32_t>> none;
    auto it = id_of.find(name);
    if (it == id_of.end()) return none;
    auto c = changes.find(it->second);
    return c == changes.end() ? none : c->second;
  }
  // Times at which the wire went from 0 to 1.
  std::vector<uint64_t> rises(const std::string& name) const {
    std::vector<uint64_t> r;
    const auto& ch = of(name);
    for (size_t i = 1; i < ch.size(); ++i) {
      if (ch[i].second && !ch[i - 1].second) r.push_back(ch[i].first);
    }
    return r;
  }
};

Vcd read_vcd(const std::string& path) {
  Vcd v;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string tok, scope;
  bool defs = true, any_time = false;
  uint64_t now = 0;
  while (in >> tok) {
    if (defs) {
      if (tok == "$timescale") {
        in >> v.timescale >> tok;
        EXPECT_EQ(tok, "$end");
      } else if (tok == "$scope") {
        std::string kind, end;
        in >> kind >> scope >> end;
        EXPECT_EQ(kind, "module");
        EXPECT_EQ(end, "$end");
      } else if (tok == "$upscope") {
        in >> tok;
        scope.clear();
      } else if (tok == "$var") {
        std::string type, id, name, rest;
        unsigned width;
        in >> type >> width >> id >> name >> rest;
        EXPECT_EQ(type, "wire");
        if (rest != "$end") in >> tok;  // a [msb:0] range, then $end
        EXPECT_FALSE(v.id_of.count(scope + "." + name)) << name;
        v.id_of[scope + "." + name] = id;
        v.width_of[id] = width;
      } else if (tok == "$date" || tok == "$version" || tok == "$comment") {
        while (in >> tok && tok != "$end") {
        }
      } else if (tok == "$enddefinitions") {
        in >> tok;
        defs = false;
      } else {
        ADD_FAILURE() << "unexpected in the header: " << tok;
        break;
      }
      continue;
    }
    if (tok == "$dumpvars" || tok == "$end") continue;
    if (tok[0] == '#') {
      uint64_t t = std::stoull(tok.substr(1));
      EXPECT_TRUE(!any_time || t > now) << "time goes back or repeats at " << t;
      now = t;
      any_time = true;
      v.end_ns = t;
      continue;
    }
    std::string id;
    uint32_t value;
    if (tok[0] == 'b') {
      in >> id;
      value = static_cast<uint32_t>(std::stoul(tok.substr(1), nullptr, 2));
      EXPECT_EQ(tok.size() - 1, v.width_of[id]) << id;
    } else if (tok[0] == '0' || tok[0] == '1') {
      id = tok.substr(1);
      value = tok[0] == '1';
      EXPECT_EQ(v.width_of[id], 1u) << id;
    } else {
      ADD_FAILURE() << "unexpected value: " << tok;
      break;
    }
    EXPECT_TRUE(v.width_of.count(id)) << "undeclared id " << id;
    v.changes[id].emplace_back(now, value);
  }
  EXPECT_FALSE(defs) << "no $enddefinitions";
  return v;
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + name + "." + std::to_string(::getpid());
}

TEST(VcdWriter, WritesStandardVcd) {
  std::string path = temp_path("writer.vcd");
  {
    VcdWriter w;
    std::string err;
    ASSERT_TRUE(w.open(path, err)) << err;
    int a = w.add_wire("top", "a", 1, 1);
    int bus = w.add_wire("top", "bus", 8, 0x5A);
    int s = w.add_wire("other", "strobe", 1);
    w.start(1000);         // 1 ns
    w.change(2000, a, 1);  // unchanged: not written
    w.change(5000, a, 0);
    w.change(5400, bus, 0x1FF);  // masked to the width, same ns as 5000
    w.change(7000, bus, 3);
    w.pulse(7000, s);
    w.pulse(7000, s);      // two pulses in one ns stay two pulses
    w.change(6000, a, 1);  // earlier than the last: taken as the last
    ASSERT_TRUE(w.finish(20'000, err)) << err;
  }
  Vcd v = read_vcd(path);
  EXPECT_EQ(v.timescale, "1ns");
  ASSERT_EQ(v.id_of.size(), 3u + 8u);  // the vector also as its 8 bits
  using C = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(v.of("top.a"), (C{{1, 1}, {5, 0}, {9, 1}}));
  EXPECT_EQ(v.of("top.bus"), (C{{1, 0x5A}, {5, 0xFF}, {7, 3}}));
  // 0x5A, 0xFF, 0x03 bit by bit: a bit is written only when it changes.
  EXPECT_EQ(v.of("top.bus_0"), (C{{1, 0}, {5, 1}}));
  EXPECT_EQ(v.of("top.bus_1"), (C{{1, 1}}));
  EXPECT_EQ(v.of("top.bus_2"), (C{{1, 0}, {5, 1}, {7, 0}}));
  EXPECT_EQ(v.of("top.bus_7"), (C{{1, 0}, {5, 1}, {7, 0}}));
  EXPECT_EQ(v.of("other.strobe"), (C{{1, 0}, {7, 1}, {8, 0}, {9, 1}, {10, 0}}));
  EXPECT_EQ(v.end_ns, 20u);
  std::remove(path.c_str());
  // Identifier codes are printable and distinct.
  std::map<std::string, int> seen;
  for (size_t i = 0; i < 20000; ++i) {
    std::string id = VcdWriter::id_code(i);
    for (char c : id) ASSERT_TRUE(c >= '!' && c <= '~');
    ASSERT_EQ(seen[id]++, 0) << i;
  }
  VcdWriter bad;
  std::string err;
  EXPECT_FALSE(bad.open("/nonexistent-dir/x.vcd", err));
  EXPECT_NE(err.find("/nonexistent-dir/x.vcd"), std::string::npos);
  // A full disk: the trace opens, and its end says that it was not written.
  VcdWriter full;
  ASSERT_TRUE(full.open("/dev/full", err)) << err;
  int a = full.add_wire("top", "a", 1);
  full.start(0);
  for (int i = 0; i < 5000; ++i) full.change(1000 * i, a, i & 1);
  EXPECT_FALSE(full.finish(6'000'000, err));
  EXPECT_EQ(err, "cannot write the trace /dev/full: No space left on device");
}

TEST(VcdWriter, BitsOnlyLeavesVectorsOutAndScheduledChangesComeInTimeOrder) {
  std::string path = temp_path("bits.vcd");
  {
    VcdWriter w;
    std::string err;
    ASSERT_TRUE(w.open(path, err)) << err;
    w.set_bits_only(true);
    int bus = w.add_wire("top", "bus", 4, 0x9);
    int line = w.add_wire("top", "line", 1, 1);
    w.start(0);
    w.schedule(30'000, line, 1);
    w.schedule(10'000, line, 0);
    w.schedule(20'000, line, 0);  // unchanged when it comes: not written
    w.change(15'000, bus, 0x6);   // the change at 10 ns is written first
    w.change(40'000, bus, 0x7);
    w.schedule(50'000, line, 0);
    w.cancel(line);  // dropped
    ASSERT_TRUE(w.finish(60'000, err)) << err;
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("\nb"), std::string::npos) << "a vector value in a bits-only trace";
  EXPECT_EQ(text.find("[3:0]"), std::string::npos) << "a vector declared in a bits-only trace";
  Vcd v = read_vcd(path);
  ASSERT_EQ(v.id_of.size(), 5u);
  EXPECT_FALSE(v.id_of.count("top.bus"));
  using C = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(v.of("top.line"), (C{{0, 1}, {10, 0}, {30, 1}}));
  EXPECT_EQ(v.of("top.bus_0"), (C{{0, 1}, {15, 0}, {40, 1}}));
  EXPECT_EQ(v.of("top.bus_1"), (C{{0, 0}, {15, 1}}));
  EXPECT_EQ(v.of("top.bus_2"), (C{{0, 0}, {15, 1}}));
  EXPECT_EQ(v.of("top.bus_3"), (C{{0, 1}, {15, 0}}));
  EXPECT_EQ(v.end_ns, 60u);
  std::remove(path.c_str());
}

class VcdTraceTest : public test::FirmwareTest {};

// The serial line as a receiver reads it: idle high, a falling edge starts
// a frame, each bit sampled in its middle at `baud`, 8 data bits least
// significant first, a high stop bit.
std::string decode_serial(const std::vector<std::pair<uint64_t, uint32_t>>& line, double baud, int* framing_errors) {
  auto level = [&line](double t) {
    uint32_t v = 1;
    for (const auto& [when, val] : line) {
      if (static_cast<double>(when) > t) break;
      v = val;
    }
    return v;
  };
  const double bit = 1e9 / baud;
  std::string out;
  double ready = 0;
  for (size_t i = 1; i < line.size(); ++i) {
    double t0 = static_cast<double>(line[i].first);
    if (line[i].second != 0 || line[i - 1].second != 1 || t0 < ready) continue;
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k) byte |= level(t0 + (k + 1.5) * bit) << k;
    if (level(t0 + 9.5 * bit) != 1) ++*framing_errors;
    out += static_cast<char>(byte);
    ready = t0 + 9.5 * bit;
  }
  return out;
}

TEST_F(VcdTraceTest, TransmitLineCarriesTheBannerAt115200Baud) {
  std::string path = temp_path("txd.vcd");
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), test::firmware_elf_path(), BootMode::Rom, err)) << err;
  {
    VcdTrace trace(board(), path);
    ASSERT_TRUE(trace.ok()) << trace.error();
    run_for(seconds(0.1));
  }
  Vcd v = read_vcd(path);
  const auto& txd = v.of("uart0.txd");
  ASSERT_GT(txd.size(), 100u);
  EXPECT_EQ(txd.front().second, 1u) << "the line idles high";
  int framing = 0;
  std::string decoded = decode_serial(txd, 115200, &framing);
  EXPECT_EQ(framing, 0);
  EXPECT_FALSE(uart_output().empty());
  EXPECT_EQ(decoded, uart_output());
  EXPECT_NE(decoded.find("Programa compilado el dia: "), std::string::npos) << decoded;
  // Each byte is on the line for one frame before it counts as sent: the
  // first start bit comes 10 bits (8N1) before the first strobe.
  auto strobes = v.rises("uart0.tx_strobe");
  ASSERT_FALSE(strobes.empty());
  uint64_t first_fall = 0;
  for (const auto& [when, val] : txd) {
    if (val == 0) {
      first_fall = when;
      break;
    }
  }
  EXPECT_NEAR(static_cast<double>(strobes[0] - first_fall), 10 * 1e9 / 115200, 1e9 / 115200 * 0.2);
  // The save file beside the trace names every signal it shows.
  std::ifstream gtkw(VcdTrace::save_file_name(path));
  ASSERT_TRUE(gtkw.good());
  std::string line;
  int groups = 0, signals = 0;
  while (std::getline(gtkw, line)) {
    if (line.rfind("-", 0) == 0) ++groups;
    if (line.empty() || line[0] == '[' || line[0] == '@' || line[0] == '-' || line[0] == '#') continue;
    std::string name = line.substr(0, line.find('['));
    EXPECT_TRUE(v.id_of.count(name)) << "save file names " << line;
    ++signals;
  }
  EXPECT_EQ(groups, 8);  // Board, Interrupts, UART0, Faults: a begin and an end each
  EXPECT_EQ(signals, 20 + 2 + 26 + 3 + 4);
  std::remove(VcdTrace::save_file_name(path).c_str());
  std::remove(path.c_str());
}

TEST(VcdTrace, SaveFileNameBesideTheTrace) {
  EXPECT_EQ(VcdTrace::save_file_name("ride.vcd"), "ride.gtkw");
  EXPECT_EQ(VcdTrace::save_file_name("out/ride.vcd"), "out/ride.gtkw");
  EXPECT_EQ(VcdTrace::save_file_name("trace"), "trace.gtkw");
  EXPECT_EQ(VcdTrace::save_file_name(".vcd"), ".vcd.gtkw");
}

TEST_F(VcdTraceTest, TenSecondsOfRiding) {
  std::string path = temp_path("ride.vcd");
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), test::firmware_elf_path(), BootMode::Rom, err)) << err;
  Picos t0 = now(), pressed = 0, key_on = 0, key_off = 0;
  {
    VcdTrace trace(board(), path);
    ASSERT_TRUE(trace.ok()) << trace.error();
    run_for(seconds(4));
    pressed = now();
    board().set_button(Button::Right, true);  // one step faster
    run_for(seconds(0.1));
    board().set_button(Button::Right, false);
    run_for(seconds(5.9));
    key_on = now();
    board().set_key(1, true);
    run_for(seconds(0.2));
    key_off = now();
    board().set_key(1, false);
    run_for(seconds(0.3));
  }
  Vcd v = read_vcd(path);
  EXPECT_EQ(v.timescale, "1ns");
  EXPECT_EQ(v.end_ns, now() / 1000);
  ASSERT_FALSE(v.of("board.segs").empty());
  EXPECT_EQ(v.of("board.segs").front().first, t0 / 1000);  // the initial values
  for (const char* name : {"board.led_left", "board.led_right", "board.button_left", "board.button_right",
                           "board.key_0", "board.key_F", "board.segs", "intpnd.TIMER4", "intpnd.TICK", "intpnd.EINT0",
                           "intpnd.ADC", "uart0.tx", "uart0.tx_strobe", "uart0.txd", "board.segs_7"}) {
    EXPECT_TRUE(v.id_of.count(name)) << name;
  }

  // Every wheel pulse (a timer 4 request) toggles the left LED once, before
  // the next pulse, and the LED changes for nothing else. The foreground
  // loop does the toggle, so a tick handler that runs first (a whole
  // redraw) or the held key at the end may delay it.
  auto pulses = v.rises("intpnd.TIMER4");
  const auto& led = v.of("board.led_left");
  ASSERT_FALSE(led.empty());
  std::vector<uint64_t> toggles;
  for (size_t i = 1; i < led.size(); ++i) toggles.push_back(led[i].first);
  // 10 km/h with a 2 m wheel is a pulse every 0.72 s; a step faster, more.
  EXPECT_GE(pulses.size(), 12u);
  EXPECT_LE(pulses.size(), 40u);
  uint64_t key_down = v.rises("board.key_1").empty() ? ~0ull : v.rises("board.key_1").front();
  // The foreground's first pass counts as a pulse (the flag starts set):
  // one toggle before the first request.
  ASSERT_FALSE(pulses.empty());
  ASSERT_FALSE(toggles.empty());
  EXPECT_LT(toggles.front(), pulses.front());
  if (toggles.front() < pulses.front()) toggles.erase(toggles.begin());
  ASSERT_GE(toggles.size() + 1, pulses.size());
  EXPECT_LE(toggles.size(), pulses.size());
  for (size_t i = 0; i < pulses.size() && i < toggles.size(); ++i) {
    EXPECT_GT(toggles[i], pulses[i]) << "pulse " << i;
    if (i + 1 < pulses.size()) {
      EXPECT_LT(toggles[i], pulses[i + 1]) << "pulse " << i;
    }
    if (pulses[i] < key_down) {
      EXPECT_LT(toggles[i] - pulses[i], 100'000'000u) << "pulse " << i << ": LED late (ns)";
    }
  }

  // The RTC tick every 0.5 s, except while the key was held (its handler
  // keeps the CPU busy and the ticks of that time collapse).
  auto ticks = v.rises("intpnd.TICK");
  ASSERT_GE(ticks.size(), 18u);
  int regular = 0;
  for (size_t i = 1; i < ticks.size(); ++i) {
    if (ticks[i] >= key_down) break;
    EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), 500e6, 1e3) << "tick " << i;
    ++regular;
  }
  EXPECT_GE(regular, 15);

  // Inputs as the user gave them.
  auto right = v.rises("board.button_right");
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0], pressed / 1000);
  ASSERT_EQ(v.of("board.key_1").size(), 3u);  // 0, 1, 0
  EXPECT_EQ(v.of("board.key_1")[1].first, key_on / 1000);
  EXPECT_EQ(v.of("board.key_1")[2].first, key_off / 1000);

  // The UART bytes in the trace are the bytes the board sent.
  const auto& tx = v.of("uart0.tx");
  auto strobes = v.rises("uart0.tx_strobe");
  std::string sent;
  for (uint64_t t : strobes) {
    uint32_t value = 0;
    for (const auto& [when, val] : tx) {
      if (when <= t) value = val;
    }
    sent += static_cast<char>(value);
  }
  EXPECT_EQ(sent, uart_output());
  EXPECT_FALSE(sent.empty()) << "no start-up banner";
  std::remove(path.c_str());
  std::remove(VcdTrace::save_file_name(path).c_str());
}

}  // namespace
}  // namespace ev40
