// The remote tests' entry: the package state of stage 1, as the agent builds it before start-up.
#include <gtest/gtest.h>

#include "core/main.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vtEtapa1();
  return RUN_ALL_TESTS();
}
