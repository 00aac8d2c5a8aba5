/*
 * Lets a GDB debugger control the emulated board over a loopback TCP connection. serve() feeds
 * received bytes to RspParser, hands each checked packet to handle_packet() and frames the string
 * it returns as the reply; an empty string is the protocol's answer for "not supported". Packets
 * that resume execution go through resume(), which turns the reason the board stopped into a stop
 * reply. While the board runs, poll_interrupt() reads the socket and sets other bytes aside for
 * serve() to parse later. Accepting a client closes the listening socket, so run() listens again
 * for each session.
 */
#include "frontends/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "board/board.h"
#include "board/history.h"
#include "board/snapshot.h"
#include "frontends/run_loop.h"

namespace ev40 {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// These match the regnum attributes in target_xml(); gdb uses the same numbers in p and P packets,
// so both places must change together.
constexpr unsigned kRegCpsr = 25, kRegSpsr = 26;
constexpr size_t kMaxWatches = 32;
constexpr Picos kSlice = kPsPerMs;         // emulated time between looks at the socket
constexpr uint32_t kFlashBlock = 0x10000;  // erase unit the memory map gives for ROM

// Binary data of X and vFlashWrite: '}' escapes the next byte (xor 0x20).
bool unescape_binary(std::string_view data, std::string& bytes) {
  bytes.clear();
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '}') {
      // An escape as the last byte has nothing to modify: the data was cut short and is refused.
      if (++i == data.size()) return false;
      // For example 0x7D 0x03 becomes 0x03 ^ 0x20 = 0x23, a '#', which could not be sent raw
      // because it ends a packet.
      c = static_cast<char>(data[i] ^ 0x20);
    }
    bytes += c;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number of at most 32 bits; the whole view must be digits.
std::optional<uint32_t> parse_hex(std::string_view s) {
  // Up to 16 digits are let in so that an address padded with zeros still parses: 0000000008000000
  // gives 0x08000000. 100000000 is short enough but exceeds 32 bits, and the check inside the loop
  // refuses it.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Splits "a<sep>b" at the first separator.
bool split(std::string_view s, char sep, std::string_view& a, std::string_view& b) {
  // Only the first separator counts; later ones stay in `b`. Binary data after the ':' of X and
  // vFlashWrite may itself contain ':' or ','.
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return false;
  a = s.substr(0, i);
  b = s.substr(i + 1);
  return true;
}

void put_hex8(std::string& out, uint8_t b) {
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// A register as gdb wants it: target byte order (little-endian).
void put_le32(std::string& out, uint32_t v) {
  // Lowest byte first: 0x08000100 becomes "00010008".
  for (int i = 0; i < 4; ++i) put_hex8(out, static_cast<uint8_t>(v >> (8 * i)));
}

// The inverse of put_le32(): "00010008" gives 0x08000100. The text must be exactly eight hex
// digits.
std::optional<uint32_t> parse_le32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v |= static_cast<uint32_t>(hi << 4 | lo) << (8 * i);
  }
  return v;
}

// After a bad digit `out` holds the bytes decoded up to there, so callers must check the result
// before using it.
bool decode_hex_bytes(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Monitor output travels as hex, so its newlines and any framing characters need no escaping.
std::string encode_hex(std::string_view s) {
  std::string out;
  for (char c : s) put_hex8(out, static_cast<uint8_t>(c));
  return out;
}

// The mask keeps the number to two digits, which with 'E' and the terminator just fill the buffer:
// 28 gives "E1c".
std::string error_reply(int n) {
  char b[4];
  std::snprintf(b, sizeof b, "E%02x", n & 0xFF);
  return b;
}

}  // namespace

// --- Framing ---

RspParser::Event RspParser::feed(char c) {
  // One character per call with the state kept in between, so a packet may arrive split over
  // several reads. An event is returned on the character that completes it; until then the result
  // is the default event, which serve() ignores.
  auto uc = static_cast<uint8_t>(c);
  switch (state_) {
    case State::Idle:
      if (c == '$') {
        state_ = State::Payload;
        buf_.clear();
        overflow_ = false;
        sum_ = 0;
      } else if (uc == 0x03) {
        // 0x03 is an interrupt only between packets. Inside a payload it is ordinary data, as in a
        // binary write.
        return {Kind::Interrupt, {}};
      } else if (c == '+') {
        return {Kind::Ack, {}};
      } else if (c == '-') {
        return {Kind::Nak, {}};
      }
      return {};  // noise between packets is ignored
    case State::Payload:
      if (c == '#') {
        state_ = State::Check1;
      } else if (c == '$') {
        // A new start inside a packet: the old one was cut short.
        buf_.clear();
        overflow_ = false;
        sum_ = 0;
      } else {
        // The sum covers the payload as sent, before any unescaping. It goes on past the size
        // limit so that the checksum of an overlong packet can still be judged.
        sum_ = static_cast<uint8_t>(sum_ + uc);
        if (buf_.size() < kGdbMaxPacket) {
          buf_ += c;
        } else {
          overflow_ = true;
        }
      }
      return {};
    case State::Check1: {
      int d = hex_digit(c);
      if (d < 0) {
        state_ = State::Idle;
        return {Kind::BadChecksum, {}};
      }
      // The high digit comes first: "4f" gives 0x40 here, and Check2 adds 0x0F to make 0x4F.
      check_ = static_cast<uint8_t>(d << 4);
      state_ = State::Check2;
      return {};
    }
    case State::Check2: {
      // The parser is back in Idle before the verdict, so after a bad packet it is ready for the
      // one gdb sends again.
      state_ = State::Idle;
      int d = hex_digit(c);
      if (d < 0 || static_cast<uint8_t>(check_ | d) != sum_) return {Kind::BadChecksum, {}};
      // Kept apart from a bad checksum because sending the same packet again would not help:
      // serve() acknowledges it and answers with an error.
      if (overflow_) {
        buf_.clear();
        return {Kind::Overflow, {}};
      }
      Event e{Kind::Packet, std::move(buf_)};
      // A moved-from string has an unspecified value; clearing it makes it empty for certain.
      buf_.clear();
      return e;
    }
  }
  return {};
}

// For example "OK" sums to 0x4F + 0x4B = 0x9A and goes out as $OK#9a. The payload is framed as it
// stands, so binary data must already have been through rsp_escape_binary().
std::string rsp_frame(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  std::string out;
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  out += '#';
  put_hex8(out, sum);
  return out;
}

// '*' is escaped along with the framing characters because gdb reads it in replies as the
// run-length mark. A '}' (0x7D) becomes 0x7D 0x5D.
std::string rsp_escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

// --- Packet core ---

GdbStub::GdbStub(Board& board, int port) : board_(board), port_(port) {}

// The board must outlive the stub: breakpoints are taken off its CPU here, and so is the bus's
// watch callback, which holds a pointer to this object.
GdbStub::~GdbStub() {
  clear_debug_state();
  close_client();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Built on first use and shared by all stubs. Registers are numbered in order from 0, so r0 to pc
// get 0 to 15; without its regnum cpsr would follow as 16 instead of 25.
const std::string& GdbStub::target_xml() {
  static const std::string xml = [] {
    std::string s =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>armv4t</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.core\">\n";
    for (int i = 0; i <= 12; ++i) {
      s += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" type=\"uint32\"/>\n";
    }
    s += "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
         "    <reg name=\"lr\" bitsize=\"32\"/>\n"
         "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
         "    <reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
         "  </feature>\n"
         "  <feature name=\"org.ev40sim.arm.system\">\n"
         "    <reg name=\"spsr\" bitsize=\"32\" regnum=\"26\" group=\"system\"/>\n"
         "  </feature>\n"
         "</target>\n";
    return s;
  }();
  return xml;
}

// gdb's numbering and the core's differ: gdb's 26 is the core's index 17, and the PC is read
// through pc(). An unknown number clears `ok` and returns an empty string.
std::string GdbStub::reg_read(unsigned n, bool& ok) {
  Cpu& cpu = board_.cpu();
  ok = true;
  std::string out;
  if (n < 15) {
    put_le32(out, cpu.reg(n));
  } else if (n == 15) {
    put_le32(out, cpu.pc());
  } else if (n == kRegCpsr) {
    put_le32(out, cpu.cpsr());
  } else if (n == kRegSpsr) {
    put_le32(out, cpu.reg(17));
  } else {
    ok = false;
  }
  return out;
}

bool GdbStub::reg_write(unsigned n, uint32_t v) {
  Cpu& cpu = board_.cpu();
  if (n < 15) {
    cpu.set_reg(n, v);
  } else if (n == 15) {
    // gdb's load ends by setting the PC to the ELF's entry point; after a
    // flash load the board starts from reset instead, as from a programmer.
    if (!loaded_) cpu.set_pc(v);
    // The flag is spent on a single write: the PC set right after vFlashDone is dropped yet still
    // reported as written, and the next one takes effect. The r15 of a G packet counts as such a
    // write too.
    loaded_ = false;
  } else if (n == kRegCpsr) {
    cpu.set_cpsr(v);
  } else if (n == kRegSpsr) {
    cpu.set_reg(17, v);
  } else {
    return false;
  }
  return true;
}

// The order must match target_xml(): r0-r15, cpsr, spsr, which makes 18 words or 144 digits. `ok`
// is not looked at because every number asked for here exists.
std::string GdbStub::cmd_read_regs() {
  std::string out;
  bool ok;
  for (unsigned n = 0; n < 16; ++n) out += reg_read(n, ok);
  out += reg_read(kRegCpsr, ok);
  out += reg_read(kRegSpsr, ok);
  return out;
}

std::string GdbStub::cmd_write_regs(std::string_view hex) {
  // Our layout (r0-r15, cpsr[, spsr]) or the classic one without a target
  // description: r0-r15, eight 12-byte FPA registers, fps, cpsr.
  std::vector<uint32_t> words;
  size_t cpsr_at;
  if (hex.size() == 17 * 8 || hex.size() == 18 * 8) {
    cpsr_at = 16 * 8;
  } else if (hex.size() == 168 * 2) {
    // In the classic layout 16 * 4 + 8 * 12 + 4 = 164 bytes come before cpsr, at two digits each.
    // The FPA registers and fps are passed over.
    cpsr_at = 164 * 2;
  } else {
    return error_reply(1);
  }
  // All digits are checked before any register is written. A malformed packet therefore changes
  // nothing, and the parse_le32() results below can be used without a test.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex_digit(hex[i]) < 0) return error_reply(1);
  }
  // CPSR first: it selects the bank the other registers land in.
  reg_write(kRegCpsr, *parse_le32(hex.substr(cpsr_at, 8)));
  for (unsigned n = 0; n < 16; ++n) reg_write(n, *parse_le32(hex.substr(n * 8, 8)));
  if (hex.size() == 18 * 8) reg_write(kRegSpsr, *parse_le32(hex.substr(17 * 8, 8)));
  return "OK";
}

std::string GdbStub::cmd_read_mem(std::string_view args) {
  std::string_view a, l;
  if (!split(args, ',', a, l)) return error_reply(1);
  auto addr = parse_hex(a);
  auto len = parse_hex(l);
  if (!addr || !len) return error_reply(1);
  // Each byte takes two digits, so half the packet size is the most a reply can hold. The protocol
  // allows m to return fewer bytes than were asked for.
  uint32_t n = std::min<uint32_t>(*len, kGdbMaxPacket / 2);
  std::string out;
  out.reserve(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v;
    // Added in 64 bits so that a read crossing the top of the address space ends there instead of
    // going on at address 0: from 0xFFFFFFFE at most two bytes are returned.
    uint64_t at = uint64_t{*addr} + i;
    if (at > 0xFFFFFFFFu || !debug_read_byte(static_cast<uint32_t>(at), v)) break;
    put_hex8(out, static_cast<uint8_t>(v));
  }
  // A range that becomes unreadable partway returns the bytes before that point; it is an error
  // only when the very first byte fails. A length of 0 gives an empty reply.
  if (out.empty() && n > 0) return error_reply(1);
  return out;
}

bool GdbStub::debug_read_byte(uint32_t addr, uint32_t& value) {
  Bus& bus = board_.bus();
  if (bus.peek(addr, 1, value)) return true;
  // A device register: the model's side-effect-free view (a receive buffer
  // is not popped, a status that clears on read is not cleared). Bytes of
  // the window no register covers read 0, as from the CPU.
  Device* dev = bus.device_at(addr);
  if (!dev) return false;
  uint32_t off = addr - dev->base();
  const RegDef* reg = bus.reg_at(*dev, off);
  value = 0;
  if (reg) {
    // Register bytes are numbered from the low end: at offset 2 of a four-byte register the shift
    // is 16, giving bits 16 to 23. An offset beyond the register's width keeps the 0 set above.
    uint32_t lane = off - reg->offset;
    if (lane < reg->width) value = (dev->peek(*reg) >> (8 * lane)) & 0xFF;
  }
  return true;
}

std::string GdbStub::cmd_write_mem(std::string_view args, bool binary) {
  std::string_view head, data, a, l;
  if (!split(args, ':', head, data) || !split(head, ',', a, l)) return error_reply(1);
  auto addr = parse_hex(a);
  auto len = parse_hex(l);
  if (!addr || !len || *len > kGdbMaxPacket) return error_reply(1);
  std::string bytes;
  if (binary) {
    if (!unescape_binary(data, bytes)) return error_reply(1);
  } else if (!decode_hex_bytes(data, bytes)) {
    return error_reply(1);
  }
  // The stated length counts decoded bytes, so an escaped pair in an X packet counts as one.
  if (bytes.size() != *len) return error_reply(1);
  // A write may end at 0xFFFFFFFF but not wrap round to 0; the 64-bit sum makes the difference
  // visible.
  if (uint64_t{*addr} + bytes.size() > 0x100000000ull) return error_reply(1);
  Bus& bus = board_.bus();
  // A write of zero bytes, which gdb uses to probe whether X is supported, reaches this point,
  // matches neither path and is answered OK without touching the board.
  if (!bytes.empty() && bus.device_at(*addr)) {
    // Device registers: written as the CPU writes them, with their effects;
    // an aligned word or halfword in one access, else byte by byte.
    if ((bytes.size() == 4 || bytes.size() == 2) && (*addr % bytes.size()) == 0) {
      uint32_t v = 0;
      // The first byte is the lowest: 01 02 03 04 is written as the word 0x04030201.
      for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
      bus.write(*addr, v, static_cast<unsigned>(bytes.size()));
    } else {
      for (size_t i = 0; i < bytes.size(); ++i)
        bus.write(*addr + static_cast<uint32_t>(i), static_cast<uint8_t>(bytes[i]), 1);
    }
    return "OK";
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!bus.poke(*addr + static_cast<uint32_t>(i), static_cast<uint8_t>(bytes[i]), 1)) return error_reply(1);
  }
  // The core holds the next two instruction words; refetch them in case
  // the debugger patched code at the PC.
  if (!bytes.empty()) board_.cpu().set_pc(board_.cpu().pc());
  return "OK";
}

// The bus is given one address span that covers all the watches, so an access reported here may
// still lie between two of them. Each watch is therefore compared again, by range and by kind of
// access.
void GdbStub::on_watch_access(uint32_t addr, unsigned width, bool write) {
  if (watch_hit_type_ != 0) return;                 // the first hit of a slice is the one reported
  uint64_t lo = addr, hi = uint64_t{addr} + width;  // [lo, hi)
  for (const Watch& w : watches_) {
    uint64_t wlo = w.addr, whi = uint64_t{w.addr} + w.len;
    if (hi <= wlo || lo >= whi) continue;
    // The types are the digits of the Z packets: 2 stops on writes, 3 on reads, 4 on both.
    bool match = w.type == 4 || (w.type == 2 && write) || (w.type == 3 && !write);
    if (!match) continue;
    watch_hit_type_ = w.type;
    // The address reported is the first one that access and watch share: a word access at 0x100
    // that touches a one-byte watch at 0x103 reports 0x103, which lets gdb find the watchpoint it
    // belongs to.
    watch_hit_addr_ = static_cast<uint32_t>(std::max(lo, wlo));
    board_.request_stop(StopReason::Watchpoint);
    return;
  }
}

// Must run after every change to watches_: it recomputes the span given to the bus, and installs
// or removes the callback.
void GdbStub::update_watch() {
  Cpu& cpu = board_.cpu();
  if (watches_.empty()) {
    board_.bus().set_watch(nullptr);
    if (idle_skip_saved_) cpu.set_idle_skip(*idle_skip_saved_);
    // An empty value means no setting is being held. While watches exist the setting is not saved
    // again, or the `false` set below would take the place of the one to restore.
    idle_skip_saved_.reset();
    return;
  }
  // Skipped idle iterations make no bus accesses: a watched load in a
  // polling loop must really run.
  if (!idle_skip_saved_) idle_skip_saved_ = cpu.idle_skip();
  cpu.set_idle_skip(false);
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (const Watch& w : watches_) {
    lo = std::min(lo, w.addr);
    // The upper end is inclusive: a watch of 4 bytes at 0x1000 ends at 0x1003. A watch that runs
    // past the top of the address space is cut at 0xFFFFFFFF.
    hi = std::max<uint32_t>(hi, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{w.addr} + w.len - 1, 0xFFFFFFFFu)));
  }
  board_.bus().set_watch([this](uint32_t addr, unsigned width, bool write) { on_watch_access(addr, width, write); }, lo,
                         hi);
}

std::string GdbStub::cmd_breakpoint(std::string_view args, bool insert) {
  // type,addr,kind[;conditions...]
  std::string_view t, rest, a, k;
  if (!split(args, ',', t, rest)) return error_reply(1);
  // Conditions after the ';' are dropped unread; the qSupported reply does not offer them.
  if (size_t semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
  if (!split(rest, ',', a, k)) return error_reply(1);
  auto type = parse_hex(t);
  auto addr = parse_hex(a);
  auto kind = parse_hex(k);
  if (!type || !addr || !kind) return error_reply(1);
  Cpu& cpu = board_.cpu();
  switch (*type) {
    // Software (0) and hardware (1) breakpoints are the same thing here and share one list, so one
    // inserted as either type can be removed as the other.
    case 0:
    case 1: {
      // Kind 2 is a Thumb instruction: only its halfword is patched.
      const uint32_t at = *kind == 2 ? *addr | 1u : *addr;
      auto it = std::find(breakpoints_.begin(), breakpoints_.end(), at);
      if (insert) {
        // Inserting an address twice keeps one entry, and removing an absent one is still answered
        // OK: the protocol wants these packets to be repeatable without harm.
        if (it == breakpoints_.end()) breakpoints_.push_back(at);
        cpu.add_breakpoint(at);
      } else if (it != breakpoints_.end()) {
        breakpoints_.erase(it);
        cpu.remove_breakpoint(at);
      }
      return "OK";
    }
    case 2:
    case 3:
    case 4: {
      // For a watch the kind is its length in bytes. With 0 the inclusive end computed in
      // update_watch() would lie before the start.
      if (*kind == 0 || *kind > 0x10000) return error_reply(1);
      int ty = static_cast<int>(*type);
      auto it = std::find_if(watches_.begin(), watches_.end(),
                             [&](const Watch& w) { return w.addr == *addr && w.len == *kind && w.type == ty; });
      if (insert) {
        if (it == watches_.end()) {
          // The limit applies only to a new watch, so repeating one that is already set succeeds
          // even when the list is full.
          if (watches_.size() >= kMaxWatches) return error_reply(28);  // ENOSPC
          watches_.push_back(Watch{*addr, *kind, ty});
        }
      } else if (it != watches_.end()) {
        watches_.erase(it);
      }
      update_watch();
      return "OK";
    }
    default:
      return "";  // unsupported type: the empty reply
  }
}

// May run twice for one session, for instance on D and again in serve()'s finish(); the second
// call finds nothing left to undo. Through update_watch() it also gives the CPU back its idle-skip
// setting.
void GdbStub::clear_debug_state() {
  history_.reset();
  for (uint32_t a : breakpoints_) board_.cpu().remove_breakpoint(a);
  breakpoints_.clear();
  if (!watches_.empty()) {
    watches_.clear();
    update_watch();
  }
}

// Built only from stored state, so '?' can ask for the last stop again. Signal 5 with a write
// watch hit at 0x20000010 gives "T05watch:20000010;"; W00 tells gdb that the program exited with
// status 0.
std::string GdbStub::stop_reply() {
  if (exited_) return "W00";
  char b[48];
  if (watch_hit_type_ != 0) {
    const char* kind = watch_hit_type_ == 2 ? "watch" : watch_hit_type_ == 3 ? "rwatch" : "awatch";
    std::snprintf(b, sizeof b, "T%02x%s:%08x;", last_signal_, kind, watch_hit_addr_);
  } else {
    std::snprintf(b, sizeof b, "T%02x", last_signal_);
  }
  return b;
}

// Works in stages: a step that a watchpoint stop has already made is answered at once; if the
// board stands in the past, the history is replayed; only from its newest point does the board run
// live.
std::string GdbStub::resume(bool step, std::optional<uint32_t> addr) {
  if (exited_) return "W00";
  Cpu& cpu = board_.cpu();
  History& h = history();
  // Moving the PC is a change from outside the run, so it goes through the history, which can then
  // apply it again when this moment is re-executed.
  if (addr) h.input([&cpu, a = *addr] { cpu.set_pc(a); });
  // A watchpoint stops the board after the accessing instruction, but gdb
  // takes ARM watchpoints as reported before it and steps once over it (with
  // its watchpoints removed). That step has in effect been made already: it
  // is answered without running, so gdb shows the place right after the
  // access, as on the chip.
  bool stepped_already = step && watch_stop_pc_ && *watch_stop_pc_ == cpu.pc() && watches_.empty();
  watch_stop_pc_.reset();
  watch_hit_type_ = 0;
  last_signal_ = 5;  // SIGTRAP
  if (stepped_already) return stop_reply();
  if (h.in_past()) {
    // Going forward in the history: the run as it was, with the inputs it had.
    Position to = h.newest();
    // A step's target is counted in instructions, one beyond the current count.
    if (step) to = Position{cpu.instructions() + 1, kNever};
    StopReason r = h.replay(to);
    if (r == StopReason::Watchpoint && watch_hit_type_ != 0) watch_stop_pc_ = cpu.pc();
    // Only a continue that has caught up with the newest point falls through to the live run
    // below. A step, or a hit on the way, is answered from the replay.
    if (step || r != StopReason::TimeReached || h.in_past()) return stop_reply();
  }
  if (step) {
    cpu.step();
    // The history has to hear of all live execution: here after a step, from the `between` hook
    // during a run, and once more when the run ends.
    h.after_run();
    if (watch_hit_type_ != 0) watch_stop_pc_ = cpu.pc();
    return stop_reply();
  }
  RunHooks hooks;
  hooks.between = [&h] { h.after_run(); };
  if (host_input_) hooks.before = [this] { host_input_(); };
  // Set by the interrupt hook during the run and read afterwards, to tell the debugger's interrupt
  // from a stop that something else requested. A value left from the last run would confuse the
  // two.
  interrupted_ = false;
  hooks.interrupt = [this] {
    if (abort_check_ && abort_check_()) {
      // ev40sim is being ended (SIGINT, SIGTERM): stop here, end the session.
      end_ = End::Aborted;
      // With end_ set, serve() still sends the stop reply for this packet and then closes the
      // session.
      interrupted_ = true;
    } else {
      // The front end closing (end_session()), or the debugger's Ctrl-C.
      interrupted_ = end_ || (interrupt_check_ && interrupt_check_());
    }
    return interrupted_;
  };
  StopReason why;
  // A runner that has been set replaces the loop below. It gets the same time limit and hooks, so
  // the stop reasons are read the same way in both cases.
  if (runner_) {
    why = runner_(time_limit_, hooks);
  } else {
    RunLoop loop(board_);
    loop.set_slice(kSlice);
    loop.set_between(hooks.between);
    if (hooks.before) loop.set_before(hooks.before);
    loop.set_interrupt_check(hooks.interrupt);
    why = loop.run(time_limit_);
  }
  h.after_run();
  switch (why) {
    case StopReason::None:
    case StopReason::TimeReached:
      // Reaching the time limit counts as the program's exit. Further resumes are answered W00
      // until something clears the flag, such as a monitor reset or going back in the history.
      exited_ = true;
      return "W00";
    case StopReason::Requested:
      if (!interrupted_) {
        // The run was asked to end (a script's stop): as at the time limit,
        // the program has exited.
        exited_ = true;
        return "W00";
      }
      last_signal_ = 2;  // SIGINT: the debugger's interrupt
      return stop_reply();
    case StopReason::Fault:
      last_signal_ = 11;  // SIGSEGV
      return stop_reply();
    case StopReason::Watchpoint:
      if (watch_hit_type_ != 0) watch_stop_pc_ = cpu.pc();
      return stop_reply();
    case StopReason::Breakpoint:
    case StopReason::Trap:
      return stop_reply();
  }
  return stop_reply();
}

std::string GdbStub::cmd_vcont(std::string_view args) {
  // vCont;action[:thread][;action[:thread]]... With one thread the first
  // action applies.
  if (args.empty() || args[0] != ';') return error_reply(1);
  // For example ";s:1;c" loses its first ';', then everything from the next ';', then the thread,
  // which leaves "s".
  std::string_view act = args.substr(1);
  if (size_t semi = act.find(';'); semi != std::string_view::npos) act = act.substr(0, semi);
  if (size_t colon = act.find(':'); colon != std::string_view::npos) act = act.substr(0, colon);
  if (act.empty()) return error_reply(1);
  // Only the letter is read; the signal number that C and S carry is ignored.
  switch (act[0]) {
    case 'c':
    case 'C':
      return resume(false, std::nullopt);
    case 's':
    case 'S':
      return resume(true, std::nullopt);
    case 't':
      return "OK";
    default:
      return error_reply(1);
  }
}

std::string GdbStub::cmd_monitor(std::string_view hex) {
  std::string cmd;
  if (!decode_hex_bytes(hex, cmd)) return error_reply(1);
  while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) cmd.pop_back();
  std::string out;
  if (cmd == "reset" || cmd == "reset halt") {
    // The board stays halted under the debugger either way, now at the
    // reset vector; the next continue runs it from reset.
    board_.reset();
    // A board that has been reset can run again, so resume() must no longer answer that the
    // program has exited.
    exited_ = false;
    out = "board reset, halted at the reset vector\n";
  } else if (cmd == "power-cycle") {
    board_.power_cycle();
    exited_ = false;
    out = "board powered off and on (SDRAM lost), halted at the reset vector\n";
  } else if (cmd == "time") {
    char b[64];
    std::snprintf(b, sizeof b, "emulated time %.9f s\n", to_seconds(board_.scheduler().now()));
    out = b;
  } else if (cmd == "history") {
    out = cmd_history();
  } else if (cmd == "snapshot" || cmd.starts_with("snapshot ")) {
    // "snapshot" has eight letters, so the bare word passes an empty string, which leads to the
    // usage text. Otherwise the arguments start with a space, which the stream in cmd_snapshot()
    // skips.
    out = cmd_snapshot(cmd.substr(8));
  } else if (cmd == "help" || cmd.empty()) {
    out =
        "monitor reset         reset the board (SDRAM kept); halted at the reset vector\n"
        "monitor reset halt    the same\n"
        "monitor power-cycle   power off and on (SDRAM lost, ROM and EEPROM kept); halted\n"
        "monitor time          emulated time since power-on\n"
        "monitor snapshot save|restore|delete NAME, monitor snapshot list\n"
        "                      whole-board states in memory\n"
        "monitor history       what reverse execution can go back over\n"
        "monitor help          this list\n";
  } else {
    out = "unknown monitor command: " + cmd + " (monitor help lists them)\n";
  }
  return encode_hex(out);
}

std::string GdbStub::cmd_snapshot(const std::string& args) {
  std::istringstream in(args);
  std::string verb, name, extra;
  in >> verb >> name >> extra;
  if (verb == "list" && name.empty()) {
    std::string out;
    for (const auto& [n, bytes] : snapshots_) out += n + " (" + std::to_string(bytes.size() / 1024 + 1) + " KB)\n";
    return out.empty() ? "no snapshots\n" : out;
  }
  // A third word lands in `extra` and brings up the usage text, so a snapshot's name cannot
  // contain spaces.
  if (name.empty() || !extra.empty() || (verb != "save" && verb != "restore" && verb != "delete"))
    return "usage: monitor snapshot save|restore|delete NAME, monitor snapshot list\n";
  if (verb == "save") {
    // Saving under an existing name replaces that snapshot and does not raise the count, so it is
    // allowed at the limit.
    if (!snapshots_.count(name) && snapshots_.size() >= kMaxSnapshots)
      return "snapshot: " + std::to_string(kMaxSnapshots) + " kept already; delete one first\n";
    std::string error;
    std::vector<uint8_t> bytes = snapshot_bytes(board_, error, snapshot_extra_);
    // An empty result means failure, with the reason in `error`; the snapshot previously kept
    // under this name is then left as it was.
    if (bytes.empty()) return "snapshot: " + error + "\n";
    snapshots_[name] = std::move(bytes);
    char b[96];
    std::snprintf(b, sizeof b, "snapshot %s saved at %.9f s\n", name.c_str(), to_seconds(board_.scheduler().now()));
    return b;
  }
  auto it = snapshots_.find(name);
  if (it == snapshots_.end()) return "no snapshot named " + name + "\n";
  if (verb == "delete") {
    snapshots_.erase(it);
    return "snapshot " + name + " deleted\n";
  }
  std::string error;
  if (!restore_snapshot_bytes(board_, it->second, "snapshot " + name, error, snapshot_extra_)) return error + "\n";
  history_.reset();  // another run: the history starts again from here
  char b[128];
  std::snprintf(b, sizeof b, "snapshot %s restored: %.9f s (flushregs shows its registers)\n", name.c_str(),
                to_seconds(board_.scheduler().now()));
  return b;
}

// qXfer read of `doc` from `off`, at most `len` bytes.
static std::string xfer_reply(const std::string& doc, uint32_t off, uint32_t len) {
  // 'l' marks the last part and 'm' says that more follows; gdb asks again from the next offset
  // until it gets an 'l'. Returning here for an offset at or past the end also keeps the
  // subtraction below from going under zero.
  if (off >= doc.size()) return "l";
  // Escaping can double a byte: keep the reply inside the packet size.
  size_t n = std::min<size_t>({len, doc.size() - off, kGdbMaxPacket / 2 - 1});
  bool more = off + n < doc.size();
  std::string reply(more ? "m" : "l");
  // `n` counts document bytes before escaping, so the offset gdb asks for next is right however
  // much the escaping adds.
  reply += rsp_escape_binary(std::string_view(doc).substr(off, n));
  return reply;
}

std::string GdbStub::cmd_flash(std::string_view p) {
  // vFlashErase:addr,length  vFlashWrite:addr:data  vFlashDone. The ROM is
  // the board's flash: erased bytes read 0xFF; once the debugger is done
  // programming, the board is reset and starts from the new image.
  Bus& bus = board_.bus();
  // Both values are 64 bits wide, so 0xFFFFFFFF + 2 is seen as too large instead of wrapping round
  // to 1 and passing.
  auto in_rom = [](uint64_t a, uint64_t n) { return a + n <= kRomSize; };
  if (p.starts_with("Erase:")) {
    std::string_view a, l;
    if (!split(p.substr(6), ',', a, l)) return error_reply(1);
    auto addr = parse_hex(a);
    auto len = parse_hex(l);
    if (!addr || !len || !in_rom(*addr, *len)) return error_reply(1);
    for (uint32_t i = 0; i < *len; ++i) bus.poke(*addr + i, 0xFF, 1);
    return "OK";
  }
  if (p.starts_with("Write:")) {
    std::string_view a, data;
    if (!split(p.substr(6), ':', a, data)) return error_reply(1);
    auto addr = parse_hex(a);
    std::string bytes;
    if (!addr || !unescape_binary(data, bytes) || !in_rom(*addr, bytes.size())) return error_reply(1);
    for (size_t i = 0; i < bytes.size(); ++i)
      bus.poke(*addr + static_cast<uint32_t>(i), static_cast<uint8_t>(bytes[i]), 1);
    return "OK";
  }
  if (p == "Done") {
    board_.reset();
    loaded_ = true;
    exited_ = false;
    return "OK";
  }
  return "";
}

// Built on the first request and then kept, so the devices must be on the bus by that time; later
// ones would not appear.
const std::string& GdbStub::memory_map() {
  if (!memory_map_.empty()) return memory_map_;
  std::string& m = memory_map_;
  char b[160];
  m = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  // ROM: written by the debugger only as flash (load); read-only to the rest.
  std::snprintf(b, sizeof b,
                "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                "    <property name=\"blocksize\">0x%x</property>\n  </memory>\n",
                kRomBase, kRomSize, kFlashBlock);
  m += b;
  // Register windows: readable and writable; gdb knows no I/O type.
  for (const Device* d : board_.bus().devices()) {
    std::snprintf(b, sizeof b, "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n", d->base(), d->size());
    m += b;
  }
  // Once it has a memory map, gdb by default treats addresses outside it as inaccessible, so
  // memory a user may want to look at has to be listed.
  for (auto [base, size] : {std::pair{kSdramBase, kSdramSize}, std::pair{kSramBase, kSramSize}}) {
    std::snprintf(b, sizeof b, "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n", base, size);
    m += b;
  }
  m += "</memory-map>\n";
  return m;
}

std::string GdbStub::cmd_query(std::string_view q) {
  if (q.starts_with("qSupported")) {
    // With a four-digit packet size the text is 122 characters long, so another feature in this
    // list needs a larger buffer.
    char b[128];
    std::snprintf(b, sizeof b,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;"
                  "ReverseStep+;ReverseContinue+",
                  kGdbMaxPacket);
    return b;
  }
  if (q.starts_with("qXfer:features:read:")) {
    // "qXfer:features:read:target.xml:0,fff" splits into the annex "target.xml", offset 0 and
    // length 0xfff. All three numbers and names are in hex or plain text, never escaped.
    std::string_view rest = q.substr(20), annex, range, o, l;
    if (!split(rest, ':', annex, range) || !split(range, ',', o, l)) return error_reply(1);
    auto off = parse_hex(o);
    auto len = parse_hex(l);
    if (!off || !len) return error_reply(1);
    if (annex != "target.xml") return error_reply(0);
    return xfer_reply(target_xml(), *off, *len);
  }
  if (q.starts_with("qXfer:memory-map:read::")) {
    std::string_view o, l;
    // The memory map has no annex, hence the two colons at the end of the 23-character prefix.
    if (!split(q.substr(23), ',', o, l)) return error_reply(1);
    auto off = parse_hex(o);
    auto len = parse_hex(l);
    if (!off || !len) return error_reply(1);
    return xfer_reply(memory_map(), *off, *len);
  }
  // The target shows a single thread numbered 1: it is the current one, and the thread list is
  // "m1" followed by the end mark "l".
  if (q == "qC") return "QC1";
  if (q == "qfThreadInfo") return "m1";
  if (q == "qsThreadInfo") return "l";
  // 1 says that gdb attached to a process already running, so on quitting it detaches instead of
  // killing.
  if (q.starts_with("qAttached")) return "1";
  if (q.starts_with("qSymbol")) return "OK";
  if (q.starts_with("qRcmd,")) return cmd_monitor(q.substr(6));
  return "";
}

std::string GdbStub::handle_packet(std::string_view p) {
  if (p.empty()) return "";
  // The logged action calls handle_packet() again to carry out the packet; in_input_ keeps that
  // inner call from logging it a second time.
  if (history_ && !in_input_ && outside_input(p)) {
    // Applied now and again whenever the history re-executes this moment.
    std::string reply;
    // The packet is copied because `p` is only a view of the caller's text, while the action is
    // kept for replays. `first` points to the local `reply` and is nulled after the first run,
    // since by the time of a replay that variable is gone.
    history_->input([this, packet = std::string(p), first = &reply]() mutable {
      in_input_ = true;
      std::string r = handle_packet(packet);
      in_input_ = false;
      if (first) *first = r;
      first = nullptr;
    });
    return reply;
  }
  std::string_view args = p.substr(1);
  switch (p[0]) {
    case '?':
      return stop_reply();
    case 'g':
      return args.empty() ? cmd_read_regs() : error_reply(1);
    case 'G':
      return cmd_write_regs(args);
    case 'p': {
      auto n = parse_hex(args);
      if (!n) return error_reply(1);
      bool ok;
      std::string v = reg_read(*n, ok);
      return ok ? v : error_reply(0);
    }
    case 'P': {
      std::string_view n, v;
      if (!split(args, '=', n, v)) return error_reply(1);
      auto num = parse_hex(n);
      auto val = parse_le32(v);
      if (!num || !val) return error_reply(1);
      return reg_write(*num, *val) ? "OK" : error_reply(0);
    }
    case 'm':
      return cmd_read_mem(args);
    case 'M':
      return cmd_write_mem(args, false);
    case 'X':
      return cmd_write_mem(args, true);
    case 'b':
      if (p == "bs" || p == "bc") return reverse(p == "bs");
      return "";
    case 'c':
    case 's': {
      std::optional<uint32_t> addr;
      if (!args.empty()) {
        addr = parse_hex(args);
        if (!addr) return error_reply(1);
      }
      return resume(p[0] == 's', addr);
    }
    case 'C':
    case 'S': {
      // Csig[;addr]: the signal means nothing to this target.
      std::optional<uint32_t> addr;
      // "C05;8000" gives the address 0x8000 and leaves "05" as the signal, which must be valid hex
      // even though it is not used.
      if (size_t semi = args.find(';'); semi != std::string_view::npos) {
        addr = parse_hex(args.substr(semi + 1));
        if (!addr) return error_reply(1);
        args = args.substr(0, semi);
      }
      if (!parse_hex(args)) return error_reply(1);
      return resume(p[0] == 'S', addr);
    }
    case 'Z':
      return cmd_breakpoint(args, true);
    case 'z':
      return cmd_breakpoint(args, false);
    case 'H':
    case 'T':
      return "OK";  // one thread
    case 'D':
      clear_debug_state();
      // serve() sends the OK first and closes the session after it, because end_ is looked at once
      // the reply has gone out.
      end_ = End::Detached;
      return "OK";
    case 'k':
      clear_debug_state();
      end_ = End::Killed;
      return "";
    case 'q':
      return cmd_query(p);
    case 'Q':
      if (p == "QStartNoAckMode") return "OK";
      return "";
    case 'v':
      // Must be tested before the "vCont" prefix, which this query also matches; cmd_vcont() would
      // answer it with an error.
      if (p == "vCont?") return "vCont;c;C;s;S;t";
      if (p.starts_with("vCont")) return cmd_vcont(p.substr(5));
      if (p.starts_with("vFlash")) return cmd_flash(p.substr(6));
      if (p.starts_with("vKill")) {
        clear_debug_state();
        end_ = End::Killed;
        return "OK";
      }
      return "";
    default:
      return "";
  }
}

// --- Socket layer ---

bool GdbStub::listen(std::string& error) {
  if (listen_fd_ >= 0) return true;
  if (port_ < 0 || port_ > 65535) {
    error = "gdb port " + std::to_string(port_) + " is out of range (0-65535)";
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("gdb: socket: ") + std::strerror(errno);
    return false;
  }
  // accept_client() closes the listening socket, so each session binds the port anew. SO_REUSEADDR
  // lets that succeed while the previous connection still lingers in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  // Bound to the loopback address, so a debugger on another machine cannot connect directly.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 1) < 0) {
    error = "gdb: cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Port 0 asks the system for a free port. The one it chose is read back and stored, so the
  // message names it and a later listen() asks for the same one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  if (log_) log_("ev40sim: gdb stub listening on 127.0.0.1:" + std::to_string(port_));
  return true;
}

bool GdbStub::wait_for_client() {
  pollfd pf{listen_fd_, POLLIN, 0};
  // In steps, so the process can be ended (SIGINT, SIGTERM) while it waits.
  int waited = 0;
  for (;;) {
    // A timeout of 250 ms is waited out in steps of 100, 100 and 50; a negative one waits without
    // limit.
    int step = accept_timeout_ms_ < 0 ? 100 : std::min(100, accept_timeout_ms_ - waited);
    int r = ::poll(&pf, 1, std::max(step, 0));
    // A signal counts as an empty step, so the abort check below follows at once.
    if (r < 0 && errno == EINTR) r = 0;
    if (r < 0) {
      error_ = std::string("gdb: poll: ") + std::strerror(errno);
      return false;
    }
    if (r > 0) break;
    if (abort_check_ && abort_check_()) {
      aborted_ = true;
      return false;
    }
    waited += step;
    if (accept_timeout_ms_ >= 0 && waited >= accept_timeout_ms_) {
      error_ = "gdb: no debugger connected in time";
      return false;
    }
  }
  return accept_client();
}

// Looks without blocking, so a loop with other work to do can ask this before it calls serve().
bool GdbStub::client_waiting() {
  if (listen_fd_ < 0) return false;
  pollfd pf{listen_fd_, POLLIN, 0};
  return ::poll(&pf, 1, 0) > 0;
}

bool GdbStub::accept_client() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    error_ = std::string("gdb: accept: ") + std::strerror(errno);
    return false;
  }
  // Debugging is an exchange of small packets, each waiting for the last; TCP_NODELAY keeps the
  // system from holding them back to join them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_fd_ = fd;
  // One debugger at a time: nobody else gets in while this one is attached.
  ::close(listen_fd_);
  listen_fd_ = -1;
  if (log_) log_("ev40sim: debugger connected");
  return true;
}

bool GdbStub::send_all(std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a lost connection into an error return instead of a SIGPIPE, which by default would
    // end the process.
    ssize_t n = ::send(client_fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      client_gone_ = true;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Called while the board runs, so it must not block: it reads only when poll() reports something,
// and at most one buffer a call.
bool GdbStub::poll_interrupt() {
  if (client_fd_ < 0) return false;
  pollfd pf{client_fd_, POLLIN, 0};
  if (::poll(&pf, 1, 0) <= 0) return false;
  char buf[512];
  ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    client_gone_ = true;
    return true;  // the debugger went away: stop and let run() end
  }
  bool interrupt = false;
  // Bytes other than 0x03 are kept in order for serve() to parse after the stop. The cap of four
  // packets keeps a client that goes on sending during a long run from filling memory.
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == 0x03) {
      interrupt = true;
    } else if (pending_input_.size() < 4 * kGdbMaxPacket) {
      pending_input_ += buf[i];
    }
  }
  return interrupt;
}

void GdbStub::close_client() {
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
}

GdbStub::End GdbStub::run() {
  if (listen_fd_ < 0 && !listen(error_)) return End::Error;
  // wait_for_client() returns false both for an error and for an abort; this flag tells them
  // apart.
  aborted_ = false;
  if (!wait_for_client()) return aborted_ ? End::Aborted : End::Error;
  return serve();
}

GdbStub::End GdbStub::serve() {
  if (client_fd_ < 0 && (!client_waiting() || !accept_client())) return End::Error;
  // Without a check supplied from elsewhere, the socket itself is watched for Ctrl-C while the
  // board runs.
  if (!interrupt_check_) set_interrupt_check([this] { return poll_interrupt(); });
  end_.reset();
  no_ack_ = false;
  client_gone_ = false;
  RspParser parser;
  std::string last_sent;
  auto finish = [&](End e) {
    clear_debug_state();
    close_client();
    if (log_) log_("ev40sim: debugger session ended");
    return e;
  };
  auto feed = [&](char c) -> bool {  // false when the session is over
    RspParser::Event ev = parser.feed(c);
    switch (ev.kind) {
      case RspParser::Kind::Packet: {
        // Acknowledged before it is handled: a continue may run for a long time, and gdb would
        // otherwise time out and send the packet again.
        if (!no_ack_) send_all("+");
        std::string reply = handle_packet(ev.payload);
        // The connection may have been found closed while the packet was running the board; then
        // there is nobody to reply to.
        if (client_gone_) return false;
        if (end_ == End::Killed && ev.payload == "k") return false;  // 'k' gets no reply
        // The framed reply is kept so that a '-' from gdb can have it sent again without running
        // the command twice.
        last_sent = rsp_frame(reply);
        send_all(last_sent);
        // Switched only after the reply: this packet was still acknowledged, and a '+' that gdb
        // sends for the OK is ignored as an Ack event.
        if (ev.payload == "QStartNoAckMode") no_ack_ = true;
        return !end_ && !client_gone_;
      }
      case RspParser::Kind::BadChecksum:
        if (!no_ack_) send_all("-");
        return !client_gone_;
      case RspParser::Kind::Overflow:
        if (!no_ack_) send_all("+");
        last_sent = rsp_frame(error_reply(1));
        send_all(last_sent);
        return !client_gone_;
      case RspParser::Kind::Nak:
        if (!last_sent.empty()) send_all(last_sent);
        return !client_gone_;
      case RspParser::Kind::Interrupt:  // already halted: nothing to stop
      case RspParser::Kind::Ack:
      case RspParser::Kind::None:
        return true;
    }
    return true;
  };
  char buf[4096];
  for (;;) {
    while (!pending_input_.empty()) {
      std::string in;
      // Bytes set aside during a run came first, so they are handled before the socket is read
      // again. They are swapped out because a packet among them may run the board, and
      // poll_interrupt() then appends to pending_input_ during this loop.
      in.swap(pending_input_);
      for (char c : in) {
        // feed() returns false only when the client is gone or end_ is set. Testing client_gone_
        // first means *end_ is read only when it holds a value.
        if (!feed(c)) return finish(client_gone_ ? (exited_ ? End::TimeLimit : End::Disconnected) : *end_);
      }
    }
    // Halted, waiting for the next packet: in short steps, so the process
    // can be ended (SIGINT, SIGTERM) and a front end keeps its window alive.
    pollfd pf{client_fd_, POLLIN, 0};
    int ready = ::poll(&pf, 1, idle_ ? kIdleMs : 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      // The front end's callback may itself end the session, so end_ is tested after it as well as
      // after the abort check.
      if (idle_) idle_();
      if (abort_check_ && abort_check_()) end_ = End::Aborted;
      if (end_) return finish(*end_);
      continue;
    }
    ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A debugger that leaves after the program has exited is the normal end of a run and is
    // reported as the time limit; before that it counts as a disconnect.
    if (n <= 0) return finish(exited_ ? End::TimeLimit : End::Disconnected);
    for (ssize_t i = 0; i < n; ++i) {
      if (!feed(buf[i])) return finish(client_gone_ ? (exited_ ? End::TimeLimit : End::Disconnected) : *end_);
    }
  }
}

}  // namespace ev40
