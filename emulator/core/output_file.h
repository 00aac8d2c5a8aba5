// Writing an output file (a screenshot, a trace, a report, a snapshot)
// without ever blocking and without a failure passing for success.
//
// - Opening never waits: a FIFO that no process reads is refused at once
//   ("no process is reading this FIFO") instead of blocking the run until a
//   reader comes; a FIFO with a reader, a terminal or /dev/null is written
//   as it stands.
// - Every write is checked; the first failure is kept with the system's
//   reason (errno at that moment), and later writes are dropped.
// - close() flushes and closes, checked: a full disk that shows only there
//   is still a failure.
// - In atomic mode a regular file (or a missing one) is written under a
//   temporary name in the same folder and renamed into place by a close()
//   that succeeded: a failed write leaves whatever was there before and no
//   partial file. Anything else (a device, a FIFO) is written directly and
//   never removed.
// "-" is standard output (flushed, never closed).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ev40 {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // an unclosed file is closed, a temporary one removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `what` names the output in reasons ("screenshot", "the trace", ...):
  // "cannot write WHAT PATH: REASON". False with that reason on failure.
  bool open(const std::string& path, const std::string& what, std::string& error, bool atomic = false);
  bool is_open() const { return f_ != nullptr; }
  // The stream, for writers that take one (libpng). Note a failure they
  // report with note_error().
  std::FILE* stream() { return f_; }

  bool write(const void* data, size_t n);
  bool print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Pushes what is buffered to the file (checked), e.g. for a reader that
  // follows it.
  bool flush();
  // Keeps errno (or `err`) as the first failure.
  void note_error(int err = 0);
  bool failed() const { return err_ != 0; }
  // The first failure as one line (empty when none).
  std::string error() const;

  // Flushes and closes; false with the reason (the first failure) if any
  // write, the flush or the close failed.
  bool close(std::string& error);

 private:
  void discard();
  std::string path_, what_, tmp_;
  std::FILE* f_ = nullptr;
  bool owned_ = false;
  int err_ = 0;
};

// Writes `n` bytes as the whole file at `path`, atomically (see above):
// false with "cannot write WHAT PATH: REASON" on failure.
bool write_whole_file(const std::string& path, const std::string& what, const void* data, size_t n, std::string& error);

// The reason a path cannot be written: "cannot write WHAT PATH: REASON".
std::string output_error(const std::string& what, const std::string& path, int err);
// The system's reason for `err` (ENXIO: the FIFO has no reader).
const char* output_reason(int err);

// Opens `path` for writing (created or emptied), as OutputFile does without
// the atomic mode, for writers that keep their own stream; nullptr with
// errno in `err` on failure.
std::FILE* open_output_stream(const std::string& path, int& err);

}  // namespace ev40
