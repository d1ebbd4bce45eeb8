// The unit tests' entry: the package state of every module is built first, as the agent's own
// start does (stage 1), so that every test sees the tables and patterns it relies on.
#include <gtest/gtest.h>

#include "core/main.h"
#include "core/main_servidor.h"
#include "core/puente.h"

namespace {
// Whatever background work a test left (a reaper, a notice) is stopped and joined before the
// process ends, so no task meets the static destructors.
struct FinDeTareas : ::testing::Environment {
  void TearDown() override { vtTareasParar(); }
};
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new FinDeTareas);
  vtEtapa1();
  // The routes each module adds at its start-up step, so that requests run through the table.
  servidorRutas();
  mcpRutas();
  puenteRutas();
  return RUN_ALL_TESTS();
}
