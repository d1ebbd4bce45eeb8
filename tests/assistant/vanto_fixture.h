// A private home, a clean registry with recording stand-ins of the base tools the assistant calls,
// recorders for the notice and the speech queue, and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/asistente.h"
#include "assistant/asistente_recordatorios.h"
#include "assistant/voz.h"
#include "assistant/vanto.h"
#include "assistant/vanto_ajustes.h"
#include "core/main.h"
#include "core/tools.h"
#include "tests/core/test_util.h"

struct Llamada {
  std::string tool;
  Json args;
  std::string origen;
};

class VantoBase : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TempHome>();
    setenv("TZ", "UTC", 1);
    tzset();
    resetRegistryForTests();
    ganchos = {};
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    vtAjustesReiniciarParaPruebas();
    vtElegirReiniciarParaPruebas();
    vozReiniciarParaPruebas();
    savedAviso_ = vtAvisoPC;
    savedVoz_ = vtOfrecerVoz;
    savedReloj_ = vtReloj;
    savedPagina_ = vtAbrirPagina;
    savedNavegador_ = vtNavegadorAvatar;
    savedArrancar_ = vtArrancarAvatar;
    // No real browser in these tests: the avatar's command line is recorded.
    vtNavegadorAvatar = [] { return std::string("/usr/bin/navegador-de-prueba"); };
    savedVentanas_ = vtVentanas;
    savedAccion_ = vtAccionVentana;
    vtVentanas = [this] {
      std::lock_guard l(mu_);
      return ventanas_;
    };
    vtAccionVentana = [this](uint64_t h, const std::string& a) -> Status {
      std::lock_guard l(mu_);
      acciones_.push_back(a + ":" + std::to_string(h));
      return ok();
    };
    vtArrancarAvatar = [this](const std::vector<std::string>& argv) -> Result<int> {
      std::lock_guard l(mu_);
      avatares_.push_back(argv);
      return 1;
    };
    vtAvisoPC = [this](const std::string& t, const std::string& c) {
      std::lock_guard l(mu_);
      avisos_.push_back(c + "|" + t);
    };
    vtOfrecerVoz = [this](const std::string& t, int) {
      std::lock_guard l(mu_);
      voz_.push_back(t);
      return true;
    };
    vtReloj = [this] { return reloj_; };
    vtAbrirPagina = [this](const std::string& a) -> Status {
      std::lock_guard l(mu_);
      paginas_.push_back(a);
      return paginaFalla_.empty() ? ok() : Status(fail(paginaFalla_));
    };
    // Who calls which tool with which origin: seen before every tool runs.
    ganchos.histAntes = [this](const std::string& origin, const std::string& tool, const Json& args) {
      std::lock_guard l(mu_);
      llamadas_.push_back({tool, args.is_null() ? Json::object() : args, origin});
      return std::string();
    };
    for (const char* n : {"energia", "volumen", "info_sistema", "captura_pantalla", "escribir_texto", "abrir",
                          "buscar_archivos", "leer_archivo", "crear_carpeta", "notificar", "cerrar_app", "hablar"})
      regFake(n);
  }
  void TearDown() override {
    ganchos = {};
    vtAvisoPC = savedAviso_;
    vtOfrecerVoz = savedVoz_;
    vtReloj = savedReloj_;
    vtAbrirPagina = savedPagina_;
    vtNavegadorAvatar = savedNavegador_;
    vtArrancarAvatar = savedArrancar_;
    vtVentanas = savedVentanas_;
    vtAccionVentana = savedAccion_;
    vozReiniciarParaPruebas();
    resetRegistryForTests();
    vtAjustesReiniciarParaPruebas();
    home_.reset();
  }

  // A stand-in tool: answers the canned text of its name ("hecho" by default), or fails with it.
  void regFake(const std::string& name) {
    reg(Tool{name, "doble de prueba", "sistema", schema(Json::object()), [this, name](Json&) -> Result<ToolResult> {
               std::lock_guard l(mu_);
               if (falla_.count(name)) return fail(falla_[name]);
               if (name == "captura_pantalla")
                 return ToolResult{{imageItem("/9j/", "image/jpeg"), textItem("captura 1x1")}, false};
               return txt(respuestas_.count(name) ? respuestas_[name] : std::string("hecho"));
             }});
  }

  std::vector<Llamada> llamadas() {
    std::lock_guard l(mu_);
    return llamadas_;
  }
  void limpiar() {
    std::lock_guard l(mu_);
    llamadas_.clear();
    avisos_.clear();
    voz_.clear();
  }
  static clk::WallTime utc(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  LogEntry ultimoLog() {
    auto l = logSnapshot();
    return l.empty() ? LogEntry{} : l.back();
  }

  std::unique_ptr<TempHome> home_;
  std::mutex mu_;
  std::vector<Llamada> llamadas_;
  std::vector<std::string> avisos_, voz_, paginas_, acciones_;
  std::vector<std::vector<std::string>> avatares_;
  std::vector<WindowInfo> ventanas_;
  std::map<std::string, std::string> respuestas_, falla_;
  std::string paginaFalla_;
  clk::WallTime reloj_ = utc(2026, 12, 31, 0, 5);
  decltype(vtAvisoPC) savedAviso_;
  decltype(vtOfrecerVoz) savedVoz_;
  decltype(vtReloj) savedReloj_;
  decltype(vtAbrirPagina) savedPagina_;
  decltype(vtNavegadorAvatar) savedNavegador_;
  decltype(vtArrancarAvatar) savedArrancar_;
  decltype(vtVentanas) savedVentanas_;
  decltype(vtAccionVentana) savedAccion_;
};
