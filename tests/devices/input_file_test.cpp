// Input files are read once, and only when they are regular files of a
// size that can be valid: the rest is refused at once with a one-line
// reason (never a block on a FIFO, never a read of /dev/zero or of a huge
// file into memory).
#include "core/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/elf_image.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;

TEST(InputFile, OnlyRegularFilesOfABoundedSize) {
  fs::path dir = fs::temp_directory_path() / ("ev40-input-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string small = (dir / "small").string(), huge = (dir / "huge").string(), fifo = (dir / "fifo").string();
  std::ofstream(small, std::ios::binary) << "at 1 stop\n";
  std::ofstream(dir / "empty");
  { std::ofstream(huge, std::ios::binary); }
  fs::resize_file(huge, uint64_t{6} << 30);  // sparse: no space used
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    const char* reason;  // nullptr: read
    size_t size;
  } cases[] = {
      {small, nullptr, 10},
      {(dir / "empty").string(), nullptr, 0},
      {dir.string(), "is a directory, not a file", 0},
      {fifo, "is a FIFO, not a file", 0},
      {"/dev/zero", "is a device, not a file", 0},
      {huge, "holds 6442450944 bytes, more than the 64 MB images are limited to", 0},
      {(dir / "missing").string(), "cannot open image", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> bytes{1, 2, 3};
    std::string err;
    bool ok = read_input_file(c.path, "image", kMaxImageFile, bytes, err);
    if (!c.reason) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(bytes.size(), c.size);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
      EXPECT_NE(err.find(c.path), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), std::string::npos);
    }
  }
  // The ELF reader goes through the same door: a FIFO is refused, not opened twice.
  std::string err;
  EXPECT_FALSE(ElfImage::load(fifo, err));
  EXPECT_NE(err.find("is a FIFO"), std::string::npos) << err;
  fs::remove_all(dir);
}

// An ELF whose loadable segments add up to more than the board's memory is
// refused before any of them is copied: many overlapping 8 MB segments.
TEST(InputFile, ElfSegmentsBoundedByTheBoardsMemory) {
  // A 32-bit little-endian ARM executable: header, then `n` program headers
  // all pointing at the same 64 bytes, each 8 MB in memory.
  auto make = [](unsigned n) {
    std::vector<uint8_t> f(52 + 32 * n + 64, 0);
    auto w16 = [&](size_t at, uint16_t v) { f[at] = v & 0xFF, f[at + 1] = v >> 8; };
    auto w32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + i] = (v >> (8 * i)) & 0xFF;
    };
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
    w16(16, 2);   // ET_EXEC
    w16(18, 40);  // EM_ARM
    w32(20, 1);
    w32(24, 0x0C000000);  // entry
    w32(28, 52);          // phoff
    w16(40, 52);          // ehsize
    w16(42, 32);          // phentsize
    w16(44, static_cast<uint16_t>(n));
    for (unsigned i = 0; i < n; ++i) {
      size_t ph = 52 + 32 * i;
      w32(ph, 1);                // PT_LOAD
      w32(ph + 4, 52 + 32 * n);  // offset
      w32(ph + 8, 0x0C000000);   // vaddr
      w32(ph + 12, 0x0C000000);  // paddr
      w32(ph + 16, 64);          // filesz
      w32(ph + 20, 8u << 20);    // memsz
      w32(ph + 24, 7);           // flags
    }
    return f;
  };
  std::string err;
  auto one = ElfImage::parse(make(1), "one.elf", err);
  ASSERT_TRUE(one) << err;
  EXPECT_EQ(one->segments().size(), 1u);
  EXPECT_FALSE(ElfImage::parse(make(2000), "many.elf", err));
  EXPECT_NE(err.find("many.elf: its loadable segments add up to more than the board's memory"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace ev40
