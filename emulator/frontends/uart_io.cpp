/*
 * Carries UART bytes between the emulated board and host streams. UartOutput writes through stdio
 * and flushes at a line feed or on request; its first error sticks and stops further writing.
 * UartInput sends a regular file whole from open(), or keeps a descriptor that pump() reads
 * without waiting, passing the bytes to the serial line or to the callback set for them.
 */
#include "frontends/uart_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/board.h"
#include "board/serial_line.h"
#include "core/output_file.h"

namespace ev40 {

UartOutput::~UartOutput() {
  close();
}

bool UartOutput::open(const std::string& path, std::string& error) {
  path_ = path;
  if (path == "-") {
    f_ = stdout;
    return true;
  }
  // Never blocks: a FIFO without a reader is refused at once.
  int err = 0;
  f_ = open_output_stream(path, err);
  if (!f_) {
    error = "cannot write UART output to " + path + ": " + output_reason(err);
    return false;
  }
  owned_ = true;
  return true;
}

// Keeps the first failure only. It reads errno, so it must run right after the call that failed,
// before anything else can change it.
void UartOutput::note_error() {
  if (error_.empty())
    error_ = "cannot write UART output to " + (path_ == "-" ? std::string("standard output") : path_) + ": " +
             std::strerror(errno);
}

void UartOutput::put(uint8_t byte) {
  if (!f_ || failed()) return;
  if (std::fputc(byte, f_) == EOF) return note_error();
  pending_ = true;
  if (byte == '\n') flush();
}

void UartOutput::flush() {
  if (!f_ || !pending_ || failed()) return;
  pending_ = false;
  if (std::fflush(f_) != 0) note_error();
}

bool UartOutput::close() {
  if (!f_) return !failed();
  // Makes flush() reach fflush() even with nothing pending, so a write error is also noticed on a
  // stream that is not owned and so not closed here.
  pending_ = true;
  flush();
  if (owned_ && std::fclose(f_) != 0) note_error();
  f_ = nullptr;
  owned_ = false;
  return !failed();
}

UartInput::UartInput(Board& board, unsigned channel) : board_(board), channel_(channel) {}

UartInput::~UartInput() {
  if (owned_fd_) ::close(fd_);
}

bool UartInput::open(const std::string& path, std::string& error) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
    return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read UART input " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "UART input " + path + " is a directory";
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) {
      error = "cannot read UART input " + path;
      return false;
    }
    board_.uart(channel_).line().send(ss.str());
    return true;
  }
  // A pipe, a terminal, a device: read as it comes.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot read UART input " + path + ": " + std::strerror(errno);
    return false;
  }
  owned_fd_ = true;
  return true;
}

void UartInput::pump() {
  if (fd_ < 0 || eof_) return;
  SerialLine& line = board_.uart(channel_).line();
  // Read while the host's side has room (the pipe's writer waits when we stop).
  while (line.waiting() < kStreamBacklog) {
    struct pollfd p = {fd_, POLLIN, 0};
    // A hang-up must reach read() too: the 0 it returns once the pipe is empty is what sets eof_.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    char buf[1024];
    // Room is tested before the read, so one block can pass the limit: 4095 waiting plus 1024 read
    // gives 5119.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {
      eof_ = true;
      break;
    }
    std::string bytes(buf, static_cast<size_t>(n));
    if (deliver_)
      deliver_(bytes);
    else
      line.send(bytes);
  }
}

}  // namespace ev40
