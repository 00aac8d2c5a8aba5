// The build date and time an image carries, as --version reports it: GCC's
// __DATE__ ("Mmm dd yyyy", a blank before a one-digit day) and __TIME__
// ("hh:mm:ss"), each a NUL-terminated string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontends/version.h"

namespace ev40 {
namespace {

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(BuildDate, FoundInTheImageBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string image;
    const char* want;
  } cases[] = {
      {"date and time among other strings", "\x01\x02\0Compiled: \0Jan  1 2026\0 at \0"s + "00:00:00\0tail"s,
       "Jan  1 2026 00:00:00"},
      {"time before date",
       "\0"
       "23:59:59\0Dec 31 1999\0"s,
       "Dec 31 1999 23:59:59"},
      {"two-digit day, image starts with it",
       "Feb 28 2027\0"
       "12:34:56\0"s,
       "Feb 28 2027 12:34:56"},
      {"date only", "\0Oct 10 2030\0"s, "Oct 10 2030"},
      {"no date at all",
       "\0hello\0"
       "12:00:00\0"s,
       ""},
      {"unknown month", "\0Foo  1 2026\0"s, ""},
      {"day 0 with a blank", "\0Jan  0 2026\0"s, ""},
      {"not NUL-terminated", "\0Jan  1 2026x"s, ""},
      {"inside a longer string", "\0Built Jan  1 2026\0"s, ""},
      {"cut off at the image's end", "\0Jan  1 202"s, ""},
      {"empty image", ""s, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(find_build_date(bytes(c.image)), c.want) << c.what;
}

TEST(Version, NamesTheProgramAndItsVersion) {
  std::string v = version_line();
  EXPECT_EQ(v.rfind("ev40sim ", 0), 0u) << v;
  EXPECT_NE(v.find_first_of("0123456789"), std::string::npos) << v;
}

}  // namespace
}  // namespace ev40
