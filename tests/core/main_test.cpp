// The unit tests' entry: the package state of every module is built first, as the agent's own
// start does (stage 1), so that every test sees the tables and patterns it relies on.
#include <gtest/gtest.h>

#include "core/main.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vtEtapa1();
  return RUN_ALL_TESTS();
}
