// The main of every GoogleTest program registered by zelk_add_gtest.
#include "zelk/testing/run_all.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return zelk::testing::run_all_tests();
}
