/*
 * Strips gtest flags, registers the isolated HOME environment, runs all tests.
 */
#include <gtest/gtest.h>

#include "support/test_environment.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lumivar::testing::install_test_environment();
  return RUN_ALL_TESTS();
}
