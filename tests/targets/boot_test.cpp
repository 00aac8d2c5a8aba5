// Loading: what a program finds in memory when it starts.
#include <gtest/gtest.h>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

// picolibc's own linker script stores .data at a load address in "flash"
// (here SDRAM) and its crt0 copies it to the run address: under --boot ram
// the data must be at its load address as a debugger's load puts it.
TEST(BootRam, InitialisedDataAtItsLoadAddressReachesItsRunAddress) {
  TargetProgram p("picolibc_ram", BootMode::Ram);
  ASSERT_TRUE(p.run_to_done(seconds(1)));
  EXPECT_EQ(p.uart(), "initialised data survived 42\n");
  EXPECT_EQ(p.word(p.sym("exit_status")), 7u);
}

}  // namespace
}  // namespace ev40::test
