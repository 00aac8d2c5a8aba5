// Names for files a user asks for interactively (screenshots): PREFIXnnnn
// plus a suffix, with the first number from `number` + 1 on whose file does
// not exist yet.
#pragma once

#include <string>

namespace ev40 {

// Moves `number` on to the first free name and returns it (after 9999 the
// last name is returned whether it exists or not).
std::string next_free_file_name(const std::string& prefix, const std::string& suffix, unsigned& number);

}  // namespace ev40
