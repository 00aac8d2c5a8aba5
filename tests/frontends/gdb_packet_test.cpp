// The GDB stub below the socket: framing, and packets answered on a board
// running a few ARM words placed in ROM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "frontends/gdb_stub.h"

namespace ev40 {
namespace {

using Kind = RspParser::Kind;

std::vector<RspParser::Event> parse(RspParser& p, const std::string& bytes) {
  std::vector<RspParser::Event> out;
  for (char c : bytes) {
    auto e = p.feed(c);
    if (e.kind != Kind::None) out.push_back(std::move(e));
  }
  return out;
}

TEST(RspParser, Framing) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Kind> kinds;
    std::string payload;  // of the last event
  };
  const std::vector<Case> cases = {
      {"packet", "$?#3f", {Kind::Packet}, "?"},
      {"upper-case checksum", "$g#67", {Kind::Packet}, "g"},
      {"bad checksum", "$?#00", {Kind::BadChecksum}, ""},
      {"checksum not hex", "$?#zz", {Kind::BadChecksum}, ""},
      {"ack nak interrupt", "+-\x03", {Kind::Ack, Kind::Nak, Kind::Interrupt}, ""},
      {"noise between packets", "xyz\r\n$?#3f", {Kind::Packet}, "?"},
      {"restart inside a packet", "$m0,4$g#67", {Kind::Packet}, "g"},
      {"binary payload", std::string("$X0,1:\x7d\x5d#") + "", {}, ""},  // truncated: no event yet
      {"empty packet", "$#00", {Kind::Packet}, ""},
  };
  for (const auto& c : cases) {
    RspParser p;
    auto ev = parse(p, c.in);
    ASSERT_EQ(ev.size(), c.kinds.size()) << c.name;
    for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].kind, c.kinds[i]) << c.name;
    if (!ev.empty() && ev.back().kind == Kind::Packet) {
      EXPECT_EQ(ev.back().payload, c.payload) << c.name;
    }
  }
}

TEST(RspParser, OversizedPacketIsDiscardedAndTheNextOneWorks) {
  RspParser p;
  std::string big(3 * kGdbMaxPacket, 'a');
  uint8_t sum = 0;
  for (char c : big) sum = static_cast<uint8_t>(sum + c);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum);
  auto ev = parse(p, "$" + big + "#" + cs + "$?#3f");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Kind::Overflow);
  EXPECT_EQ(ev[1].kind, Kind::Packet);
  EXPECT_EQ(ev[1].payload, "?");
}

TEST(RspFrame, ChecksumAndEscapes) {
  EXPECT_EQ(rsp_frame("OK"), "$OK#9a");
  EXPECT_EQ(rsp_frame(""), "$#00");
  EXPECT_EQ(rsp_escape_binary("a#b$c}d*e"),
            "a}\x03"
            "b}\x04"
            "c}]d}\x0a"
            "e");
}

// ARM words.
constexpr uint32_t kMovR0_1 = 0xE3A00001;     // mov r0, #1
constexpr uint32_t kAddR0_1 = 0xE2800001;     // add r0, r0, #1
constexpr uint32_t kMovR1Sdram = 0xE3A0140C;  // mov r1, #0x0C000000
constexpr uint32_t kMovR0_5 = 0xE3A00005;     // mov r0, #5
constexpr uint32_t kStrR0R1 = 0xE5810000;     // str r0, [r1]
constexpr uint32_t kLdrR2R1 = 0xE5912000;     // ldr r2, [r1]
constexpr uint32_t kBranchSelf = 0xEAFFFFFE;  // b .

class GdbPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.bus().set_logger(nullptr);
    load({kMovR0_1, kAddR0_1, kMovR1Sdram, kMovR0_5, kStrR0R1, kLdrR2R1, kBranchSelf});
  }
  void load(const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) board_.bus().poke(static_cast<uint32_t>(4 * i), words[i], 4);
    board_.power_on();
  }
  std::string send(const std::string& p) { return stub_.handle_packet(p); }
  static std::string le(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
  }

  Board board_;
  GdbStub stub_{board_, 0};
};

TEST_F(GdbPacketTest, AnswersTable) {
  struct Case {
    std::string packet;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"?", "T05"},
      {"", ""},
      {"!", ""},  // unknown: empty reply
      {"qNoSuchQuery", ""},
      {"vNoSuchThing", ""},
      {"\xff\xfe\x01", ""},
      {"vCont?", "vCont;c;C;s;S;t"},
      {"Hg0", "OK"},
      {"qAttached", "1"},
      {"p0", le(0)},
      {"pf", le(0)},                     // pc at reset
      {"p19", le(board_.cpu().cpsr())},  // cpsr is 25
      {"p1f", "E00"},                    // no such register
      {"pzz", "E01"},
      {"p", "E01"},
      {"p123456789", "E01"},
      {"P0=78563412", "OK"},
      {"p0", "78563412"},
      {"P0=7856", "E01"},
      {"P0", "E01"},
      {"Pzz=00000000", "E01"},
      {"G00", "E01"},
      {"G" + std::string(17 * 8, 'z'), "E01"},
      {"m0,4", "0100a0e3"},
      {"m0,0", ""},
      {"m1c00000,4", "01000000"},  // a register, peeked: SYSCFG after reset
      {"m30000000,4", "E01"},      // nothing there
      {"m123456789,4", "E01"},
      {"mzz,4", "E01"},
      {"m0", "E01"},
      {"m0,", "E01"},
      {"M0c000000,2:abcd", "OK"},
      {"m0c000000,2", "abcd"},
      {"M0c000000,3:abcd", "E01"},  // length and data disagree
      {"M0c000000,2:abzz", "E01"},
      {"M0c000000,2", "E01"},
      {"M0c000000,fffffff:00", "E01"},
      {"X0c000010,3:a}]b", "OK"},  // '}' escapes 0x7d
      {"m0c000010,3", "617d62"},
      {"X0c000000,0:", "OK"},
      {"X0c000000,1:}", "E01"},  // dangling escape
      {"Xffffffff,2:ab", "E01"},
      {"Z0,0c100000,4", "OK"},
      {"z0,0c100000,4", "OK"},
      {"z0,0c100000,4", "OK"},  // removing twice is harmless
      {"Z9,0,4", ""},           // unsupported type
      {"Z2,0c000000,0", "E01"},
      {"Z2,0c000000", "E01"},
      {"Z", "E01"},
      {"Z2,0c000000,4", "OK"},
      {"z2,0c000000,4", "OK"},
      {"qXfer:features:read:other.xml:0,100", "E00"},
      {"qXfer:features:read:target.xml:100000,10", "l"},
      {"qXfer:features:read:target.xml:zz,10", "E01"},
      {"qXfer:features:read:target.xml", "E01"},
      {"Cxx", "E01"},
      {"vCont;x", "E01"},
      {"vCont", "E01"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.packet), c.reply) << "packet: " << c.packet;
}

TEST_F(GdbPacketTest, SupportedAndTargetDescription) {
  std::string s = send("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  EXPECT_NE(s.find("PacketSize=4000"), std::string::npos) << s;
  EXPECT_NE(s.find("qXfer:features:read+"), std::string::npos) << s;
  // Read in small chunks, as gdb may: the pieces add up to the document.
  std::string xml;
  for (uint32_t off = 0;; off += 0x40) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%x,40", off);
    std::string r = send(q);
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
    xml += r.substr(1);
    if (r[0] == 'l') break;
    ASSERT_LT(off, 0x10000u);
  }
  EXPECT_EQ(xml, GdbStub::target_xml());
  EXPECT_NE(xml.find("org.gnu.gdb.arm.core"), std::string::npos);
  EXPECT_NE(xml.find("name=\"cpsr\" bitsize=\"32\" regnum=\"25\""), std::string::npos);
  // 'g' follows the description: r0-r15, cpsr, spsr.
  EXPECT_EQ(send("g").size(), 18u * 8);
}

TEST_F(GdbPacketTest, RegistersWriteBackWhole) {
  std::string g = send("g");
  // r3 = 0x11223344, pc = 8.
  g.replace(3 * 8, 8, le(0x11223344));
  g.replace(15 * 8, 8, le(8));
  EXPECT_EQ(send("G" + g), "OK");
  EXPECT_EQ(board_.cpu().reg(3), 0x11223344u);
  EXPECT_EQ(board_.cpu().pc(), 8u);
  EXPECT_EQ(send("g"), g);
  // The classic layout without a target description is taken too.
  std::string classic = g.substr(0, 16 * 8) + std::string(8 * 24 + 8, '0') + g.substr(16 * 8, 8);
  ASSERT_EQ(classic.size(), 168u * 2);
  classic.replace(0, 8, le(42));
  EXPECT_EQ(send("G" + classic), "OK");
  EXPECT_EQ(board_.cpu().reg(0), 42u);
  EXPECT_EQ(send("p19"), g.substr(16 * 8, 8));
}

TEST_F(GdbPacketTest, StepContinueBreakpointAndWatchpoints) {
  EXPECT_EQ(send("s"), "T05");
  EXPECT_EQ(board_.cpu().pc(), 4u);
  EXPECT_EQ(board_.cpu().reg(0), 1u);
  EXPECT_EQ(send("vCont;s:1"), "T05");
  EXPECT_EQ(board_.cpu().reg(0), 2u);

  // Breakpoint on the store, then continue from it with a write watch.
  EXPECT_EQ(send("Z0,10,4"), "OK");
  EXPECT_EQ(send("c"), "T05");
  EXPECT_EQ(board_.cpu().pc(), 0x10u);
  EXPECT_EQ(send("z0,10,4"), "OK");
  EXPECT_EQ(send("Z2,0c000000,4"), "OK");
  EXPECT_EQ(send("c"), "T05watch:0c000000;");
  uint32_t v = 0;
  ASSERT_TRUE(board_.bus().peek(0x0C000000, 4, v));
  EXPECT_EQ(v, 5u);                     // the store has happened
  EXPECT_EQ(board_.cpu().pc(), 0x14u);  // stopped after it
  EXPECT_EQ(send("?"), "T05watch:0c000000;");
  EXPECT_EQ(send("z2,0c000000,4"), "OK");
  // gdb steps over an ARM watchpoint itself; the store is done already, so
  // that step does not run (the next one does).
  EXPECT_EQ(send("s"), "T05");
  EXPECT_EQ(board_.cpu().pc(), 0x14u);
  board_.cpu().set_pc(0x10);  // run the store again for the read watch below
  // A read watch on one byte inside the word the load reads.
  EXPECT_EQ(send("Z3,0c000002,1"), "OK");
  EXPECT_EQ(send("vCont;c"), "T05rwatch:0c000002;");
  EXPECT_EQ(board_.cpu().reg(2), 5u);
  EXPECT_EQ(send("z3,0c000002,1"), "OK");

  // Now spinning on "b .": a continue runs until the debugger interrupts.
  int polls = 0;
  stub_.set_interrupt_check([&] { return ++polls == 5; });
  Picos before = board_.scheduler().now();
  EXPECT_EQ(send("c"), "T02");
  EXPECT_EQ(polls, 5);
  EXPECT_GE(board_.scheduler().now() - before, 4 * kPsPerMs);  // slices of 1 ms
  EXPECT_EQ(board_.cpu().pc(), 0x18u);

  // The session's time limit: the target "exits".
  stub_.set_interrupt_check(nullptr);
  stub_.set_time_limit(board_.scheduler().now() + 3 * kPsPerMs);
  EXPECT_EQ(send("c"), "W00");
  EXPECT_EQ(send("?"), "W00");
}

TEST_F(GdbPacketTest, DetachRemovesWhatTheDebuggerSet) {
  EXPECT_EQ(send("Z0,8,4"), "OK");
  EXPECT_EQ(send("Z4,0c000000,4"), "OK");
  EXPECT_EQ(send("D"), "OK");
  EXPECT_TRUE(stub_.finished());
  EXPECT_EQ(stub_.end_reason(), GdbStub::End::Detached);
  EXPECT_FALSE(board_.cpu().has_breakpoint(8));
  // The board runs through the store without stopping.
  EXPECT_EQ(board_.run_until(board_.scheduler().now() + kPsPerMs), StopReason::TimeReached);
}

TEST_F(GdbPacketTest, MonitorCommands) {
  auto hex = [](const std::string& s) {
    std::string o;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      o += b;
    }
    return o;
  };
  EXPECT_EQ(send("s"), "T05");
  EXPECT_EQ(send("qRcmd," + hex("reset")), hex("board reset, halted at the reset vector\n"));
  EXPECT_EQ(board_.cpu().pc(), 0u);
  EXPECT_EQ(send("qRcmd,zz"), "E01");
  EXPECT_NE(send("qRcmd," + hex("time")).find(hex("emulated time")), std::string::npos);
}

// Random and mutated packets: every one gets an answer and the stub keeps
// working. Resuming packets are left out (they run the board), and so are
// detach and kill.
TEST_F(GdbPacketTest, FuzzedPacketsNeverBreakTheStub) {
  std::mt19937 rng(1234);
  const std::vector<std::string> seeds = {"m0,4",
                                          "M0c000000,4:01020304",
                                          "X0c000000,2:ab",
                                          "p19",
                                          "P1=00000000",
                                          "Z0,0c100000,4",
                                          "z2,0c000000,4",
                                          "qXfer:features:read:target.xml:0,40",
                                          "qSupported:xmlRegisters=arm",
                                          "g",
                                          "qRcmd,74696d65"};
  auto resumes = [](const std::string& p) {
    if (p.empty()) return false;
    char c = p[0];
    return c == 'c' || c == 's' || c == 'C' || c == 'S' || c == 'D' || c == 'k' || p.starts_with("vCont;") ||
           p.starts_with("vKill") || p.starts_with("qRcmd");
  };
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    if (i % 2) {
      p = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !p.empty(); ++e) {
        size_t at = rng() % p.size();
        switch (rng() % 4) {
          case 0:
            p[at] = static_cast<char>(rng());
            break;
          case 1:
            p.erase(at);
            break;
          case 2:
            p.insert(at, std::string(1 + rng() % 20, static_cast<char>("0f,:;=}"[rng() % 7])));
            break;
          case 3:
            p.insert(at, "ffffffffff");
            break;
        }
      }
    } else {
      size_t n = rng() % 40;
      for (size_t k = 0; k < n; ++k) p += static_cast<char>(rng());
    }
    if (resumes(p)) continue;
    std::string r = send(p);
    ASSERT_LE(r.size(), kGdbMaxPacket) << p;
  }
  stub_.clear_debug_state();
  load({kMovR0_1, kAddR0_1, kBranchSelf});  // mutated writes may have hit ROM or the CPSR
  EXPECT_EQ(send("?"), "T05");
  EXPECT_EQ(send("s"), "T05");
  EXPECT_EQ(board_.cpu().pc(), 4u);
}

// The socket layer: acks, NAKs, an oversized packet, Ctrl-C while the board
// runs, and detach, over a real connection on a free port.
class GdbSocketTest : public GdbPacketTest {
 protected:
  int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // never hang the test run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void put(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  static void expect_get(int fd, const std::string& want) { EXPECT_EQ(get(fd, want.size()), want); }
  // Reads until `n` bytes arrived (or the time-out).
  static std::string get(int fd, size_t n) {
    std::string out;
    char b[256];
    while (out.size() < n) {
      ssize_t r = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
      if (r <= 0) break;
      out.append(b, static_cast<size_t>(r));
    }
    return out;
  }
};

TEST_F(GdbSocketTest, ServesOneDebuggerOverTcp) {
  std::string err;
  ASSERT_TRUE(stub_.listen(err)) << err;
  ASSERT_GT(stub_.port(), 0);
  stub_.set_accept_timeout_ms(10000);
  stub_.set_time_limit(board_.scheduler().now() + seconds(60));
  GdbStub::End end = GdbStub::End::Error;
  std::thread server([&] { end = stub_.run(); });

  int fd = connect_to(stub_.port());
  ASSERT_GE(fd, 0);
  auto f = [](const std::string& p) { return rsp_frame(p); };
  put(fd, f("?"));
  expect_get(fd, "+" + f("T05"));
  // Nobody else gets in while a debugger is attached.
  int second = connect_to(stub_.port());
  EXPECT_LT(second, 0);
  if (second >= 0) ::close(second);

  put(fd, "$?#00");  // bad checksum
  expect_get(fd, "-");
  std::string big(kGdbMaxPacket + 10, 'm');
  put(fd, "$" + big + "#00");
  expect_get(fd, "-");  // the checksum is checked whatever the size
  put(fd, f(big));
  expect_get(fd, "+" + f("E01"));
  put(fd, "-");  // NAK: the last reply again
  expect_get(fd, f("E01"));
  put(fd, f("qSupported:xmlRegisters=arm"));
  std::string sup = "+" + f("PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                            "vContSupported+;ReverseStep+;ReverseContinue+");
  expect_get(fd, sup);
  // Continue on a spinning board, then Ctrl-C.
  put(fd, f("c"));
  expect_get(fd, "+");
  put(fd, "\x03");
  expect_get(fd, f("T02"));
  EXPECT_LT(board_.scheduler().now(), seconds(60));
  put(fd, f("QStartNoAckMode"));
  expect_get(fd, "+" + f("OK"));
  put(fd, f("D"));
  expect_get(fd, f("OK"));  // no ack any more
  server.join();
  ::close(fd);
  EXPECT_EQ(end, GdbStub::End::Detached);
}

TEST_F(GdbSocketTest, ADebuggerThatGoesAwayEndsTheSession) {
  std::string err;
  ASSERT_TRUE(stub_.listen(err)) << err;
  stub_.set_accept_timeout_ms(10000);
  stub_.set_time_limit(board_.scheduler().now() + seconds(60));
  GdbStub::End end = GdbStub::End::Error;
  std::thread server([&] { end = stub_.run(); });
  int fd = connect_to(stub_.port());
  ASSERT_GE(fd, 0);
  put(fd, rsp_frame("Z0,8,4"));
  expect_get(fd, "+" + rsp_frame("OK"));
  put(fd, rsp_frame("c"));
  expect_get(fd, "+");
  expect_get(fd, rsp_frame("T05"));  // breakpoint at 8
  put(fd, rsp_frame("c"));
  expect_get(fd, "+");
  ::close(fd);  // gone while the board runs (spinning, past the breakpoint)
  server.join();
  EXPECT_EQ(end, GdbStub::End::Disconnected);
  EXPECT_FALSE(board_.cpu().has_breakpoint(8));
}

// Device registers through the stub: reads show the model's value without
// a read's side effects, writes act as CPU writes (register offsets and
// values from the S3C44B0X manual).
TEST_F(GdbPacketTest, DeviceRegistersPeekedAndWritten) {
  Bus& bus = board_.bus();
  // SEGS: bit 1 segment b, bit 2 segment c.
  EXPECT_EQ(send("M2140000,4:06000000"), "OK");
  EXPECT_EQ(board_.segments(), 0x06);
  EXPECT_EQ(send("m2140000,4"), "06000000");
  // INTMSK written all ones by the firmware: bits 0-26 implemented.
  bus.write(0x01E0000C, 0xFFFFFFFF, 4);
  EXPECT_EQ(send("m1e0000c,4"), "ffffff07");
  // UART0: a byte received, read twice through the stub, still there for
  // the firmware's own read.
  const uint32_t uart = 0x01D00000, ulcon = 0x00, ucon = 0x04, utrstat = 0x10, urxh = 0x24, ubrdiv = 0x28;
  bus.write(uart + ulcon, 0x03, 4);
  bus.write(uart + ubrdiv, 34, 4);
  bus.write(uart + ucon, 0x05, 4);
  board_.uart(0).receive('Z');
  board_.run_until(board_.scheduler().now() + seconds(0.001));
  EXPECT_EQ(send("m1d00024,1"), "5a");
  EXPECT_EQ(send("m1d00024,1"), "5a");
  EXPECT_EQ(send("m1d00010,1"), "07") << "receive data ready, transmitter empty";
  EXPECT_EQ(bus.read(uart + urxh, 1), uint32_t('Z'));
  EXPECT_EQ(bus.read(uart + utrstat, 4) & 1, 0u) << "the firmware's read took it";
  // A read running past the register window ends with it (UBRDIV, 34).
  EXPECT_EQ(send("m1d00028,8"), "22000000");
}

TEST(GdbStubListen, NoDebuggerInTimeIsAnError) {
  Board board;
  GdbStub stub(board, 0);
  stub.set_accept_timeout_ms(50);
  EXPECT_EQ(stub.run(), GdbStub::End::Error);
  EXPECT_NE(stub.error().find("no debugger"), std::string::npos);
  GdbStub bad(board, 70000);
  std::string err;
  EXPECT_FALSE(bad.listen(err));
  EXPECT_NE(err.find("out of range"), std::string::npos);
}

}  // namespace
}  // namespace ev40
