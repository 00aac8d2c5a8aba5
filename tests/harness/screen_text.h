// The screen-text reader lives in the emulator library (the Python module
// uses it too); tests keep their short name for it.
#pragma once

#include "frontends/screen_text.h"

namespace ev40::test {
using ev40::ScreenText;
}
