// Output files: opening never blocks, every failure is reported with the
// system's reason, and an atomic write never leaves a cut file or removes
// what it could not replace.
#include "core/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "harness/temp_files.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;
using test::slurp;

bool leftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

struct OutputFiles : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("ev40-output-" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(OutputFiles, FailuresAreReportedWithTheSystemsReason) {
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool atomic;
    const char* at_open;   // the reason open() gives, or nullptr
    const char* at_close;  // the reason close() gives, or nullptr: written
  } cases[] = {
      {"/dev/full", false, nullptr, "No space left on device"},
      {"/dev/full", true, nullptr, "No space left on device"},  // a device is written directly
      {fifo, false, "no process is reading this FIFO", nullptr},
      {fifo, true, "no process is reading this FIFO", nullptr},
      {dir.string(), false, "Is a directory", nullptr},
      {(dir / "no" / "x.png").string(), true, "No such file or directory", nullptr},
      {"/dev/null", true, nullptr, nullptr},
      {(dir / "new.txt").string(), true, nullptr, nullptr},
      {(dir / "plain.txt").string(), false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.atomic ? " (atomic)" : ""));
    OutputFile f;
    std::string err;
    bool opened = f.open(c.path, "the trace", err, c.atomic);
    if (c.at_open) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(err, "cannot write the trace " + c.path + ": " + c.at_open);
      continue;
    }
    ASSERT_TRUE(opened) << err;
    std::string text(100000, 'x');
    f.write(text.data(), text.size());
    f.print("%d lines\n", 3);
    bool closed = f.close(err);
    if (c.at_close) {
      EXPECT_FALSE(closed);
      EXPECT_EQ(err, "cannot write the trace " + c.path + ": " + c.at_close);
    } else {
      EXPECT_TRUE(closed) << err;
      if (c.path.rfind(dir.string(), 0) == 0) {
        EXPECT_EQ(slurp(c.path), text + "3 lines\n");
      }
    }
  }
  // Nothing removed that was not ours: the device and the FIFO are still there.
  struct stat st;
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(leftovers(dir));
}

TEST_F(OutputFiles, AFIFOWithAReaderGetsTheBytes) {
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile f;
  std::string err;
  ASSERT_TRUE(f.open(fifo, "screenshot", err, true)) << err;
  f.print("hello %s\n", "fifo");
  ASSERT_TRUE(f.close(err)) << err;
  char buf[32] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "hello fifo\n");
  ::close(reader);
}

// A regular file that cannot be written whole (here: the process may not
// make files larger than 4 KB) keeps what it held; no temporary file stays.
TEST_F(OutputFiles, AFailedAtomicWriteKeepsTheOldFile) {
  const fs::path target = dir / "ride.ev40";
  std::ofstream(target, std::ios::binary) << "the old snapshot";
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  OutputFile f;
  std::string err;
  bool opened = f.open(target.string(), "snapshot", err, true);
  std::string big(100000, 's');
  if (opened) f.write(big.data(), big.size());
  bool closed = opened && f.close(err);

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(opened) << err;
  EXPECT_FALSE(closed);
  EXPECT_EQ(err, "cannot write snapshot " + target.string() + ": File too large");
  EXPECT_EQ(slurp(target), "the old snapshot");
  EXPECT_FALSE(leftovers(dir));

  // Once it can be written, it is replaced whole.
  ASSERT_TRUE(f.open(target.string(), "snapshot", err, true)) << err;
  f.write(big.data(), big.size());
  ASSERT_TRUE(f.close(err)) << err;
  EXPECT_EQ(slurp(target), big);
  EXPECT_FALSE(leftovers(dir));
}

}  // namespace
}  // namespace ev40
