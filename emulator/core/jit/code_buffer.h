// Memory for translated code, never writable and executable at once.
//
// The usual form: one shared memory object (memfd) mapped twice, a
// writable view the translator writes through and an executable view the
// blocks run from, the same bytes at a fixed distance (exec_delta()).
// Writing a block then costs no system call: the executable view sees the
// bytes as soon as they are written (x86 keeps instruction fetches
// coherent with stores to the same physical memory).
//
// Where the system refuses that (no memfd, or executable shared mappings
// forbidden), one private mapping is switched to read-write around each
// write (open() / close(), two mprotect calls) and the distance is 0.
//
// Code written must be position independent between the views: jumps and
// calls within the buffer relative, calls out of it through a register
// loaded with the absolute address; an address of code taken while writing
// (write_pos()) becomes the one to run by adding exec_delta().
#pragma once

#include <cstddef>
#include <cstdint>

namespace ev40::jit {

class CodeBuffer {
 public:
  enum class Mapping { Dual, Single };

  // `size` is rounded up to whole pages. Asks for the dual mapping and
  // falls back to the single one, unless `want` is Single.
  explicit CodeBuffer(size_t size, Mapping want = Mapping::Dual);
  ~CodeBuffer();
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;

  // False when no memory could be had at all (the translator is then unusable).
  bool ok() const { return write_ != nullptr; }
  Mapping mapping() const { return mapping_; }
  size_t size() const { return size_; }
  // Where bytes are written.
  uint8_t* write_base() const { return write_; }
  // Where the bytes at write_base() + i run: exec_base() + i.
  const uint8_t* exec_base() const { return exec_; }
  ptrdiff_t exec_delta() const { return exec_ - write_; }

  // Around writing [p, p + n) of the write view: with the single mapping the
  // pages holding it are writable (and not executable) in between; with the
  // dual one nothing happens. False when the system refused: after open(),
  // nothing may be written; after close(), nothing on those pages may run.
  bool open(const uint8_t* p, size_t n);
  bool close(const uint8_t* p, size_t n);

 private:
  Mapping mapping_ = Mapping::Single;
  size_t size_ = 0;
  uint8_t* write_ = nullptr;
  uint8_t* exec_ = nullptr;
};

// What translators made from now on ask of their code buffer: the mapping
// and the size (tests ask for the single mapping, or for a buffer small
// enough to fill up within a run).
struct CodeBufferSettings {
  CodeBuffer::Mapping mapping = CodeBuffer::Mapping::Dual;
  size_t size = 32u << 20;
};
CodeBufferSettings& code_buffer_settings();

}  // namespace ev40::jit
