// UART channels and the host: where a channel's output goes as it is sent,
// and where its input comes from.
//
// Output (--uart, --uart1): each byte is written as the transmitter sends
// it; the stream is flushed at every line feed and whenever the run loop
// calls flush() (after each slice), so a pipe or a file read by `tail -f`
// sees each line when the firmware sends it. "-" is standard output.
//
// Input (--uart-in, --uart1-in):
// - A regular file is read whole at the start and fed to the channel's
//   receive line on the board's clock, at the line rate the firmware has
//   programmed, from the moment its receiver is first enabled (bytes sent
//   to a receiver that is off would be lost, as on the board); the same
//   file gives the same timing on every run.
// - "-" (standard input), a pipe or a terminal is read as it arrives,
//   between slices of the run (pump()), and fed the same way.
// A receiver that falls behind overruns as the UART model says.
#pragma once

#include <cstdint>
#include <cstdio>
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
  // Reads what standard input or a pipe has (without waiting) and feeds the
  // line; the run loop calls it between slices. Nothing to do for a file.
  void pump();
  // Every byte has been put on the line.
  bool drained() const;

 private:
  static constexpr size_t kFileBacklog = 32, kStreamBacklog = 512;
  void feed_file(Picos when);
  void feed_from(std::string& bytes, size_t& pos, size_t backlog);

  Board& board_;
  unsigned channel_;
  std::string file_;  // a regular file's bytes
  size_t file_pos_ = 0;
  int fd_ = -1;       // a stream
  bool owned_fd_ = false;
  bool eof_ = false;
  std::string pending_;
  size_t pending_pos_ = 0;
  Scheduler::EventId event_ = 0;
};

}  // namespace ev40
