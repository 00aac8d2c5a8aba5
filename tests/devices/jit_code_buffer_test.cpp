// The translator's code buffer on its own: bytes written through the
// writable view run from the executable one, rewritten bytes run as
// rewritten, and no mapping of the buffer is ever writable and executable
// at once (as the kernel reports the mappings in /proc/self/maps).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if EV40_WITH_JIT
#include "core/jit/code_buffer.h"
#endif

namespace ev40 {
namespace {

#if EV40_WITH_JIT

using jit::CodeBuffer;

// The permissions ("rw-s", "r-xp", ...) of every mapping overlapping
// [lo, lo + n), from the kernel's list.
std::vector<std::string> permissions(const uint8_t* lo, size_t n) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto a = reinterpret_cast<uintptr_t>(lo), b = a + n;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const size_t dash = range.find('-');
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (start < b && end > a) out.push_back(perms);
  }
  return out;
}
bool writable(const std::string& perms) {
  return perms.size() > 1 && perms[1] == 'w';
}
bool executable(const std::string& perms) {
  return perms.size() > 2 && perms[2] == 'x';
}

// x86-64: mov eax, imm32; ret.
void put_return(uint8_t* at, uint32_t value) {
  at[0] = 0xB8;
  std::memcpy(at + 1, &value, 4);
  at[5] = 0xC3;
}
uint32_t call(const uint8_t* at) {
  auto fn = reinterpret_cast<uint32_t (*)()>(reinterpret_cast<uintptr_t>(at));
  return fn();
}

TEST(JitCodeBuffer, WrittenCodeRunsAndNoMappingIsWritableAndExecutable) {
  struct Case {
    const char* what;
    CodeBuffer::Mapping want;
  };
  const Case cases[] = {{"dual", CodeBuffer::Mapping::Dual}, {"single", CodeBuffer::Mapping::Single}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t size = 3 * 4096 + 100;  // rounded up to whole pages
    CodeBuffer buf(size, c.want);
    ASSERT_TRUE(buf.ok());
    ASSERT_GE(buf.size(), size);
    EXPECT_EQ(buf.size() % 4096, 0u);
    // This system offers memfds mapped executable: the dual form is had
    // when asked for.
    EXPECT_EQ(buf.mapping(), c.want);
    if (buf.mapping() == CodeBuffer::Mapping::Dual) {
      EXPECT_NE(buf.exec_base(), buf.write_base());
      for (const std::string& p : permissions(buf.write_base(), buf.size())) {
        EXPECT_TRUE(writable(p)) << p;
        EXPECT_FALSE(executable(p)) << p;
      }
      for (const std::string& p : permissions(buf.exec_base(), buf.size())) {
        EXPECT_FALSE(writable(p)) << p;
        EXPECT_TRUE(executable(p)) << p;
      }
    } else {
      EXPECT_EQ(buf.exec_delta(), 0);
    }
    // Functions at the start, across the first page boundary and in the
    // last bytes; each written, run, rewritten and run again.
    const size_t offsets[] = {0, 4096 - 3, buf.size() - 6};
    for (size_t off : offsets) {
      SCOPED_TRACE("offset " + std::to_string(off));
      for (uint32_t value : {0x12345678u, 0xCAFEF00Du}) {
        uint8_t* at = buf.write_base() + off;
        ASSERT_TRUE(buf.open(at, 6));
        for (const std::string& p : permissions(at, 6)) EXPECT_FALSE(writable(p) && executable(p)) << p;
        put_return(at, value);
        buf.close(at, 6);
        for (const std::string& p : permissions(buf.exec_base() + off, 6)) {
          EXPECT_TRUE(executable(p)) << p;
          EXPECT_FALSE(writable(p)) << p;
        }
        EXPECT_EQ(call(buf.exec_base() + off), value);
      }
    }
  }
}

#endif  // EV40_WITH_JIT

}  // namespace
}  // namespace ev40
