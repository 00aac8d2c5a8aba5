// Records the inputs of an interactive session as a script that a headless
// run replays: one action a line, stamped with emulated time, in the script
// format of `--script` (`at T key K for D`, `at T button left for D`,
// `at T power-cycle`, `at T reset`, `at T screenshot F`, `at T uart "TEXT"`,
// `at T stop`).
//
// Lines are formatted by the script module, so what is written is what the
// parser reads back. A press is recorded when it ends, because only then is its
// duration known; the file is kept in time order and rewritten whole after
// every action, so an interrupted session leaves a valid script of what it
// did up to then.
#pragma once

#include <string>
#include <vector>

#include "board/board.h"
#include "core/scheduler.h"
#include "frontends/script.h"

namespace ev40 {

class Recorder {
 public:
  // An empty path records nothing. Fails (returns false, with the reason in
  // `err`) when the file cannot be written.
  bool open(const std::string& path, std::string& err);
  bool active() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  void key(Picos at, unsigned code, Picos hold);
  void button(Picos at, Button b, Picos hold);
  void power_cycle(Picos at);
  void reset(Picos at);
  void screenshot(Picos at, const std::string& file);
  // Text typed to UART0.
  void uart(Picos at, const std::string& bytes);
  // The end of the session: the replay stops here too.
  void stop(Picos at);

  // The script as it stands.
  std::string text() const;
  // Last write error, empty when every write went through.
  const std::string& error() const { return error_; }

 private:
  void add(ScriptAction a);
  void flush();

  std::string path_;
  std::vector<ScriptAction> actions_;
  std::string error_;
};

}  // namespace ev40
