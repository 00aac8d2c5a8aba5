#include "frontends/script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "board/board.h"

namespace ev40 {

namespace {

bool parse_seconds(const std::string& word, Picos& out) {
  if (word.empty() || word.size() > 32) return false;
  char* end = nullptr;
  double v = std::strtod(word.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 1e7) return false;
  if (word.find_first_not_of("0123456789.") != std::string::npos) return false;
  out = seconds(v);
  return true;
}

}  // namespace

Picos Script::end() const {
  Picos t = 0;
  for (const auto& a : actions) t = std::max(t, a.at + a.hold);
  return t;
}

std::optional<Script> parse_script(const std::string& text, const std::string& name, std::string& error) {
  Script script;
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  auto fail = [&](const std::string& why) {
    error = name + ":" + std::to_string(lineno) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++lineno;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    ScriptAction a;
    a.line = lineno;
    if (w[0] != "at" || w.size() < 3) return fail("expected 'at SECONDS ACTION'");
    if (!parse_seconds(w[1], a.at)) return fail("bad time '" + w[1] + "'");
    const std::string& act = w[2];
    size_t next = 3;
    if (act == "key" || act == "button") {
      if (w.size() < 4) return fail("missing " + act + " name");
      if (act == "key") {
        const std::string& k = w[3];
        if (k.size() != 1 || !std::isxdigit(static_cast<unsigned char>(k[0])))
          return fail("bad key '" + k + "' (0-9 or A-F)");
        a.kind = ScriptAction::Kind::Key;
        a.code = static_cast<unsigned>(std::stoul(k, nullptr, 16));
      } else {
        if (w[3] != "left" && w[3] != "right") return fail("bad button '" + w[3] + "' (left or right)");
        a.kind = ScriptAction::Kind::Button;
        a.code = w[3] == "left" ? 0 : 1;
      }
      a.hold = seconds(0.2);
      next = 4;
      if (w.size() > next) {
        if (w[next] != "for" || w.size() < next + 2) return fail("expected 'for SECONDS'");
        if (!parse_seconds(w[next + 1], a.hold)) return fail("bad duration '" + w[next + 1] + "'");
        next += 2;
      }
    } else if (act == "screenshot") {
      if (w.size() < 4) return fail("missing screenshot file name");
      a.kind = ScriptAction::Kind::Screenshot;
      a.file = w[3];
      next = 4;
    } else if (act == "power-cycle") {
      a.kind = ScriptAction::Kind::PowerCycle;
    } else if (act == "reset") {
      a.kind = ScriptAction::Kind::Reset;
    } else if (act == "stop") {
      a.kind = ScriptAction::Kind::Stop;
    } else {
      return fail("unknown action '" + act + "'");
    }
    if (w.size() > next) return fail("unexpected '" + w[next] + "'");
    script.actions.push_back(a);
  }
  std::stable_sort(script.actions.begin(), script.actions.end(),
                   [](const ScriptAction& x, const ScriptAction& y) { return x.at < y.at; });
  return script;
}

std::optional<Script> load_script(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open script " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_script(ss.str(), path, error);
}

std::string format_action(const ScriptAction& a) {
  char t[32], h[32];
  std::snprintf(t, sizeof t, "%.6f", to_seconds(a.at));
  std::snprintf(h, sizeof h, "%.6f", to_seconds(a.hold));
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
    case ScriptAction::Kind::Reset:
      return at + "reset";
    case ScriptAction::Kind::Stop:
      return at + "stop";
  }
  return at + "stop";
}

void schedule_script(Board& board, const Script& script, std::function<void(const std::string&)> screenshot,
                     std::function<void()> stop) {
  Scheduler& s = board.scheduler();
  for (const ScriptAction& a : script.actions) {
    switch (a.kind) {
      case ScriptAction::Kind::Key:
        s.schedule_at(a.at, [&board, a](Picos) { board.set_key(a.code, true); });
        s.schedule_at(a.at + a.hold, [&board, a](Picos) { board.set_key(a.code, false); });
        break;
      case ScriptAction::Kind::Button: {
        Button b = a.code ? Button::Right : Button::Left;
        s.schedule_at(a.at, [&board, b](Picos) { board.set_button(b, true); });
        s.schedule_at(a.at + a.hold, [&board, b](Picos) { board.set_button(b, false); });
        break;
      }
      case ScriptAction::Kind::Screenshot:
        s.schedule_at(a.at, [screenshot, f = a.file](Picos) {
          if (screenshot) screenshot(f);
        });
        break;
      case ScriptAction::Kind::PowerCycle:
        s.schedule_at(a.at, [&board](Picos) { board.power_cycle(); });
        break;
      case ScriptAction::Kind::Reset:
        s.schedule_at(a.at, [&board](Picos) { board.reset(); });
        break;
      case ScriptAction::Kind::Stop:
        s.schedule_at(a.at, [stop](Picos) {
          if (stop) stop();
        });
        break;
    }
  }
}

}  // namespace ev40
