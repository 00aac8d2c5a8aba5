// The example project (examples/hello), as a user builds it, run from ROM
// and loaded into SDRAM: printf over UART0, a timer interrupt, an FIQ,
// Thumb code called from ARM, the ADC.
#include <gtest/gtest.h>

#include "devices/adc.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(Example, HelloRunsFromRomAndFromSdram) {
  const std::string elf = std::string(EV40_EXAMPLES_DIR) + "/hello/hello.elf";
  for (BootMode mode : {BootMode::Rom, BootMode::Ram}) {
    TargetProgram p(elf, mode, TargetProgram::Path{});
    p.board().adc().set_input(0, 1'250'000);  // half the reference
    p.board().adc().set_input(1, 3'000'000);  // above it
    p.board().run_until(seconds(1.2));
    EXPECT_EQ(p.uart(),
              "hello from the S3CEV40 (42)\r\n"
              "checksum arm a213dea4 thumb a213dea4 ok\r\n"
              "after 1 s: 100 timer interrupts, 10 FIQs\r\n"
              "adc0 512\r\n"
              "adc1 1023\r\n"
              "done\r\n")
        << (mode == BootMode::Rom ? "from ROM" : "--boot ram");
  }
}

}  // namespace
}  // namespace ev40::test
