/*
 * Checks the number-to-text helpers. shortest gives the shortest text that reads back to the same
 * value, in plain decimal with no exponent, and spells NaN, the infinities and negative zero as
 * shown. fixed rounds or pads to a set count of fraction digits. widen_shortest turns a float into
 * the double that its shortest text denotes.
 */
#include "number_text/number_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lumivar::number_text {
namespace {

TEST(Shortest, WritesRoundTripTextWithoutExponent) {
  EXPECT_EQ(shortest(1.0), "1");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(-2.5), "-2.5");
  EXPECT_EQ(shortest(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest(1e-7), "0.0000001");
  EXPECT_EQ(shortest(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(shortest(0.004f), "0.004");
  EXPECT_EQ(shortest(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(shortest(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(shortest(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(shortest(-0.0), "-0");
  EXPECT_EQ(shortest(0.0), "0");
}

TEST(Fixed, WritesTheRequestedFractionDigits) {
  EXPECT_EQ(fixed(2.5, 2), "2.50");
  EXPECT_EQ(fixed(0.125, 0), "0");
  EXPECT_EQ(fixed(1.0 / 3.0, 3), "0.333");
  EXPECT_EQ(fixed(std::nan(""), 2), "NaN");
}

TEST(WidenShortest, GivesTheDoubleOfTheFloatsShortestText) {
  EXPECT_EQ(widen_shortest(0.004f), 0.004);
  // The direct cast keeps the float's binary error and so differs from 0.004, while widening
  // through the text does not.
  EXPECT_NE(static_cast<double>(0.004f), 0.004);
  EXPECT_TRUE(std::isnan(widen_shortest(std::nanf(""))));
}

}  // namespace
}  // namespace lumivar::number_text
