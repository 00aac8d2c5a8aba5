/*
 * Builds the emulator's version line and searches a firmware image for the build date and time it
 * carries. The search looks at the start of each NUL-separated string and keeps the first text of
 * either shape, so date and time need not lie together.
 */
#include "frontends/version.h"

#include <cstring>

#include "ev40_version.h"

namespace ev40 {

std::string version_line() {
  std::string s = "ev40sim " EV40_VERSION;
  std::string commit = EV40_GIT_COMMIT;
  if (!commit.empty()) s += " (git " + commit + ")";
  return s;
}

namespace {

bool digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// A __DATE__ text at `p`, `n` bytes available (the NUL included).
bool is_date(const uint8_t* p, size_t n) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the fixed indexes up to 11 stay inside the image.
  if (n < 12 || p[11] != 0 || p[3] != ' ' || p[6] != ' ') return false;
  bool month = false;
  for (const char* m : kMonths) month = month || std::memcmp(p, m, 3) == 0;
  if (!month) return false;
  // A single-digit day has a blank before it: " 7" and "17" pass, " 0" does not.
  bool day = (p[4] == ' ' || (p[4] >= '1' && p[4] <= '3')) && digit(p[5]) && !(p[4] == ' ' && p[5] == '0');
  return day && digit(p[7]) && digit(p[8]) && digit(p[9]) && digit(p[10]);
}

// A __TIME__ text at `p`.
bool is_time(const uint8_t* p, size_t n) {
  if (n < 9 || p[8] != 0 || p[2] != ':' || p[5] != ':') return false;
  return p[0] >= '0' && p[0] <= '2' && digit(p[1]) && p[3] >= '0' && p[3] <= '5' && digit(p[4]) && p[6] >= '0' &&
         p[6] <= '5' && digit(p[7]);
}

}  // namespace

std::string find_build_date(const std::vector<uint8_t>& image) {
  std::string date, time;
  const uint8_t* p = image.data();
  const size_t n = image.size();
  for (size_t i = 0; i < n && (date.empty() || time.empty()); ++i) {
    // Only at the start of a string: after a NUL or at the image's start.
    if (i > 0 && p[i - 1] != 0) continue;
    if (date.empty() && is_date(p + i, n - i)) date.assign(reinterpret_cast<const char*>(p + i), 11);
    if (time.empty() && is_time(p + i, n - i)) time.assign(reinterpret_cast<const char*>(p + i), 8);
  }
  // A time alone proves no build date, so it is dropped.
  if (date.empty()) return {};
  return time.empty() ? date : date + " " + time;
}

}  // namespace ev40
