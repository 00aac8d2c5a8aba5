// Modules: the parts of ev40sim that need large libraries (mGBA's core and
// the lockstep check against it, which need libmgba; the window, which
// needs SDL2) are shared objects loaded the first time a run asks for them,
// so that a run which never uses them does not pay for loading those
// libraries and everything they depend on.
//
// A module is looked for in the running program's directory (the build
// tree), then in the installed module directory (the library directory's
// ev40sim/, found relative to the program's, so an installed tree can be
// moved). It exports `ev40_module_build`, which must give this program's
// build (a module of another build is refused: its classes may not match
// ours), and its own entry point. Its references to the rest of the
// emulator are resolved against the program that loads it.
//
// Programs that link a part directly (most tests, the Python module, the
// benchmark) never load its module. The test programs load mGBA's core as a
// module (a link beside them names their build tree's) and export their
// symbols for it, as ev40sim does.
#pragma once

#include <string>

namespace ev40 {

// This program's build: its version and commit.
const char* module_build_id();

// The address of `entry` in the module file `file` (for example
// "ev40sim-mgba.so"), loading the module on the first call; nullptr with the
// reason in `why` (one line) when it cannot be found or loaded, is of
// another build or lacks the entry. A module stays loaded until the process
// ends.
void* module_entry(const char* file, const char* entry, std::string& why);

}  // namespace ev40
