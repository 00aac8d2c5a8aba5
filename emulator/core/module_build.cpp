// Every module's build, which the program that loads it checks against its
// own (core/module_loader.h).
#include "ev40_version.h"

extern "C" __attribute__((visibility("default"))) const char* ev40_module_build() {
  return EV40_VERSION " " EV40_GIT_COMMIT;
}
