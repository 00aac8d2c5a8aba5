// How a run of ev40sim ends: the exit status, the same for every front end,
// and the one line on standard error that says why.
//
//   0  the run ended normally and every expectation held
//   1  an expectation failed (or a --fail-uart text appeared)
//   2  bad command line
//   3  an input was refused (image, EEPROM file, script, reference PNG)
//   4  the run stopped on an error (strict mode, an output that could not
//      be written, an internal error)
//   5  the wall-clock --timeout ran out
//
// Several things can go wrong in one run: each says its line when it
// happens, and the status is the highest of them (a timeout over an error
// over an expectation).
#pragma once

#include <cstdio>
#include <string>

namespace ev40 {

enum class Exit : int {
  Ok = 0,
  Expectation = 1,
  CommandLine = 2,
  InputRefused = 3,
  RunError = 4,
  Timeout = 5,
};

class Outcome {
 public:
  // Records a failure and prints "ev40sim: LINE" on standard error.
  void fail(Exit status, const std::string& line) {
    std::fprintf(stderr, "ev40sim: %s\n", line.c_str());
    note(status);
  }
  // Records a status whose line was already given.
  void note(Exit status) {
    if (static_cast<int>(status) > static_cast<int>(status_)) status_ = status;
  }
  Exit status() const { return status_; }
  int code() const { return static_cast<int>(status_); }
  bool ok() const { return status_ == Exit::Ok; }

 private:
  Exit status_ = Exit::Ok;
};

}  // namespace ev40
