/*
 * Shows a running board session in a terminal and turns typed bytes into timed key and button
 * presses. run() sets raw mode, takes over the UART's output and then repeats a turn: poll for
 * input, advance the session, redraw at intervals. For a picture, compose() has choose_view() pick
 * the part of the LCD and render_braille() draw it, and draw() sends the lines that differ from
 * the last picture. The saved terminal settings and the signal flags are globals because signal
 * handlers have no object to work on, so one view at a time can hold raw mode.
 */
#include "frontends/terminal_view.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/lcd.h"
#include "frontends/interactive.h"
#include "frontends/window.h"

namespace ev40 {

namespace {

constexpr int kLcdW = static_cast<int>(LcdController::kWidth), kLcdH = static_cast<int>(LcdController::kHeight);

constexpr Picos kTap = 200 * kPsPerMs;
constexpr Picos kHold = 4000 * kPsPerMs;
constexpr int kSideWidth = 18;  // the column right of the LCD

// Columns a line takes on the terminal: colour sequences take none, a UTF-8
// character one.
int visible_width(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Stops on the 'm' that ends a colour sequence, and the loop's own step then passes it.
    // Sequences ending in another letter are not expected here.
    if (s[i] == '\033') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts characters:
    // a three-byte braille cell adds 1.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}
constexpr int kHelpRows = 3;

// Terminal state to restore, reachable from signal handlers.
struct termios g_saved;
// True while g_saved holds settings still to be put back. restore_terminal() clears it, so the
// normal exit, the atexit handler and a fatal signal can each call it and the work is done once.
bool g_saved_valid = false;
int g_out_fd = 1;
// Handlers just set these two flags; the session is stopped or the screen laid out again from the
// loop in run().
volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_resized = 0;

// Undoes what enter_raw() sends: resets colours, shows the cursor and leaves the alternate screen.
const char kRestore[] = "\033[0m\033[?25h\033[?1049l";

void restore_terminal() {
  if (!g_saved_valid) return;
  tcsetattr(g_out_fd, TCSAFLUSH, &g_saved);
  ssize_t r = ::write(g_out_fd, kRestore, sizeof kRestore - 1);
  (void)r;
  g_saved_valid = false;
}

void on_quit_signal(int) {
  g_quit = 1;
}
void on_winch(int) {
  g_resized = 1;
}
// Restores the terminal, then raises the same signal with its default action, so the process still
// ends with the status that signal gives.
void on_fatal_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Covers code points up to 0xFFFF in at most three bytes. A braille cell takes all three: 0x2801
// becomes E2 A0 81.
void append_utf8(std::string& s, unsigned cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Nearest colour of the xterm 256-colour palette (cube or grey ramp).
int xterm256(uint32_t rgb) {
  int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  static const int steps[6] = {0, 95, 135, 175, 215, 255};
  // The strict comparison leaves a tie at the lower step: 115 is 20 away from both 95 and 135 and
  // gives 95.
  auto nearest_step = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(steps[i] - v) < std::abs(steps[best] - v)) best = i;
    return best;
  };
  int ri = nearest_step(r), gi = nearest_step(g), bi = nearest_step(b);
  auto dist = [&](int R, int G, int B) { return (R - r) * (R - r) + (G - g) * (G - g) + (B - b) * (B - b); };
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int dc = dist(steps[ri], steps[gi], steps[bi]);
  // Rounds the mean to the nearest level of the grey ramp, which runs from 8 to 238 in tens. A
  // mean of 128 gives (128 - 8 + 5) / 10 = 12, so level 128 and palette index 244. The cube colour
  // is kept when both are equally near.
  int grey = std::clamp(((r + g + b) / 3 - 8 + 5) / 10, 0, 23);
  int gv = 8 + 10 * grey;
  return dist(gv, gv, gv) < dc ? 232 + grey : cube;
}

// Mode 24 writes the colour's three parts directly, while other values go through the palette.
// Mode 0 means no colour and has to be handled by the caller, as render_braille() does.
std::string sgr_colour(bool fg, uint32_t rgb, int mode) {
  char buf[32];
  if (mode == 24)
    std::snprintf(buf, sizeof buf, "\033[%d;2;%u;%u;%um", fg ? 38 : 48, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF,
                  rgb & 0xFF);
  else
    std::snprintf(buf, sizeof buf, "\033[%d;5;%dm", fg ? 38 : 48, xterm256(rgb));
  return buf;
}

}  // namespace

std::vector<std::string> render_braille(const LcdController::Frame& frame, const LcdView& v, int colour) {
  // Indexed by row, then column, of the dot in its cell. Unicode numbers the upper three rows
  // first, column by column, and the bottom pair last, so the fourth row holds the two highest
  // bits.
  static const unsigned bit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  const int dot = std::max(1, v.dot);
  const int cols = v.columns(), rows = v.rows();
  // Cell counts are rounded up, so the last cells can reach past the view. Pixels beyond these
  // ends count as level 0 and the frame is not read there.
  const int xe = std::min(kLcdW, v.x + v.w), ye = std::min(kLcdH, v.y + v.h);
  std::vector<std::string> out;
  std::string bg = colour ? sgr_colour(false, stn_colour(0), colour) : "";
  for (int cy = 0; cy < rows; ++cy) {
    std::string line = bg;
    // Starts at a value no level has, so the first dot of each line sets its colour. It cannot
    // carry over between lines, since each coloured line ends with a reset.
    int last_level = -1;
    for (int cx = 0; cx < cols; ++cx) {
      unsigned bits = 0;
      int darkest = 0;
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          int level = 0;
          for (int py = 0; py < dot; ++py)
            for (int px = 0; px < dot; ++px) {
              int x = v.x + (cx * 2 + dx) * dot + px, y = v.y + (cy * 4 + dy) * dot + py;
              if (x < xe && y < ye) level = std::max<int>(level, frame[y * kLcdW + x] & 0xF);
            }
          if (level >= 3) {
            bits |= bit[dy][dx];
            // A character has a single foreground colour, so the darkest dot decides it for the
            // whole cell.
            darkest = std::max(darkest, level);
          }
        }
      // A space shows the background alone and leaves the foreground as it was, so last_level
      // stays valid.
      if (!bits) {
        line += ' ';
        continue;
      }
      if (colour && darkest != last_level) {
        line += sgr_colour(true, stn_colour(static_cast<unsigned>(darkest)), colour);
        last_level = darkest;
      }
      append_utf8(line, 0x2800 + bits);
    }
    if (colour) line += "\033[0m";
    out.push_back(std::move(line));
  }
  return out;
}

TerminalView::TerminalView(Session& session, int in_fd, int out_fd) : session_(session), in_(in_fd), out_(out_fd) {
  const char* ct = std::getenv("COLORTERM");
  if (ct && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0)) colour_ = 24;
}

TerminalView::~TerminalView() {
  leave_raw();
}

bool TerminalView::enter_raw(std::string& err) {
  struct termios t;
  // On failure nothing has been changed yet and raw_ is still false, so leave_raw() has nothing to
  // undo.
  if (tcgetattr(in_, &t) != 0) {
    err = std::string("not a terminal: ") + std::strerror(errno);
    return false;
  }
  g_saved = t;
  g_saved_valid = true;
  g_out_fd = in_;
  cfmakeraw(&t);
  // cfmakeraw turns output processing off. With it back on, a plain line feed still returns to the
  // first column.
  t.c_oflag |= OPOST | ONLCR;
  // With both at 0 a read returns at once with whatever is there; the waiting is left to poll() in
  // run().
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(in_, TCSAFLUSH, &t);
  // Covers a call to exit() while the view is up, which would not run the destructor of a view on
  // the stack.
  std::atexit(restore_terminal);
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_winch;
  sigaction(SIGWINCH, &sa, nullptr);
  sa.sa_handler = on_fatal_signal;
  // The handler is dropped on entry, so a second fault of the same kind while restoring ends the
  // process instead of starting over.
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(s, &sa, nullptr);
  const char enter[] = "\033[?1049h\033[?25l\033[2J";
  ssize_t r = ::write(out_, enter, sizeof enter - 1);
  (void)r;
  raw_ = true;
  return true;
}

void TerminalView::leave_raw() {
  if (!raw_) return;
  restore_terminal();
  raw_ = false;
}

void TerminalView::handle_key(unsigned code, bool hold) {
  // The `h` prefix lasts for one key or button, whichever comes first, and is used up even if that
  // input was a hold already.
  if (hold_next_) hold = true, hold_next_ = false;
  session_.tap_key(code, hold ? kHold : kTap);
}

void TerminalView::handle_button(unsigned b, bool hold) {
  if (hold_next_) hold = true, hold_next_ = false;
  session_.tap_button(b ? Button::Right : Button::Left, hold ? kHold : kTap);
}

// Acts on each byte as it is decoded. A sequence cut off by the end of a read is kept in pending_
// and put in front of the next call's bytes, so an Escape that arrives last also waits for what
// follows.
void TerminalView::input(const std::string& bytes) {
  std::string s = pending_ + bytes;
  pending_.clear();
  // Indexed by digit on a US keyboard: '!' is at position 1 and holds key 1. The zero byte is
  // excluded where this is searched because strchr would find the terminator and give key 10.
  static const char* shifted_digits = ")!@#$%^&*(";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == 0x1B) {
      // CSI / SS3 sequences: arrows, shifted arrows, function keys.
      size_t j = i + 1;
      if (j >= s.size()) {
        pending_ = s.substr(i);
        return;
      }
      // Drops just the Escape; the byte after it is then handled as an ordinary key.
      if (s[j] != '[' && s[j] != 'O') continue;  // a lone Escape
      size_t k = j + 1;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';')) ++k;
      if (k >= s.size()) {
        pending_ = s.substr(i);
        return;
      }
      std::string params = s.substr(j + 1, k - j - 1);
      char final = s[k];
      // Terminals in the xterm style send ESC [ 1 ; 2 D for Shift+Left and ESC [ D for the plain
      // arrow.
      bool shift = params == "1;2";
      if (final == 'Q' && params.empty()) session_.toggle_typing();  // F2 (SS3 Q)
      if (final == 'D') handle_button(0, shift);
      if (final == 'C') handle_button(1, shift);
      if (final == '~') {
        int n = std::atoi(params.c_str());
        if (n == 12) session_.toggle_typing();  // F2
        if (n == 15) session_.toggle_pause();
        if (n == 17) session_.save_state();                    // F6
        // The comma keeps both calls under the one condition. The area seen so far belongs to the
        // old picture, so it is collected anew after a restore, reset or power cycle.
        if (n == 18) session_.restore_state(), forget_seen();  // F7
        if (n == 19) session_.reset(), forget_seen();
        if (n == 20) session_.power_cycle(), forget_seen();
        if (n == 24) session_.screenshot();
      }
      i = k;
      continue;
    }
    // Tested before typing mode, as otherwise the byte would go to the UART and this key could not
    // switch back. Escape sequences come earlier still, so arrows and function keys work while
    // typing.
    if (c == 0x14) {  // Ctrl+T
      session_.toggle_typing();
      continue;
    }
    if (session_.typing()) {
      // Text for UART0; Ctrl+C and Ctrl+Q still quit. Enter gives a line
      // feed, Backspace a backspace, as a serial terminal set up for this
      // board sends them.
      if (c == 0x03 || c == 0x11) {
        session_.quit();
      } else if (c == '\r') {
        session_.type_text("\n");
      } else if (c == 0x7F) {
        session_.type_text("\b");
      } else {
        session_.type_text(std::string(1, c));
      }
      continue;
    }
    if (c >= '0' && c <= '9') {
      handle_key(static_cast<unsigned>(c - '0'), false);
    } else if (c >= 'a' && c <= 'f') {
      handle_key(static_cast<unsigned>(10 + c - 'a'), false);
    } else if (c >= 'A' && c <= 'F') {
      handle_key(static_cast<unsigned>(10 + c - 'A'), true);
    } else if (const char* p = c ? std::strchr(shifted_digits, c) : nullptr) {
      handle_key(static_cast<unsigned>(p - shifted_digits), true);
    } else if (c == ',') {
      handle_button(0, false);
    } else if (c == '.') {
      handle_button(1, false);
    } else if (c == '<') {
      handle_button(0, true);
    } else if (c == '>') {
      handle_button(1, true);
    } else if (c == 'h' || c == 'H') {
      hold_next_ = !hold_next_;
    } else if (c == 'p' || c == 'P' || c == ' ' || c == 0x10) {
      session_.toggle_pause();
    } else if (c == 's' || c == 'S' || c == 0x13) {
      session_.screenshot();
    } else if (c == 'r' || c == 'R' || c == 0x12) {
      session_.reset();
      forget_seen();
    } else if (c == 'o' || c == 'O' || c == 0x0F) {
      session_.power_cycle();
      forget_seen();
    } else if (c == 'w' || c == 'W') {
      session_.save_state();
    } else if (c == 'l' || c == 'L') {
      session_.restore_state();
      forget_seen();
    } else if (c == 'z' || c == 'Z') {
      whole_ = !whole_;
    } else if (c == 'q' || c == 'Q' || c == 0x03 || c == 0x11) {
      session_.quit();
    }
  }
}

void TerminalView::choose_view() {
  const auto& f = session_.board().lcd().frame();
  for (int y = 0; y < kLcdH; ++y)
    for (int x = 0; x < kLcdW; ++x)
      if (f[y * kLcdW + x]) {
        // The box only grows here, call after call, and forget_seen() empties it. From its empty
        // state, with minima at the LCD's size and maxima at -1, the first drawn pixel sets all
        // four edges.
        seen_x0_ = std::min(seen_x0_, x), seen_x1_ = std::max(seen_x1_, x);
        seen_y0_ = std::min(seen_y0_, y), seen_y1_ = std::max(seen_y1_, y);
      }
  // Also sets side_ for the layout that fits, trying the side column first. A 320 x 240 view at
  // one pixel a dot needs 180 x 64 characters with the column, or 160 x 65 with the information
  // line below. When neither fits, side_ keeps its value.
  auto fits = [&](const LcdView& v) {
    if (v.columns() + 2 + kSideWidth <= cols_ && v.rows() + 1 + kHelpRows <= rows_) {
      side_ = true;
      return true;
    }
    if (v.columns() <= cols_ && v.rows() + 2 + kHelpRows <= rows_) {
      side_ = false;
      return true;
    }
    return false;
  };
  // Smallest dots first; at each size the whole LCD, else the part drawn on.
  LcdView v;
  for (int d = 1; d <= 4; ++d) {
    v = LcdView{};
    v.dot = d;
    if (fits(v)) break;
    if (!whole_ && seen_x1_ >= 0) {
      LcdView crop;
      crop.dot = d;
      // Two pixels of margin, kept inside the LCD: columns 10 to 50 drawn give x = 8 and w = 52 -
      // 8 + 1 = 45.
      crop.x = std::max(0, seen_x0_ - 2);
      crop.y = std::max(0, seen_y0_ - 2);
      crop.w = std::min(kLcdW - 1, seen_x1_ + 2) - crop.x + 1;
      crop.h = std::min(kLcdH - 1, seen_y1_ + 2) - crop.y + 1;
      if (!fits(crop)) {  // without the margin
        crop.x = seen_x0_, crop.y = seen_y0_;
        crop.w = seen_x1_ - seen_x0_ + 1, crop.h = seen_y1_ - seen_y0_ + 1;
      }
      if (fits(crop)) {
        v = crop;
        break;
      }
    }
  }
  view_ = v;  // the coarsest whole view when nothing fits: cut at the edges
}

std::vector<std::string> TerminalView::compose() {
  Board& board = session_.board();
  // Has to come first, since the status line, the LCD rows and the choice of layout below all
  // depend on view_ and side_.
  choose_view();
  std::vector<std::string> lines;
  // The status line fits the terminal: what the user did last (the hold
  // prefix, the message) comes before the view's coordinates, and a message
  // too long for the width is shortened at its end.
  std::string status = " ev40sim  " + session_.status(1);
  std::string view_info;
  if (view_.w != kLcdW || view_.h != kLcdH) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  LCD x %d-%d y %d-%d", view_.x, view_.x + view_.w - 1, view_.y,
                  view_.y + view_.h - 1);
    view_info += buf;
  }
  if (view_.dot > 1) view_info += "  LCD 1:" + std::to_string(view_.dot);
  std::string notes;
  if (hold_next_) notes += "  |  next key is held for 4 s";
  if (!session_.message().empty()) notes += "  |  " + session_.message();
  const size_t width = static_cast<size_t>(std::max(cols_, 1));
  if (status.size() + view_info.size() + notes.size() <= width) {
    status += view_info + notes;
  } else {
    status += notes;
    if (status.size() > width) {
      // Cut before colours are added, so no escape sequence is split. At a width of 80 the first
      // 77 bytes stay and three dots follow; with 3 columns or fewer there is no room for dots.
      status.resize(width);
      if (width > 3) status.replace(width - 3, 3, "...");
    }
  }
  lines.push_back("\033[7m" + status + "\033[0m");

  std::vector<std::string> lcd = render_braille(board.lcd().frame(), view_, colour_);

  uint8_t seg = board.segments();
  const std::string on = "\033[1;31m", off = "\033[90m", reset = "\033[0m";
  // Bit 0 is the top bar, 1 and 2 the right side from the top, 3 the bottom, 4 and 5 the left side
  // from below, 6 the middle and 7 the point.
  auto S = [&](int bit, const char* ch) { return ((seg >> bit) & 1 ? on : off) + ch + reset; };
  auto led = [&](unsigned i) {
    return std::string(i == 0 ? "L " : "  R ") + (board.led(i) ? "\033[41m  " : "\033[48;5;52m  ") + reset;
  };
  static const char* hex = "0123456789ABCDEF";
  std::string held;
  for (unsigned k = 0; k < 16; ++k)
    if (session_.key_down(k)) held += std::string("key ") + hex[k] + " ";
  if (session_.button_down(Button::Left)) held += "left ";
  if (session_.button_down(Button::Right)) held += "right ";
  if (held.empty()) held = "-";
  // Once a line ends, uart_line_ is empty, so the last finished line stays visible until new text
  // arrives.
  std::string uart = uart_line_.empty() ? uart_last_ : uart_line_;

  if (side_) {
    // The column right of the LCD takes the rest of the width; the UART's
    // line wraps over the rows below its label.
    const size_t side_w = static_cast<size_t>(std::max(cols_ - view_.columns() - 2, kSideWidth) - 1);
    std::vector<std::string> side = {"7-SEGMENT",
                                     " " + S(0, "_") + " ",
                                     S(5, "|") + S(6, "_") + S(1, "|"),
                                     S(4, "|") + S(3, "_") + S(2, "|") + S(7, "."),
                                     "",
                                     "LEDS",
                                     led(0) + led(1),
                                     "",
                                     "HELD",
                                     held.substr(0, side_w),
                                     "",
                                     uart_taken_ ? "UART" : ""};
    if (uart_taken_) {
      // With 60 LCD rows, the 12 entries above leave 48 for the text. It is at least 1, but
      // entries past the last LCD row are not shown.
      const size_t room = lcd.size() > side.size() ? lcd.size() - side.size() : 1;
      std::vector<std::string> wrapped;
      // The second condition gives one blank row when there is no text yet.
      for (size_t i = 0; i < uart.size() || wrapped.empty(); i += side_w) wrapped.push_back(uart.substr(i, side_w));
      // The end of a line too long for the rows left, as it is the latest.
      size_t first = wrapped.size() > room ? wrapped.size() - room : 0;
      for (size_t i = first; i < wrapped.size(); ++i) side.push_back(wrapped[i]);
    }
    for (size_t r = 0; r < lcd.size(); ++r) lines.push_back(lcd[r] + (r < side.size() ? "  " + side[r] : ""));
  } else {
    for (auto& l : lcd) lines.push_back(std::move(l));
    char segs[8];
    std::snprintf(segs, sizeof segs, "0x%02X", seg);
    // One line under the LCD: the UART's text gets the columns left over
    // (its latest characters).
    std::string info = " 7-seg " + std::string(segs) + " " + S(0, "a") + S(1, "b") + S(2, "c") + S(3, "d") + S(4, "e") +
                       S(5, "f") + S(6, "g") + S(7, ".") + "   LEDs " + led(0) + led(1) + "   held: " + held;
    const int shown = visible_width(info);
    if (uart_taken_) {
      // One column stays free and 9 are taken by the label: 100 columns with 60 in use leave 30
      // characters.
      int room = cols_ - 1 - shown - 9;
      if (room > 0) {
        size_t n = std::min(uart.size(), static_cast<size_t>(room));
        info += "   uart: " + uart.substr(uart.size() - n);
      }
    }
    lines.push_back(info);
  }
  std::vector<std::string> help;
  if (session_.typing()) {
    help = {" typing to UART0: what you type goes to the firmware (Enter sends a line feed)",
            " Ctrl+T or F2 back to the keypad    arrows: buttons    F5 pause  F8 reset  F9 power  F12 shot",
            " Ctrl+C quit"};
  } else if (cols_ >= 96) {
    help = {" keypad   0-9 a-f tap (0.2 s)    A-F, Shift+digit, or h then the key: hold 4 s",
            " buttons  Left/Right or , .  tap (0.2 s)    Shift+Left/Right, < >, or h then arrow: hold 4 s",
            " board    p pause  s shot  r reset  o power  w/l save/restore state  z fit  q quit  ^T type"};
  } else {
    help = {" keys 0-9 a-f tap; A-F, Shift+digit, h+key hold 4 s",
            " buttons Left/Right , . tap; Shift+arrow < > h+arrow hold",
            " p pause s shot r reset o power w/l save/restore z view q quit ^T type"};
  }
  for (auto& h : help) lines.push_back(h.substr(0, static_cast<size_t>(std::max(cols_ - 1, 0))));
  return lines;
}

void TerminalView::draw(bool full) {
  std::vector<std::string> lines = compose();
  std::string out;
  if (lines.size() != shown_.size()) full = true;  // the layout changed: nothing old may stay
  if (full) {
    out += "\033[0m\033[2J";
    // With nothing recorded as shown, the loop below finds every line changed and sends it again.
    shown_.clear();
  }
  for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows_; ++i) {
    if (i < shown_.size() && shown_[i] == lines[i]) continue;
    char pos[32];
    std::snprintf(pos, sizeof pos, "\033[%zu;1H", i + 1);
    // The reset comes before the erase, so the rest of the row is cleared in the default
    // background and no tail of a longer old line remains.
    out += pos + lines[i] + "\033[0m\033[K";
  }
  shown_ = lines;
  size_t done = 0;
  // A write may take part of the data, so it goes on from where the last one stopped. Errors other
  // than an interruption or a full buffer give up on the rest of this picture.
  while (done < out.size()) {
    ssize_t n = ::write(out_, out.data() + done, out.size() - done);
    if (n <= 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
}

void TerminalView::take_uart() {
  if (!session_.options().uart_on_stdout) return;
  uart_taken_ = true;
  UartPort& uart = session_.board().uart(0);
  // The observer that prints to standard output has to go while the view is up, or the board's
  // bytes would land in the middle of the picture.
  uart.remove_tx_observer(session_.options().uart_stdout_observer);
  uart_observer_ = uart.add_tx_observer([this](uint8_t b) {
    uart_all_ += static_cast<char>(b);
    // In a CR LF pair the second byte finds the line empty, so uart_last_ keeps the text instead
    // of being blanked.
    if (b == '\n' || b == '\r') {
      if (!uart_line_.empty()) uart_last_ = uart_line_;
      uart_line_.clear();
    } else if (b >= 0x20 && b < 0x7F) {
      uart_line_ += static_cast<char>(b);
    }
  });
}

int TerminalView::run() {
  std::string err;
  if (!enter_raw(err)) {
    std::fprintf(stderr, "ev40sim: %s\n", err.c_str());
    return 1;
  }
  auto layout = [&] {
    struct winsize ws {};
    // If the size cannot be read, the last known one stays, which is 100 x 40 at the start.
    if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) cols_ = ws.ws_col, rows_ = ws.ws_row;
  };
  take_uart();
  layout();
  draw(true);
  bool max = session_.options().pacing == Pacing::Max;
  using Clock = std::chrono::steady_clock;
  auto last_draw = Clock::now();
  // One turn: keys, emulation, drawing.
  auto turn = [&] {
    // Needed besides the loop's own test because serve_debugger() is handed this turn too, and
    // there the session has to be told to end.
    if (g_quit) {
      session_.quit();
      return;
    }
    Session::Debugger dbg = session_.debugger();
    bool held = dbg == Session::Debugger::Halted || dbg == Session::Debugger::Waiting;
    struct pollfd p {
      in_, POLLIN, 0
    };
    // Waits up to 20 ms for a key, except at full speed with the board running, where waiting
    // would slow the emulation.
    int timeout = max && !held && !session_.paused() ? 0 : 20;
    if (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n > 0) input(std::string(buf, static_cast<size_t>(n)));
    }
    if (g_resized) {
      // Cleared before the size is read, so a resize that arrives meanwhile is picked up on the
      // next turn.
      g_resized = 0;
      layout();
      draw(true);
    }
    session_.advance(std::chrono::milliseconds(max ? 30 : 12));
    // About 15 pictures a second is plenty for a terminal.
    if (Clock::now() - last_draw >= std::chrono::milliseconds(66)) {
      draw(false);
      last_draw = Clock::now();
    }
  };
  while (!session_.over() && !g_quit) {
    // A debugger that connects is served from here, the view going on
    // while it holds the board or runs it.
    session_.serve_debugger(turn);
    // The session may have ended while the debugger was served, and then no further turn should
    // run.
    if (session_.over() || g_quit) break;
    turn();
  }
  session_.finish();
  // Comes before the UART text is written, which would otherwise go to the alternate screen and
  // disappear with it.
  leave_raw();
  if (uart_taken_) {
    // What the board sent while the view was up, then straight through again.
    std::fwrite(uart_all_.data(), 1, uart_all_.size(), stdout);
    std::fflush(stdout);
    UartPort& uart = session_.board().uart(0);
    // This observer refers to the view, so it must not outlive it; the one that replaces it
    // captures nothing.
    uart.remove_tx_observer(uart_observer_);
    uart.add_tx_observer([](uint8_t b) { std::fputc(b, stdout); });
  }
  return 0;
}

}  // namespace ev40
