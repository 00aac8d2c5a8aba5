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

constexpr Picos kTap = 200 * kPsPerMs;
constexpr Picos kHold = 4000 * kPsPerMs;
constexpr int kSideWidth = 18;  // the column right of the LCD
constexpr int kHelpRows = 3;

// Terminal state to restore, reachable from signal handlers.
struct termios g_saved;
bool g_saved_valid = false;
int g_out_fd = 1;
volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_resized = 0;

const char kRestore[] = "\033[0m\033[?25h\033[?1049l";

void restore_terminal() {
  if (!g_saved_valid) return;
  tcsetattr(g_out_fd, TCSAFLUSH, &g_saved);
  ssize_t r = ::write(g_out_fd, kRestore, sizeof kRestore - 1);
  (void)r;
  g_saved_valid = false;
}

void on_quit_signal(int) { g_quit = 1; }
void on_winch(int) { g_resized = 1; }
void on_fatal_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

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
  int grey = std::clamp(((r + g + b) / 3 - 8 + 5) / 10, 0, 23);
  int gv = 8 + 10 * grey;
  return dist(gv, gv, gv) < dc ? 232 + grey : cube;
}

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

int braille_columns(int dot) { return (320 + 2 * dot - 1) / (2 * dot); }
int braille_rows(int dot) { return (240 + 4 * dot - 1) / (4 * dot); }

std::vector<std::string> render_braille(const std::array<uint8_t, 320 * 240>& frame, int dot, int colour) {
  static const unsigned bit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  int cols = braille_columns(dot), rows = braille_rows(dot);
  std::vector<std::string> out;
  std::string bg = colour ? sgr_colour(false, stn_colour(0), colour) : "";
  for (int cy = 0; cy < rows; ++cy) {
    std::string line = bg;
    int last_level = -1;
    for (int cx = 0; cx < cols; ++cx) {
      unsigned bits = 0;
      int darkest = 0;
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          int level = 0;
          for (int py = 0; py < dot; ++py)
            for (int px = 0; px < dot; ++px) {
              int x = (cx * 2 + dx) * dot + px, y = (cy * 4 + dy) * dot + py;
              if (x < 320 && y < 240) level = std::max<int>(level, frame[y * 320 + x] & 0xF);
            }
          if (level >= 3) {
            bits |= bit[dy][dx];
            darkest = std::max(darkest, level);
          }
        }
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

TerminalView::~TerminalView() { leave_raw(); }

bool TerminalView::enter_raw(std::string& err) {
  struct termios t;
  if (tcgetattr(in_, &t) != 0) {
    err = std::string("not a terminal: ") + std::strerror(errno);
    return false;
  }
  g_saved = t;
  g_saved_valid = true;
  g_out_fd = in_;
  cfmakeraw(&t);
  t.c_oflag |= OPOST | ONLCR;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(in_, TCSAFLUSH, &t);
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
  if (hold_next_) hold = true, hold_next_ = false;
  session_.tap_key(code, hold ? kHold : kTap);
}

void TerminalView::handle_button(unsigned b, bool hold) {
  if (hold_next_) hold = true, hold_next_ = false;
  session_.tap_button(b ? Button::Right : Button::Left, hold ? kHold : kTap);
}

void TerminalView::input(const std::string& bytes) {
  std::string s = pending_ + bytes;
  pending_.clear();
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
      if (s[j] != '[' && s[j] != 'O') continue;  // a lone Escape
      size_t k = j + 1;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';')) ++k;
      if (k >= s.size()) {
        pending_ = s.substr(i);
        return;
      }
      std::string params = s.substr(j + 1, k - j - 1);
      char final = s[k];
      bool shift = params == "1;2";
      if (final == 'D') handle_button(0, shift);
      if (final == 'C') handle_button(1, shift);
      if (final == '~') {
        int n = std::atoi(params.c_str());
        if (n == 15) session_.toggle_pause();
        if (n == 19) session_.reset();
        if (n == 20) session_.power_cycle();
        if (n == 24) session_.screenshot();
      }
      i = k;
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
    } else if (c == 'o' || c == 'O' || c == 0x0F) {
      session_.power_cycle();
    } else if (c == 'q' || c == 'Q' || c == 0x03 || c == 0x11) {
      session_.quit();
    }
  }
}

std::vector<std::string> TerminalView::compose() {
  Board& board = session_.board();
  std::vector<std::string> lines;
  std::string status = " ev40sim  " + session_.status(1);
  if (hold_next_) status += "  |  next key is held for 4 s";
  if (!session_.message().empty()) status += "  |  " + session_.message();
  lines.push_back("\033[7m" + status.substr(0, static_cast<size_t>(std::max(cols_ - 1, 1))) + "\033[0m");

  std::vector<std::string> lcd = render_braille(board.lcd().frame(), dot_, colour_);
  int w = braille_columns(dot_);
  std::string edge;
  for (int i = 0; i < w; ++i) edge += "\u2500";

  // The column right of the LCD.
  uint8_t seg = board.segments();
  std::string on = "\033[1;31m", off = "\033[90m", reset = "\033[0m";
  auto S = [&](int bit, const char* ch) { return ((seg >> bit) & 1 ? on : off) + ch + reset; };
  std::vector<std::string> side;
  side.push_back("7-SEGMENT");
  side.push_back(" " + S(0, "_") + " ");
  side.push_back(S(5, "|") + S(6, "_") + S(1, "|"));
  side.push_back(S(4, "|") + S(3, "_") + S(2, "|") + S(7, "."));
  side.push_back("");
  side.push_back("LEDS");
  auto led = [&](unsigned i) {
    return std::string(i == 0 ? "L " : "  R ") + (board.led(i) ? "\033[41m  " : "\033[48;5;52m  ") + reset;
  };
  side.push_back(led(0) + led(1));
  side.push_back("");
  side.push_back("HELD");
  static const char* hex = "0123456789ABCDEF";
  std::string held;
  for (unsigned k = 0; k < 16; ++k)
    if (session_.key_down(k)) held += std::string("key ") + hex[k] + " ";
  if (session_.button_down(Button::Left)) held += "left ";
  if (session_.button_down(Button::Right)) held += "right ";
  side.push_back(held.empty() ? "-" : held.substr(0, kSideWidth - 1));

  auto side_line = [&](size_t i) { return i < side.size() ? "  " + side[i] : std::string(); };
  lines.push_back("\u250c" + edge + "\u2510" + side_line(0));
  for (size_t r = 0; r < lcd.size(); ++r) lines.push_back("\u2502" + lcd[r] + "\u2502" + side_line(r + 1));
  lines.push_back("\u2514" + edge + "\u2518");

  lines.push_back(" keypad   0-9 a-f tap (0.2 s)    A-F, Shift+digit, or h then the key: hold 4 s");
  lines.push_back(" buttons  Left/Right or , .  tap (0.2 s)    Shift+Left/Right, < >, or h then arrow: hold 4 s");
  lines.push_back(" board    p pause   s LCD screenshot   r reset   o power off/on   q quit");
  return lines;
}

void TerminalView::draw(bool full) {
  std::vector<std::string> lines = compose();
  std::string out;
  if (full) {
    out += "\033[0m\033[2J";
    shown_.clear();
  }
  for (size_t i = 0; i < lines.size() && static_cast<int>(i) < rows_; ++i) {
    if (i < shown_.size() && shown_[i] == lines[i]) continue;
    char pos[24];
    std::snprintf(pos, sizeof pos, "\033[%zu;1H", i + 1);
    out += pos + lines[i] + "\033[0m\033[K";
  }
  shown_ = lines;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(out_, out.data() + done, out.size() - done);
    if (n <= 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
}

int TerminalView::run() {
  std::string err;
  if (!enter_raw(err)) {
    std::fprintf(stderr, "ev40sim: %s\n", err.c_str());
    return 1;
  }
  auto layout = [&] {
    struct winsize ws {};
    if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) cols_ = ws.ws_col, rows_ = ws.ws_row;
    dot_ = 4;
    for (int d = 1; d <= 3; ++d)
      if (braille_columns(d) + 2 + kSideWidth <= cols_ && braille_rows(d) + 3 + kHelpRows <= rows_) {
        dot_ = d;
        break;
      }
  };
  layout();
  draw(true);
  bool max = session_.options().pacing == Pacing::Max;
  using Clock = std::chrono::steady_clock;
  auto last_draw = Clock::now();
  while (!session_.over() && !g_quit) {
    auto start = Clock::now();
    struct pollfd p {in_, POLLIN, 0};
    int timeout = max ? 0 : 20;
    if (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n > 0) input(std::string(buf, static_cast<size_t>(n)));
    }
    if (g_resized) {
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
    (void)start;
  }
  session_.finish();
  leave_raw();
  return 0;
}

}  // namespace ev40
