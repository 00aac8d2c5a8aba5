/*
 * Turns script text into timed actions, puts them on a board's clock, and saves and restores their
 * place in snapshots. Parsing goes line by line: a tokenizer splits the words, the parser fills
 * one action per line and rejects leftovers, and a stable sort by time gives the final order.
 * Scheduling then makes one or two clock events per input action, while expectations go to the
 * checker instead. The position of an action in the sorted list is its identity in snapshots, so
 * saving and loading rely on both sides having the same list. That sameness is tested by hashing
 * the formatted actions, which ties the formatter to the snapshot code as well.
 */
#include "frontends/script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "board/board.h"
#include "board/snapshot.h"
#include "core/input_file.h"
#include "devices/adc.h"
#include "frontends/expect.h"

namespace ev40 {

namespace {

// The quoted flag keeps "on" in quotes apart from the keyword on, and lets an empty text "" exist
// as a token with no characters.
struct Token {
  std::string text;  // a quoted token: its content, escapes still in
  bool quoted = false;
};

// Splits a line into words and double-quoted texts; `#` outside quotes ends
// the line. False with a reason on an unterminated quote.
bool tokenize(const std::string& line, std::vector<Token>& out, std::string& error) {
  // Isspace takes '\r' as a space too, so lines ending in CR LF split the same way as plain ones.
  // The casts to unsigned char are needed because isspace is undefined for negative values other
  // than EOF.
  size_t i = 0, n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == '#') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Token t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        // A backslash takes the next character with it, so \" does not close the text. Both
        // characters are kept here because decoding belongs to unescape_text, which can then
        // report a bad escape by name.
        if (line[i] == '\\' && i + 1 < n) {
          t.text += line[i];
          t.text += line[i + 1];
          i += 2;
        } else if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          t.text += line[i++];
        }
      }
      if (!closed) {
        error = "unterminated text (a '\"' is missing)";
        return false;
      }
      // Only a space, a comment or the end of the line may follow a closing quote: "AT"x is
      // refused rather than read as two tokens.
      if (i < n && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#') {
        error = "expected a space after the closing '\"'";
        return false;
      }
    } else {
      while (i < n && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#') t.text += line[i++];
    }
    // Reached only with a complete token. An empty or comment-only line leaves the list empty,
    // which the parser skips.
    out.push_back(std::move(t));
  }
  return true;
}

// A non-negative integer, decimal or 0x-prefixed hexadecimal, at most `max`.
bool parse_uint(const std::string& w, unsigned max, unsigned& out) {
  if (w.empty() || w.size() > 12) return false;
  // Needs at least one digit after the prefix: a bare "0x" counts as decimal and then fails on its
  // 'x', while "0x3f" gives 63.
  bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
  const std::string digits = hex ? w.substr(2) : w;
  // The digit filter runs before stoul, which would otherwise accept a sign or leading spaces,
  // stop quietly at trailing letters, and throw when there is nothing to convert.
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(digits, nullptr, hex ? 16 : 10);
  if (v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// "X,Y" with both at most the given limits.
bool parse_pair(const std::string& w, unsigned max_a, unsigned max_b, unsigned& a, unsigned& b) {
  // Splits at the first comma, so in "1,2,3" the second half is "2,3" and fails as a number. The
  // first output may already be set when the second half fails, so callers use the pair only on
  // success.
  size_t comma = w.find(',');
  if (comma == std::string::npos) return false;
  return parse_uint(w.substr(0, comma), max_a, a) && parse_uint(w.substr(comma + 1), max_b, b);
}

// Strips '\r' as well, so the stored source line of a CR LF file carries no stray carriage return
// into reports.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The limits that coordinates, regions and EEPROM addresses are checked against while parsing, so
// a script that breaks them is refused before the run begins.
constexpr unsigned kLcdWidth = 320, kLcdHeight = 240, kEepromSize = 512;

}  // namespace

// The character filter keeps out signs, exponents, spaces and words such as "inf" that strtod
// would take. What is left can still be malformed: "1.2.3" stops at the second point and "."
// converts nothing, and in both cases the end pointer is not at the terminator. The output is
// written only on success, so a caller's default survives a failure.
bool parse_seconds(const std::string& word, Picos& out) {
  if (word.empty() || word.size() > 32) return false;
  if (word.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  double v = std::strtod(word.c_str(), &end);
  if (*end != '\0') return false;
  auto t = checked_seconds(v);
  if (!t) return false;
  out = *t;
  return true;
}

// Works in one pass and empties the output first. After a failure the output holds the part
// decoded so far, so only the returned flag tells whether it can be used.
bool unescape_text(const std::string& in, std::string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= in.size()) {
      error = "a '\\' ends the text";
      return false;
    }
    char e = in[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        // Exactly two digits are taken, so \x414 is the byte 0x41 followed by the character '4'.
        // Here i stands on the 'x'; it moves on by two and the loop's own step passes the last
        // digit.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
          error = "'\\x' wants two hexadecimal digits";
          return false;
        }
        out += static_cast<char>(std::stoul(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape '\\") + e + "' (\\n \\r \\t \\\\ \\\" \\xNN)";
        return false;
    }
  }
  return true;
}

// Iterating as unsigned char matters: a byte such as 0xE9 must compare as 233 and print as two
// digits, not as a sign-extended negative number. The fixed two-digit form lets unescape_text read
// the result back even when a hexadecimal digit follows.
std::string escape_text(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// A hold of kNever adds nothing, since a fault without an end would otherwise push the sum out of
// range. With a key at 1.5 s held for 4 s and an expectation at 5 s within 2 s, the candidates are
// 5.5 and 7, so the result is 7 s. An empty script gives 0.
Picos Script::end() const {
  Picos t = 0;
  for (const auto& a : actions) {
    Picos last = a.at;
    if (a.hold != kNever) last += a.hold;
    if (a.kind == ScriptAction::Kind::Expect) last += a.expect.within;
    t = std::max(t, last);
  }
  return t;
}

// Stops at the first bad line and returns no partial script. Each branch below fills the action
// and moves `next` past the words it used; the shared checks at the bottom of the loop then cover
// leftovers and the time limit.
std::optional<Script> parse_script(const std::string& text, const std::string& name, std::string& error) {
  Script script;
  script.name = name;
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  // Captures the line number by reference, so the message names the line being read at the moment
  // of the failure.
  auto fail = [&](const std::string& why) {
    error = name + ":" + std::to_string(lineno) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++lineno;
    std::vector<Token> w;
    std::string why;
    if (!tokenize(line, w, why)) return fail(why);
    if (w.empty()) continue;
    ScriptAction a;
    a.line = lineno;
    {
      std::string src = line;
      // The comment goes (a '#' inside a text stays).
      bool quoted = false;
      // Follows the tokenizer's escape rule, skipping the character after a backslash inside
      // quotes, so that an escaped quote does not end the text early and expose a later '#'.
      for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '\\' && quoted) {
          ++i;
        } else if (src[i] == '"') {
          quoted = !quoted;
        } else if (src[i] == '#' && !quoted) {
          src.erase(i);
          break;
        }
      }
      a.source = trim(src);
    }
    // A missing word reads as empty, so every action's own check refuses it.
    static const std::string kNoWord;
    // Returns a reference, which is why the empty fallback word has to be static: a temporary
    // would be gone before the caller read it.
    auto word = [&](size_t i) -> const std::string& { return i < w.size() ? w[i].text : kNoWord; };
    // Quoted tokens do not count as keywords, so a text that happens to read "for" or "within" is
    // not mistaken for syntax.
    auto is_word = [&](size_t i, const char* s) { return i < w.size() && !w[i].quoted && w[i].text == s; };
    // Leaves its reason in `why`, either its own or the one from unescape_text, and the caller
    // passes it to fail.
    auto text_at = [&](size_t i, std::string& out) -> bool {
      if (i >= w.size() || !w[i].quoted) {
        why = "expected a text in double quotes";
        return false;
      }
      return unescape_text(w[i].text, out, why);
    };
    if (w[0].quoted || w[0].text != "at" || w.size() < 3) return fail("expected 'at SECONDS ACTION'");
    if (!parse_seconds(word(1), a.at)) return fail("bad time '" + word(1) + "'");
    // A quoted third token becomes a lone '"', which equals no action name, so the line ends in
    // the unknown-action error.
    const std::string act = w[2].quoted ? std::string("\"") : word(2);
    // Index of the first word not yet used. Actions without arguments, such as reset, leave it at
    // 3, so a fourth word on their line is refused further down.
    size_t next = 3;
    // An optional "for SECONDS" at `next`.
    auto duration = [&](Picos& out) -> bool {
      // Without a "for" the output is left alone and the call succeeds, so the caller sets the
      // default hold beforehand. On success `next` moves past both words.
      if (w.size() > next && is_word(next, "for")) {
        if (w.size() < next + 2) {
          why = "expected 'for SECONDS'";
          return false;
        }
        if (!parse_seconds(word(next + 1), out)) {
          why = "bad duration '" + word(next + 1) + "'";
          return false;
        }
        next += 2;
      }
      return true;
    };
    if (act == "key" || act == "button") {
      if (w.size() < 4) return fail("missing " + act + " name");
      if (act == "key") {
        const std::string& k = word(3);
        if (k.size() != 1 || !std::isxdigit(static_cast<unsigned char>(k[0])))
          return fail("bad key '" + k + "' (0-9 or A-F)");
        a.kind = ScriptAction::Kind::Key;
        a.code = static_cast<unsigned>(std::stoul(k, nullptr, 16));
      } else {
        if (word(3) != "left" && word(3) != "right") return fail("bad button '" + word(3) + "' (left or right)");
        a.kind = ScriptAction::Kind::Button;
        a.code = word(3) == "left" ? 0 : 1;
      }
      a.hold = seconds(0.2);
      next = 4;
      // The duration helper ignores a word that is not "for", so this check gives a clearer
      // message than the general leftover error would.
      if (w.size() > next && !is_word(next, "for")) return fail("expected 'for SECONDS'");
      if (!duration(a.hold)) return fail(why);
    } else if (act == "screenshot") {
      if (w.size() < 4) return fail("missing screenshot file name");
      a.kind = ScriptAction::Kind::Screenshot;
      a.file = word(3);
      next = 4;
    } else if (act == "power-cycle") {
      a.kind = ScriptAction::Kind::PowerCycle;
    } else if (act == "power-off") {
      a.kind = ScriptAction::Kind::PowerOff;
    } else if (act == "power-on") {
      a.kind = ScriptAction::Kind::PowerOn;
    } else if (act == "reset") {
      a.kind = ScriptAction::Kind::Reset;
    } else if (act == "stop") {
      a.kind = ScriptAction::Kind::Stop;
    } else if (act == "save-state") {
      if (w.size() < 4) return fail("missing snapshot file name");
      a.kind = ScriptAction::Kind::SaveState;
      a.file = word(3);
      next = 4;
    } else if (act == "uart" || act == "uart1") {
      a.kind = ScriptAction::Kind::Uart;
      a.code = act == "uart1" ? 1 : 0;
      if (!text_at(3, a.text)) return fail(why);
      next = 4;
    } else if (act == "fault") {
      a.kind = ScriptAction::Kind::Fault;
      if (is_word(3, "eeprom") && is_word(4, "absent")) {
        a.fault = ScriptAction::FaultKind::EepromAbsent;
      } else if (is_word(3, "iic") && is_word(4, "stuck")) {
        a.fault = ScriptAction::FaultKind::IicStuck;
      } else {
        return fail("unknown fault (eeprom absent, iic stuck)");
      }
      // Preset to last until the end of the run; a "for" replaces it. The two words naming the
      // fault sit at 3 and 4, so the optional part starts at 5.
      a.hold = kNever;
      next = 5;
      if (!duration(a.hold)) return fail(why);
    } else if (act == "bounce") {
      a.kind = ScriptAction::Kind::Bounce;
      if (is_word(3, "keys")) {
        a.code = 0;
      } else if (is_word(3, "buttons")) {
        a.code = 1;
      } else {
        return fail("expected 'bounce keys|buttons on|off'");
      }
      if (is_word(4, "on")) {
        a.on = true;
      } else if (is_word(4, "off")) {
        a.on = false;
      } else {
        return fail("expected 'on' or 'off'");
      }
      next = 5;
    } else if (act == "adc") {
      a.kind = ScriptAction::Kind::Adc;
      const std::string ch = word(3);
      if (ch.size() != 1 || ch[0] < '0' || ch[0] > '7') return fail("bad ADC channel '" + ch + "' (0-7)");
      a.code = static_cast<unsigned>(ch[0] - '0');
      const std::string v = word(4);
      char* end = nullptr;
      double volts = v.empty() ? 0 : std::strtod(v.c_str(), &end);
      // The empty test comes first because `end` is still null for an empty word and must not be
      // read. Strtod accepts "nan", which passes both range comparisons, hence the isfinite test.
      if (v.empty() || v.size() > 32 || *end != '\0' || !std::isfinite(volts) || volts < -100 || volts > 100)
        return fail("bad voltage '" + v + "' (volts, e.g. 1.25)");
      // Rounds to whole microvolts, so 1.25 becomes 1250000; the range of -100 to 100 V keeps the
      // product far inside 64 bits.
      a.microvolts = static_cast<int64_t>(std::llround(volts * 1e6));
      next = 5;
    } else if (act == "expect") {
      a.kind = ScriptAction::Kind::Expect;
      ExpectSpec& e = a.expect;
      if (w.size() < 4) return fail("expected what to expect (uart, uart1, led, segs, screen, eeprom)");
      const std::string what = w[3].quoted ? std::string() : word(3);
      if (what == "uart" || what == "uart1") {
        e.what = ExpectSpec::What::Uart;
        e.channel = what == "uart1" ? 1 : 0;
        if (!text_at(4, e.text)) return fail(why);
        // An empty text would be found in any output, so the expectation would test nothing.
        if (e.text.empty()) return fail("the expected text is empty");
        next = 5;
        if (is_word(next, "within")) {
          if (w.size() < next + 2 || !parse_seconds(word(next + 1), e.within)) return fail("expected 'within SECONDS'");
          next += 2;
        }
      } else if (what == "led") {
        e.what = ExpectSpec::What::Led;
        if (is_word(4, "left")) {
          e.index = 0;
        } else if (is_word(4, "right")) {
          e.index = 1;
        } else {
          return fail("expected 'led left|right on|off'");
        }
        if (is_word(5, "on")) {
          e.on = true;
        } else if (is_word(5, "off")) {
          e.on = false;
        } else {
          return fail("expected 'led left|right on|off'");
        }
        next = 6;
      } else if (what == "segs") {
        e.what = ExpectSpec::What::Segs;
        unsigned v = 0;
        if (w.size() < 5 || w[4].quoted || !parse_uint(word(4), 0xFF, v))
          return fail("expected 'segs VALUE' (0x00-0xff)");
        e.value = static_cast<uint8_t>(v);
        next = 5;
      } else if (what == "screen") {
        e.what = ExpectSpec::What::Screen;
        // Unlike the keywords, the file name may be quoted, which allows spaces in it.
        if (w.size() < 5 || w[4].text.empty()) return fail("missing reference PNG file name");
        e.file = word(4);
        next = 5;
        if (is_word(next, "at")) {
          if (w.size() < next + 4 || !is_word(next + 2, "size") ||
              !parse_pair(word(next + 1), kLcdWidth - 1, kLcdHeight - 1, e.x, e.y) ||
              !parse_pair(word(next + 3), kLcdWidth, kLcdHeight, e.w, e.h) || e.w == 0 || e.h == 0)
            return fail("expected 'at X,Y size W,H' within the 320 x 240 screen");
          // The pair checks bound each number alone, and this one bounds the sum: 300,0 size 40,10
          // passes them but reaches column 340 and is refused. Since the parts are already
          // limited, the additions cannot wrap.
          if (e.x + e.w > kLcdWidth || e.y + e.h > kLcdHeight) return fail("the region leaves the 320 x 240 screen");
          e.region = true;
          next += 4;
        }
      } else if (what == "eeprom") {
        e.what = ExpectSpec::What::Eeprom;
        if (w.size() < 6) return fail("expected 'eeprom ADDRESS BYTE...' (bytes in hexadecimal)");
        if (w[4].quoted || !parse_uint(word(4), kEepromSize - 1, e.address))
          return fail("bad EEPROM address '" + word(4) + "' (0-511)");
        // The loop runs on `next` itself, so when it finishes every word is used and the leftover
        // check passes. The size test above guarantees at least one byte.
        for (next = 5; next < w.size(); ++next) {
          const std::string& b = word(next);
          if (w[next].quoted || b.empty() || b.size() > 2 ||
              b.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail("bad byte '" + b + "' (two hexadecimal digits)");
          e.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
        }
        // The address is in range by now, but the run of bytes may not be: three bytes from 510
        // would end at 513, past 512.
        if (e.address + e.bytes.size() > kEepromSize) return fail("the bytes run past the EEPROM's 512 bytes");
      } else {
        return fail("unknown expectation '" + word(3) + "' (uart, uart1, led, segs, screen, eeprom)");
      }
    } else {
      return fail("unknown action '" + word(2) + "'");
    }
    // Catches extra words for all actions in one place, so a new action only has to leave `next`
    // at the right index.
    if (w.size() > next) return fail("unexpected '" + word(next) + "'");
    // Every time the action reaches stays within the longest run (at is
    // already): the end of a hold, an expectation's deadline.
    const Picos reach = a.kind == ScriptAction::Kind::Expect ? a.expect.within : a.hold == kNever ? 0 : a.hold;
    // Written as a subtraction so that nothing can overflow: the start time is known not to exceed
    // the limit. With 10 s left before the limit, a hold of 20 s is refused. An endless fault
    // counts as 0.
    if (reach > kMaxRunTime - a.at)
      return fail("the time runs past the end of the clock (" + std::to_string(static_cast<long>(kMaxRunSeconds)) +
                  " s, the longest run)");
    script.actions.push_back(a);
  }
  // Stability matters for lines with the same time, such as a fault and a reset at 25: they are
  // scheduled in file order. Snapshots store positions in this sorted list, so the order must
  // depend on the script alone.
  std::stable_sort(script.actions.begin(), script.actions.end(),
                   [](const ScriptAction& x, const ScriptAction& y) { return x.at < y.at; });
  return script;
}

// The path doubles as the script's name, so parse errors begin with it.
std::optional<Script> load_script(const std::string& path, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!read_input_file(path, "script", kMaxScriptFile, bytes, error)) return std::nullopt;
  return parse_script(std::string(bytes.begin(), bytes.end()), path, error);
}

// Writes each value in one fixed form, which script_identity depends on: changing the wording or
// the number of decimals changes the identity of scripts held in existing snapshots.
std::string format_action(const ScriptAction& a) {
  char t[32], h[32];
  std::snprintf(t, sizeof t, "%.6f", to_seconds(a.at));
  // The 0.0 for an endless hold only keeps the sentinel out of the conversion; the fault case
  // leaves out its "for" part then.
  std::snprintf(h, sizeof h, "%.6f", a.hold == kNever ? 0.0 : to_seconds(a.hold));
  std::string at = std::string("at ") + t + " ";
  switch (a.kind) {
    case ScriptAction::Kind::Key: {
      char k[2] = {"0123456789ABCDEF"[a.code & 0xF], 0};
      return at + "key " + k + " for " + h;
    }
    case ScriptAction::Kind::Button:
      return at + "button " + (a.code ? "right" : "left") + " for " + h;
    case ScriptAction::Kind::Screenshot:
      return at + "screenshot " + a.file;
    case ScriptAction::Kind::PowerCycle:
      return at + "power-cycle";
    case ScriptAction::Kind::PowerOff:
      return at + "power-off";
    case ScriptAction::Kind::PowerOn:
      return at + "power-on";
    case ScriptAction::Kind::Reset:
      return at + "reset";
    case ScriptAction::Kind::Stop:
      return at + "stop";
    case ScriptAction::Kind::SaveState:
      return at + "save-state " + a.file;
    case ScriptAction::Kind::Uart:
      return at + (a.code ? "uart1 \"" : "uart \"") + escape_text(a.text) + "\"";
    case ScriptAction::Kind::Fault:
      return at + "fault " + (a.fault == ScriptAction::FaultKind::EepromAbsent ? "eeprom absent" : "iic stuck") +
             (a.hold == kNever ? std::string() : std::string(" for ") + h);
    case ScriptAction::Kind::Bounce:
      return at + "bounce " + (a.code ? "buttons " : "keys ") + (a.on ? "on" : "off");
    case ScriptAction::Kind::Adc: {
      char v[40];
      std::snprintf(v, sizeof v, "%.6f", static_cast<double>(a.microvolts) / 1e6);
      return at + "adc " + std::to_string(a.code) + " " + v;
    }
    case ScriptAction::Kind::Expect: {
      const ExpectSpec& e = a.expect;
      switch (e.what) {
        case ExpectSpec::What::Uart: {
          std::string s = at + (e.channel ? "expect uart1 \"" : "expect uart \"") + escape_text(e.text) + "\"";
          // A zero wait is left out, which reads back as the same zero default.
          if (e.within) {
            char d[32];
            std::snprintf(d, sizeof d, "%.6f", to_seconds(e.within));
            s += std::string(" within ") + d;
          }
          return s;
        }
        case ExpectSpec::What::Led:
          return at + "expect led " + (e.index ? "right " : "left ") + (e.on ? "on" : "off");
        case ExpectSpec::What::Segs: {
          char v[8];
          std::snprintf(v, sizeof v, "0x%02x", e.value);
          return at + "expect segs " + v;
        }
        case ExpectSpec::What::Screen: {
          std::string s = at + "expect screen " + e.file;
          if (e.region)
            s += " at " + std::to_string(e.x) + "," + std::to_string(e.y) + " size " + std::to_string(e.w) + "," +
                 std::to_string(e.h);
          return s;
        }
        case ExpectSpec::What::Eeprom: {
          std::string s = at + "expect eeprom " + std::to_string(e.address);
          for (uint8_t b : e.bytes) {
            char v[4];
            std::snprintf(v, sizeof v, " %02x", b);
            s += v;
          }
          return s;
        }
      }
      break;
    }
  }
  // Reached only for a kind outside the enumerations, as each listed case returns.
  return at + "stop";
}

void schedule_script(Board& board, const Script& script, std::function<void(const std::string&)> screenshot,
                     std::function<void()> stop) {
  // The checker and save_state stay unset, so expectations are skipped and save-state events do
  // nothing. The local hooks may go out of scope afterwards because each event copies the function
  // it needs.
  ScriptHooks hooks;
  hooks.screenshot = std::move(screenshot);
  hooks.stop = std::move(stop);
  schedule_script(board, script, hooks);
}

namespace {

// The event of one half of an action (phase 0: the action or the press,
// phase 1: the release or the fault's end); none for an expectation, which
// its checker schedules.
Scheduler::Callback action_event(Board& board, const ScriptAction& a, unsigned phase, const ScriptHooks& hooks) {
  // For keys, buttons and timed faults the same callback body serves both halves, with this flag
  // as the new state: true presses or sets, false releases or clears.
  bool start = phase == 0;
  switch (a.kind) {
    case ScriptAction::Kind::Key:
      // The board is captured by reference and must outlive its pending events. The other values
      // are copied, so neither the script nor its hooks have to last until the event fires.
      return [&board, code = a.code, start](Picos) { board.set_key(code, start); };
    case ScriptAction::Kind::Button: {
      Button b = a.code ? Button::Right : Button::Left;
      return [&board, b, start](Picos) { board.set_button(b, start); };
    }
    case ScriptAction::Kind::Screenshot:
      // An unset hook is tolerated: the event still takes its place on the clock and then does
      // nothing.
      return [shot = hooks.screenshot, f = a.file](Picos) {
        if (shot) shot(f);
      };
    case ScriptAction::Kind::PowerCycle:
      return [&board](Picos) { board.power_cycle(); };
    case ScriptAction::Kind::PowerOff:
      return [&board](Picos) { board.power_off(); };
    case ScriptAction::Kind::PowerOn:
      // Power coming to a board that has it changes nothing.
      return [&board](Picos) {
        if (!board.powered()) board.power_on();
      };
    case ScriptAction::Kind::Reset:
      return [&board](Picos) { board.reset(); };
    case ScriptAction::Kind::Stop:
      return [stop = hooks.stop](Picos) {
        if (stop) stop();
      };
    case ScriptAction::Kind::Uart:
      return [&board, ch = a.code, text = a.text](Picos) {
        // The whole text is handed over within one event, byte by byte in order.
        for (char c : text) board.uart(ch).send(static_cast<uint8_t>(c));
      };
    case ScriptAction::Kind::Fault: {
      Board::Fault f =
          a.fault == ScriptAction::FaultKind::EepromAbsent ? Board::Fault::EepromAbsent : Board::Fault::IicStuck;
      return [&board, f, start](Picos) { board.set_fault(f, start); };
    }
    case ScriptAction::Kind::Bounce:
      return [&board, buttons = a.code != 0, on = a.on](Picos) {
        board.set_fault(buttons ? Board::Fault::ButtonBounce : Board::Fault::KeyBounce, on);
      };
    case ScriptAction::Kind::Adc:
      return [&board, ch = a.code, uv = a.microvolts](Picos) { board.adc().set_input(ch, uv); };
    case ScriptAction::Kind::SaveState:
      return [save = hooks.save_state, f = a.file](Picos) {
        if (save) save(f);
      };
    case ScriptAction::Kind::Expect:
      break;
  }
  // Not scheduled in practice: phases gives 0 for an expectation, so the loops skip it and loading
  // rejects an entry that names one.
  return nullptr;
}

// How many events an action puts on the clock.
unsigned phases(const ScriptAction& a) {
  // Both scheduling and the check of loaded entries use this count, so it must agree with what
  // action_event does for phase 1. A fault held to the end has no second event, which also keeps
  // phase_time from adding kNever to a time.
  switch (a.kind) {
    case ScriptAction::Kind::Key:
    case ScriptAction::Kind::Button:
      return 2;
    case ScriptAction::Kind::Fault:
      return a.hold != kNever ? 2 : 1;
    case ScriptAction::Kind::Expect:
      return 0;
    default:
      return 1;
  }
}

// A key at 1.5 s for 4 s gives 1.5 s for phase 0 and 5.5 s for phase 1.
Picos phase_time(const ScriptAction& a, unsigned phase) {
  return phase == 0 ? a.at : a.at + a.hold;
}

constexpr uint32_t kScriptTag = 0x54504353;  // "SCPT"

}  // namespace

void schedule_script(Board& board, const Script& script, const ScriptHooks& hooks, ScriptEvents* track) {
  Scheduler& s = board.scheduler();
  // Events are added in list order, with a press before its own release.
  for (uint32_t i = 0; i < script.actions.size(); ++i) {
    const ScriptAction& a = script.actions[i];
    if (a.kind == ScriptAction::Kind::Expect) {
      if (hooks.checker) hooks.checker->schedule(script.name, a);
      continue;
    }
    for (unsigned phase = 0; phase < phases(a); ++phase) {
      Scheduler::EventId id = s.schedule_at(phase_time(a, phase), action_event(board, a, phase, hooks));
      // Expectations leave no entry here, since the checker schedules them; the index is therefore
      // the action's place in the script, not its place among the entries.
      if (track) track->entries.push_back({i, static_cast<uint8_t>(phase), id});
    }
  }
}

// Chains the hash over one formatted line per action, the newline marking where each ends.
// Comments, spacing and the script's name do not count: "at 1 key a" and "at 1.0 key A for 0.2"
// both become "at 1.000000 key A for 0.200000" and hash alike.
uint64_t script_identity(const Script& script) {
  uint64_t h = fnv1a64("", 0);
  for (const ScriptAction& a : script.actions) {
    std::string line = format_action(a) + "\n";
    h = fnv1a64(line.data(), line.size(), h);
  }
  return h;
}

// Writes the tag, whether there is a script, its identity, the number of pending events and then
// the events. The loader reads in exactly this order, so the two functions must change together.
void save_script_position(StateWriter& w, Board& board, const Script* script, const ScriptEvents& events) {
  const Scheduler& s = board.scheduler();
  w.tag(kScriptTag);
  w.boolean(script != nullptr);
  if (!script) return;
  w.u64(script_identity(*script));
  uint64_t pending = 0;
  // The count comes before the entries, so the list is walked twice with the same test. Nothing
  // may run on the clock between the two walks, or the count and the entries would disagree.
  for (const auto& e : events.entries) pending += s.scheduled(e.id) ? 1 : 0;
  w.u64(pending);
  for (const auto& e : events.entries) {
    if (!s.scheduled(e.id)) continue;
    w.u32(e.action);
    w.u8(e.phase);
    s.save_event(w, e.id);
  }
}

bool load_script_position(StateReader& r, Board& board, const Script* script, const ScriptHooks& hooks,
                          ScriptEvents& events) {
  Scheduler& s = board.scheduler();
  r.tag(kScriptTag);
  // Old entries are dropped first; their ids belong to the clock as it was before the load.
  events.entries.clear();
  bool had = r.boolean();
  uint64_t identity = had ? r.u64() : 0;
  // A snapshot saved without a script, or a run without one, counts as different, so the null
  // script is not hashed.
  bool same = had && script && identity == script_identity(*script);
  if (had) {
    uint64_t n = r.u64();
    // Each entry takes at least one byte, so a count above the bytes left must be corrupt.
    // Refusing it here keeps the loop below from running on a huge number.
    if (!r.expect(n <= r.remaining(), "a script position of impossible length")) return false;
    for (uint64_t k = 0; k < n && !r.failed(); ++k) {
      uint32_t action = r.u32();
      uint8_t phase = r.u8();
      if (!same) {  // the saved script's events are passed over
        // Consumes the body of an event without scheduling it: a flag and, when it is set, two
        // 64-bit values. This has to match what save_event writes, or whatever follows would be
        // read from the wrong offset.
        if (r.boolean()) {
          r.u64();
          r.u64();
        }
        continue;
      }
      // The index is tested before it is used, as && evaluates phases only for a valid action.
      if (!r.expect(action < script->actions.size() && phase < phases(script->actions[action]),
                    "a script position past the script's end"))
        return false;
      // A snapshot cannot hold a function, so the callback is built anew from this run's script
      // and hooks, and the scheduler supplies the saved timing.
      Scheduler::EventId id = s.load_event(r, action_event(board, script->actions[action], phase, hooks));
      events.entries.push_back({action, phase, id});
    }
  }
  // Without a script there is nothing more to schedule, and the result depends only on whether the
  // reading went well.
  if (r.failed() || !script) return !r.failed();
  Picos now = s.now();
  for (uint32_t i = 0; i < script->actions.size(); ++i) {
    const ScriptAction& a = script->actions[i];
    if (a.kind == ScriptAction::Kind::Expect) {
      // Expectations are not part of the saved entries, so they are scheduled again even for the
      // same script. Those whose time lies before the snapshot are dropped.
      if (hooks.checker && a.at >= now) hooks.checker->schedule(script->name, a);
      continue;
    }
    // The same script's pending events were restored above; scheduling them again would run them
    // twice.
    if (same) continue;
    // This run's own script, from now on.
    for (unsigned phase = 0; phase < phases(a); ++phase) {
      // Each half is judged alone. With the snapshot at 5 s, a key at 1.5 s held for 4 s loses its
      // press but keeps its release at 5.5 s. A phase due exactly now still runs.
      if (phase_time(a, phase) < now) continue;
      Scheduler::EventId id = s.schedule_at(phase_time(a, phase), action_event(board, a, phase, hooks));
      events.entries.push_back({i, static_cast<uint8_t>(phase), id});
    }
  }
  return true;
}

}  // namespace ev40
