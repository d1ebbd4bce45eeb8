// A private configuration folder, a fresh remote-mode state and the module's wall clock held still
// for each test; "reiniciar" forgets what memory holds, as a restart of the agent would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/main.h"
#include "remote/remoto.h"
#include "tests/core/test_util.h"

class RemotoFixture : public ::testing::Test {
 protected:
  TempHome home;
  clk::WallTime reloj = clk::now();
  std::vector<std::string> avisos;

  void SetUp() override {
    vtRemotoReiniciarParaPruebas();
    vtGatesReiniciarParaPruebas();
    vtRemReloj = [this] { return reloj; };
    vtRemNotificar = [this](const std::string& t, const std::string& c) { avisos.push_back(t + "|" + c); };
  }
  void TearDown() override {
    vtRemotoReiniciarParaPruebas();
    vtGatesReiniciarParaPruebas();
    vtRemReloj = [] { return clk::now(); };
    vtRemNotificar = [](const std::string&, const std::string&) {};
  }
  static void reiniciar() { vtRemotoReiniciarParaPruebas(); }
  static std::string json() { return vtRemRuta("remoto.json"); }
  static std::string llave() { return vtRemRuta("remoto.key"); }
  // A signed file with a list, a PIN and free commands (the block as asked).
  static void guardarBueno(bool bloqueo = false) {
    vtRemotoCambiar([&](vtRemotoEstado& s) {
      s.Bloqueo = bloqueo;
      s.Apps = std::vector<std::string>{"chrome.exe"};
      s.Rutas = std::vector<std::string>{};
      s.ComandosLibres = true;
      vtPonerPin(s, "1234");
    });
  }
};
