/*
 * Collects session inputs as script actions and keeps a file of them current. The input methods
 * fill in a ScriptAction and pass it to add(), which appends it and has flush() write the whole
 * text() anew; uart() may instead extend the last action. A non-empty path is the switch for all
 * recording, so open() comes first.
 */
#include "frontends/recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ev40 {

bool Recorder::open(const std::string& path, std::string& err) {
  path_.clear();
  actions_.clear();
  error_.clear();
  if (path.empty()) return true;
  path_ = path;
  // Writing the bare header now shows whether the path is writable before any input is taken.
  flush();
  if (!error_.empty()) {
    err = error_;
    // Without a path active() is false, so later inputs are dropped.
    path_.clear();
    return false;
  }
  return true;
}

void Recorder::key(Picos at, unsigned code, Picos hold) {
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::Key;
  a.code = code & 0xF;
  a.hold = hold;
  add(a);
}

void Recorder::button(Picos at, Button b, Picos hold) {
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::Button;
  a.code = b == Button::Left ? 0 : 1;
  a.hold = hold;
  add(a);
}

void Recorder::power_cycle(Picos at) {
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::PowerCycle;
  add(a);
}

void Recorder::reset(Picos at) {
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::Reset;
  add(a);
}

void Recorder::screenshot(Picos at, const std::string& file) {
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::Screenshot;
  a.file = file;
  add(a);
}

// Only the latest action is looked at, so a key or reset in between starts a new entry even at the
// same time.
void Recorder::uart(Picos at, const std::string& bytes) {
  // Text typed within one slice joins what was typed just before it.
  if (!actions_.empty() && actions_.back().kind == ScriptAction::Kind::Uart && actions_.back().at == at) {
    actions_.back().text += bytes;
    flush();
    return;
  }
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::Uart;
  a.text = bytes;
  add(a);
}

void Recorder::stop(Picos at) {
  ScriptAction a;
  a.at = at;
  a.kind = ScriptAction::Kind::Stop;
  add(a);
}

void Recorder::add(ScriptAction a) {
  if (!active()) return;
  actions_.push_back(std::move(a));
  flush();
}

// Sorts pointers and leaves actions_ in order of arrival, which uart() relies on. A key pressed at
// 2 ms and held for 5 ms arrives after a reset at 4 ms, yet is printed before it.
std::string Recorder::text() const {
  std::vector<const ScriptAction*> sorted;
  for (const ScriptAction& a : actions_) sorted.push_back(&a);
  // Actions run in time order; among equal times, in the order they happened.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ScriptAction* a, const ScriptAction* b) { return a->at < b->at; });
  std::string out = "# Inputs of an interactive ev40sim session, in emulated time.\n";
  out += "# Replay: ev40sim --headless --script THIS_FILE [--eeprom FILE] IMAGE\n";
  for (const ScriptAction* a : sorted) out += format_action(*a) + "\n";
  return out;
}

void Recorder::flush() {
  if (!active()) return;
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc | std::ios::binary);
    f << text();
    // Pushes buffered text out first, so that the check below sees a failed write.
    f.flush();
    if (!f) {
      error_ = "cannot write the recording " + tmp + ": " + std::strerror(errno);
      std::remove(tmp.c_str());
      return;
    }
  }
  // The old script stays in place until this rename, so a failed write leaves the last complete
  // one.
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    error_ = "cannot write the recording " + path_ + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return;
  }
  // Each write holds every action, so a success makes up for an earlier failure.
  error_.clear();
}

}  // namespace ev40
