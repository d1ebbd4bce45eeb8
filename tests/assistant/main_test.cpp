#include <gtest/gtest.h>

#include "core/main.h"
#include "core/tareas.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vtEtapa1();
  int r = RUN_ALL_TESTS();
  vtTareasParar();
  return r;
}
