// UART channels and the host: where a channel's output goes as it is sent,
// and where its input comes from.
//
// Output (--uart, --uart1): each byte is written as the transmitter sends
// it; the stream is flushed at every line feed and whenever the run loop
// calls flush() (after each slice), so a pipe or a file read by `tail -f`
// sees each line when the firmware sends it. "-" is standard output.
//
// Input (--uart-in, --uart1-in) goes through the board's serial line
// (board/serial_line.h), which waits for a receiver that is on and has room:
// - A regular file is read whole at the start; the same file gives the same
//   run every time.
// - "-" (standard input), a pipe or a terminal is read as it arrives,
//   between slices of the run (pump()).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/scheduler.h"

namespace ev40 {

class Board;

class UartOutput {
 public:
  UartOutput() = default;
  ~UartOutput();
  UartOutput(const UartOutput&) = delete;
  UartOutput& operator=(const UartOutput&) = delete;

  // "-" is standard output. False with a reason when it cannot be created.
  bool open(const std::string& path, std::string& error);
  void use(std::FILE* f) { f_ = f; }
  void put(uint8_t byte);
  void flush();
  // Flushes and closes; false (reason in error()) if anything failed.
  bool close();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void note_error();
  std::string path_ = "-";
  std::FILE* f_ = nullptr;
  bool owned_ = false;
  bool pending_ = false;
  std::string error_;
};

class UartInput {
 public:
  UartInput(Board& board, unsigned channel);
  ~UartInput();
  UartInput(const UartInput&) = delete;
  UartInput& operator=(const UartInput&) = delete;

  // "-" is standard input. False with a reason when it cannot be read.
  bool open(const std::string& path, std::string& error);
  // Reads what standard input or a pipe has (without waiting) and hands it
  // to the serial line; the run loop calls it between slices. Nothing to do
  // for a file.
  void pump();
  // Where the bytes read by pump() go (default: straight to the serial
  // line). The debugger's history takes them, to log them as inputs.
  void set_deliver(std::function<void(const std::string& bytes)> fn) { deliver_ = std::move(fn); }

 private:
  static constexpr size_t kStreamBacklog = 4096;

  Board& board_;
  unsigned channel_;
  int fd_ = -1;  // a stream
  bool owned_fd_ = false;
  bool eof_ = false;
  std::function<void(const std::string&)> deliver_;
};

}  // namespace ev40
