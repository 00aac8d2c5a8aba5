/*
 * Finds the first numbered file name not yet taken, trying numbers upwards until stat() finds no
 * file or 9999 is reached.
 */
#include "frontends/file_names.h"

#include <sys/stat.h>

#include <cstdio>

namespace ev40 {

std::string next_free_file_name(const std::string& prefix, const std::string& suffix, unsigned& number) {
  std::string name;
  struct stat st;
  do {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", ++number);
    name = prefix + digits + suffix;
  } while (::stat(name.c_str(), &st) == 0 && number < 9999);
  return name;
}

}  // namespace ev40
