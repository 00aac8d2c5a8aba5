// 7-segment latch.
#include "devices/segs.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes.h"

namespace ev40 {
namespace {

TEST(SevenSegmentTest, KeepsTheLowByteAndReportsChanges) {
  SevenSegment segs;
  std::vector<uint8_t> seen;
  segs.on_change([&](uint8_t v) { seen.push_back(v); });
  const RegDef& r = devtest::reg(segs, "SEGS");
  segs.write(r, r.offset, 0x75, 1);  // the fallback handlers' byte store
  EXPECT_EQ(segs.value(), 0x75);
  segs.write(r, r.offset, 0x12345675, 4);  // same low byte: no change
  segs.write(r, r.offset, 0xAB3F, 2);
  EXPECT_EQ(segs.value(), 0x3F);
  EXPECT_EQ(segs.read(r, r.offset, 4), 0x3Fu);
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x75, 0x3F}));
  segs.reset();
  EXPECT_EQ(segs.value(), 0);
  EXPECT_EQ(seen.back(), 0);
}

}  // namespace
}  // namespace ev40
