// The EEPROM's file: created whole or not at all, refused unless it is a
// regular 512-byte file nobody else holds, every commit in the file at once,
// and a failed write reported.
#include "board/eeprom_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/at24c04.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;

class EepromFileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ev40-eeprom-file-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EepromFile::set_write_hook(nullptr);
    fs::remove_all(dir_);
  }
  std::string at(const std::string& name) { return (dir_ / name).string(); }
  static std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // Names in the folder (to see that no temporary file is left behind).
  std::vector<std::string> names() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path dir_;
};

TEST_F(EepromFileLayer, AMissingFileIsCreatedErasedAndEveryWriteIsInItAtOnce) {
  EepromFile f;
  EepromFile::Contents c;
  c.fill(0x11);
  std::string err;
  ASSERT_TRUE(f.open(at("e.bin"), c, err)) << err;
  EXPECT_EQ(names(), std::vector<std::string>{"e.bin"});
  EXPECT_EQ(slurp(at("e.bin")), std::vector<uint8_t>(512, 0xFF));
  for (uint8_t b : c) ASSERT_EQ(b, 0xFF);
  c[0] = 0x51;
  c[511] = 0x99;
  ASSERT_TRUE(f.write(c, err)) << err;
  // Another reader (a killed emulator's successor) sees it without a close.
  std::vector<uint8_t> now = slurp(at("e.bin"));
  ASSERT_EQ(now.size(), 512u);
  EXPECT_EQ(now[0], 0x51);
  EXPECT_EQ(now[511], 0x99);
  ASSERT_TRUE(f.sync(err)) << err;
}

// What is refused, with the reason, leaving the file and the contents alone.
TEST_F(EepromFileLayer, OnlyARegularFileOfExactly512Bytes) {
  fs::create_directories(at("adir"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  std::ofstream(at("empty"));
  std::ofstream(at("short"), std::ios::binary) << std::string(100, 'x');
  std::ofstream(at("long"), std::ios::binary) << std::string(513, 'x');
  struct Case {
    std::string path, reason;
  } cases[] = {
      {at("adir"), "is a directory, not a regular file"},
      {at("fifo"), "is a FIFO, not a regular file"},
      {"/dev/zero", "is a device, not a regular file"},
      {at("empty"), "holds 0 bytes; an AT24C04 image must be exactly 512 bytes"},
      {at("short"), "holds 100 bytes"},
      {at("long"), "holds 513 bytes"},
      {at("nodir/e.bin"), "cannot create it: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EepromFile f;
    EepromFile::Contents contents;
    contents.fill(0x22);
    std::string err;
    EXPECT_FALSE(f.open(c.path, contents, err));
    EXPECT_FALSE(f.is_open());
    EXPECT_NE(err.find("EEPROM file '" + c.path + "'"), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    for (uint8_t b : contents) ASSERT_EQ(b, 0x22);
  }
  EXPECT_EQ(fs::file_size(at("empty")), 0u);
  EXPECT_EQ(fs::file_size(at("short")), 100u);
}

// A disk that is full while the file is created leaves no file (not an
// empty one that every later run would refuse), and no temporary file; once
// there is room, the next open creates it.
TEST_F(EepromFileLayer, CreationOnAFullDiskLeavesNothingBehind) {
  EepromFile::set_write_hook([](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  EepromFile f;
  EepromFile::Contents c{};
  std::string err;
  EXPECT_FALSE(f.open(at("e.bin"), c, err));
  EXPECT_NE(err.find("cannot create it: No space left on device"), std::string::npos) << err;
  EXPECT_TRUE(names().empty());
  // Half written, then full.
  int calls = 0;
  EepromFile::set_write_hook([&calls](int fd, const void* d, size_t n, off_t o) -> ssize_t {
    if (calls++ == 0) return ::pwrite(fd, d, n / 2, o);
    errno = ENOSPC;
    return -1;
  });
  EXPECT_FALSE(f.open(at("e.bin"), c, err));
  EXPECT_TRUE(names().empty());
  EepromFile::set_write_hook(nullptr);
  ASSERT_TRUE(f.open(at("e.bin"), c, err)) << err;
  EXPECT_EQ(slurp(at("e.bin")), std::vector<uint8_t>(512, 0xFF));
}

// A second holder of the same file is refused by name while the first has
// it; after the first closes it, it can be had again.
TEST_F(EepromFileLayer, OneHolderAtATime) {
  EepromFile::Contents c{};
  std::string err;
  auto first = std::make_unique<EepromFile>();
  ASSERT_TRUE(first->open(at("e.bin"), c, err)) << err;
  EepromFile second;
  EXPECT_FALSE(second.open(at("e.bin"), c, err));
  EXPECT_EQ(err, "EEPROM file '" + at("e.bin") + "' is in use by another emulator");
  first.reset();
  EXPECT_TRUE(second.open(at("e.bin"), c, err)) << err;
}

TEST_F(EepromFileLayer, AFailedWriteIsReported) {
  EepromFile f;
  EepromFile::Contents c{};
  std::string err;
  ASSERT_TRUE(f.open(at("e.bin"), c, err)) << err;
  EepromFile::set_write_hook([](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  c[3] = 3;
  EXPECT_FALSE(f.write(c, err));
  EXPECT_EQ(err, "EEPROM file '" + at("e.bin") + "': write failed: Input/output error");
}

// On the board: the first commit that fails is kept for the front end
// (which ends the run on it), later ones do not replace it; the part keeps
// its contents.
TEST_F(EepromFileLayer, TheFirstFailedCommitIsKeptForTheFrontEnd) {
  Board board;
  board.bus().set_logger(nullptr);
  std::string err;
  ASSERT_TRUE(board.open_eeprom(at("e.bin"), err)) << err;
  board.power_on();
  At24c04& part = board.eeprom();
  auto byte_write = [&](uint8_t addr, uint8_t v) {
    ASSERT_TRUE(part.start(0xA0));
    ASSERT_TRUE(part.write(addr));
    ASSERT_TRUE(part.write(v));
    part.stop();
    board.scheduler().run_until(board.scheduler().now() + seconds(0.006));
  };
  byte_write(6, 0x41);
  EXPECT_TRUE(board.eeprom_error().empty());
  EepromFile::set_write_hook([](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  byte_write(7, 0x42);
  EXPECT_EQ(board.eeprom_error(), "EEPROM file '" + at("e.bin") + "': write failed: No space left on device");
  EepromFile::set_write_hook([](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  byte_write(8, 0x43);
  EXPECT_NE(board.eeprom_error().find("No space left on device"), std::string::npos);
  EXPECT_EQ(part.data()[7], 0x42);
  EXPECT_EQ(part.data()[8], 0x43);
  EXPECT_EQ(slurp(at("e.bin"))[6], 0x41);
  EXPECT_EQ(slurp(at("e.bin"))[7], 0xFF);
}

}  // namespace
}  // namespace ev40
