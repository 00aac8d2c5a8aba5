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
#include "devices/uart.h"

namespace ev40 {

namespace {

// How long a file feed waits before looking again at a receiver that is off.
constexpr Picos kReceiverPoll = kPsPerMs;

}  // namespace

UartOutput::~UartOutput() {
  close();
}

bool UartOutput::open(const std::string& path, std::string& error) {
  path_ = path;
  if (path == "-") {
    f_ = stdout;
    return true;
  }
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) {
    error = "cannot write UART output to " + path + ": " + std::strerror(errno);
    return false;
  }
  owned_ = true;
  return true;
}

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
  pending_ = true;
  flush();
  if (owned_ && std::fclose(f_) != 0) note_error();
  f_ = nullptr;
  owned_ = false;
  return !failed();
}

UartInput::UartInput(Board& board, unsigned channel) : board_(board), channel_(channel) {}

UartInput::~UartInput() {
  board_.scheduler().cancel(event_);
  if (owned_fd_) ::close(fd_);
}

bool UartInput::open(const std::string& path, std::string& error) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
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
      file_ = ss.str();
      event_ = board_.scheduler().schedule_at(board_.scheduler().now(), [this](Picos t) { feed_file(t); });
      return true;
    }
    // A pipe, a terminal, a device: read as it comes.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error = "cannot read UART input " + path + ": " + std::strerror(errno);
      return false;
    }
    owned_fd_ = true;
  }
  return true;
}

void UartInput::feed_from(std::string& bytes, size_t& pos, size_t backlog) {
  Uart& u = board_.uart_channel(channel_);
  while (pos < bytes.size() && u.line_backlog() < backlog) u.receive(static_cast<uint8_t>(bytes[pos++]));
}

void UartInput::feed_file(Picos when) {
  event_ = 0;
  Uart& u = board_.uart_channel(channel_);
  if (!board_.powered() || !u.receiver_enabled()) {
    event_ = board_.scheduler().schedule_at(when + kReceiverPoll, [this](Picos t) { feed_file(t); });
    return;
  }
  feed_from(file_, file_pos_, kFileBacklog);
  if (file_pos_ >= file_.size()) return;
  // Back before the line runs dry.
  Picos again = u.frame_time() * (kFileBacklog / 2);
  event_ = board_.scheduler().schedule_at(when + (again ? again : kReceiverPoll), [this](Picos t) { feed_file(t); });
}

void UartInput::pump() {
  if (fd_ < 0) return;
  // Read while there is room (the pipe's writer waits when we stop).
  while (!eof_ && pending_.size() - pending_pos_ < 64 * 1024) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {
      eof_ = true;
      break;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  Uart& u = board_.uart_channel(channel_);
  if (board_.powered() && u.receiver_enabled()) feed_from(pending_, pending_pos_, kStreamBacklog);
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
}

bool UartInput::drained() const {
  if (fd_ >= 0) return eof_ && pending_pos_ >= pending_.size();
  return file_pos_ >= file_.size();
}

}  // namespace ev40
