// Debian's gdb-multiarch for the debugger tests: a free port, the emulator
// started in the background with its standard error in a file, gdb run in
// batch mode, against such a process or against a stub of the test's own
// board served on a thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "frontends/gdb_stub.h"

namespace ev40::test {

// tools/deps.sh installs gdb-multiarch for the tests; CI must not skip.
inline bool have_gdb() {
  bool found = std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0;
  if (!found && std::getenv("CI")) ADD_FAILURE() << "gdb-multiarch is not installed";
  return found;
}

// A port nobody listens on right now.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// gdb-multiarch -nx -batch ARGS, its output (bounded to `seconds` of wall
// time: a hung debugger fails the test instead of hanging it).
inline std::string run_gdb(const std::string& args, int seconds = 120) {
  std::string out;
  std::string cmd = "timeout " + std::to_string(seconds) + " gdb-multiarch -nx -batch " + args + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// gdb-multiarch attached to `stub` (listening) runs the command file
// `commands` on `elf` while the stub serves it on a thread of its own: how
// the stub's session ended, and gdb's output.
struct StubSession {
  GdbStub::End end = GdbStub::End::Error;
  std::string out;
};
inline StubSession run_gdb_on_stub(GdbStub& stub, const std::string& commands, const std::string& elf,
                                   int seconds = 120) {
  StubSession s;
  std::thread server([&] { s.end = stub.run(); });
  s.out =
      run_gdb("-ex 'target remote 127.0.0.1:" + std::to_string(stub.port()) + "' -x " + commands + " " + elf, seconds);
  server.join();
  return s;
}

// ev40sim started in the background (under `timeout`), standard error to a
// file.
class SimProcess {
 public:
  SimProcess(const std::vector<std::string>& args, const std::string& err_path, int timeout_s = 300)
      : err_path_(err_path) {
    std::vector<std::string> argv_s = {"timeout", std::to_string(timeout_s), EV40SIM_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, "timeout", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
  // Sends a signal to ev40sim (timeout passes it on).
  bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // Waits (bounded) until the stub says it listens.
  bool wait_listening(int seconds = 60) {
    auto start = std::chrono::steady_clock::now();
    while (stderr_text().find("listening") == std::string::npos) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) return false;
      ::usleep(10'000);
    }
    return true;
  }
  // The exit status (-1 if it did not exit normally).
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return status_;
  }
  std::string stderr_text() const { return slurp(err_path_); }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace ev40::test
