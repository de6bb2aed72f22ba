/*
 * Checks CommonUtils' tuple ordering, its word/byte conversions and its float reading from a
 * byte-swapped word, using table-driven cases.
 */
#include "core/Utils/CommonUtils.h"

#include <cmath>

#include <gtest/gtest.h>

namespace ostrella {
namespace {

TEST(CommonUtilsTest, CompareTuplesOrdersBySignedElements) {
  struct Case {
    CommonUtils::Triple a, b;
    int32_t expected;
  };
  const Case cases[] = {
      {{2, 1, 0}, {2, 0, 9}, 1},   {{1, 3, 0}, {2, 0, 0}, -1}, {{1, 3, 0}, {1, 3, 0}, 0},
      {{-1, 0, 0}, {0, 0, 0}, -1}, {{1, 2, 3}, {1, 2, 4}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonUtils::CompareTuples(c.a, c.b), c.expected);
    // Swapping the arguments must negate the result, so each case checks both directions.
    EXPECT_EQ(CommonUtils::CompareTuples(c.b, c.a), -c.expected);
  }
}

TEST(CommonUtilsTest, WordsAndBytesAreLittleEndian) {
  EXPECT_EQ(CommonUtils::U32leListToByteList({0x12345678}),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_TRUE(CommonUtils::U32leListToByteList({}).empty());
  // The fifth byte cannot make a whole word and is dropped; three bytes give no words at all.
  EXPECT_EQ(CommonUtils::ByteListToU32leList({0x78, 0x56, 0x34, 0x12, 0xAA}),
            (std::vector<uint32_t>{0x12345678}));
  EXPECT_TRUE(CommonUtils::ByteListToU32leList({1, 2, 3}).empty());
  const std::vector<uint32_t> words{0xDEADBEEF, 0, 0xFFFFFFFF, 0x01020304};
  EXPECT_EQ(CommonUtils::ByteListToU32leList(CommonUtils::U32leListToByteList(words)), words);
}

TEST(CommonUtilsTest, FloatIsReadFromTheByteSwappedWord) {
  // 0x0000803F byte-swapped is 0x3F800000, the IEEE-754 bit pattern of 1.0f.
  EXPECT_EQ(CommonUtils::U32BEToFloat32BE(0x0000803F), 1.0f);
  EXPECT_EQ(CommonUtils::U32BEToFloat32BE(0x000020C1), -10.0f);
  // The reverse swap gives 0x0000803F, whose exponent bits are all zero, so the value is
  // subnormal.
  const float tiny = CommonUtils::U32BEToFloat32BE(0x3F800000);
  EXPECT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
  EXPECT_FLOAT_EQ(tiny, 4.600602988224807e-41f);
}

}  // namespace
}  // namespace ostrella
