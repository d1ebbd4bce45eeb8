// Provider usage: counts and limits per local day and month (the module's clock held still and
// moved), the file, the real cloud loop against a fake chat service, and /panel/plus through the
// server's one request path.
#include "remote/panelplus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/config.h"
#include "core/ganchos.h"
#include "core/main.h"
#include "core/panel.h"
#include "core/puente_nube.h"
#include "core/tools.h"
#include "remote/remoto.h"
#include "tests/core/test_util.h"
#include "tests/fakes/fake_chat.h"

namespace {

// Local wall time of a date (mktime: the zone's own daylight-saving rule applies).
clk::WallTime local(int y, int mo, int d, int h = 12, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

const std::string kBase = "https://generativelanguage.googleapis.com/v1beta/openai";
const std::string kRespuesta = R"({"choices":[{"message":{"content":"hola"}}],"usage":{"total_tokens":7}})";

class Uso : public ::testing::Test {
 protected:
  TempHome home;
  clk::WallTime reloj = local(2026, 3, 10);
  std::string oldTz;

  void SetUp() override {
    if (const char* t = std::getenv("TZ")) oldTz = t;
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    vtUsoReiniciarParaPruebas();
    vtGatesReiniciarParaPruebas();
    vtUsoReloj = [this] { return reloj; };
  }
  void TearDown() override {
    vtUsoReiniciarParaPruebas();
    vtUsoReloj = [] { return clk::now(); };
    ganchos.usoPermitir = nullptr;
    ganchos.usoRegistrar = nullptr;
    if (oldTz.empty()) unsetenv("TZ");
    else setenv("TZ", oldTz.c_str(), 1);
    tzset();
  }
  static Status permitir(const std::string& base = kBase, const std::string& kind = "internet") {
    return panelplus::vtUsoPermitir(base, "m", "secreta-123", kind);
  }
  static void registrar(const std::string& base = kBase, const std::string& reply = kRespuesta) {
    panelplus::vtUsoRegistrar(base, "m", "secreta-123", "internet", reply);
  }
  // One call as the loop makes it: ask, then count when allowed.
  static Status llamar(const std::string& base = kBase) {
    auto s = permitir(base);
    if (s) registrar(base);
    return s;
  }
  static Json archivo() {
    auto raw = readFile(vtUsoArchivo());
    EXPECT_TRUE(raw.has_value());
    auto j = raw ? parseJSON(*raw) : Result<Json>(fail(""));
    return j ? *j : Json();
  }
  static void limites(const std::string& id, Json dia, Json mes) {
    HttpRequest r;
    r.method = "POST";
    r.body = encodeJSON(Json{{"accion", "limites"}, {"id", id}, {"lim_dia", dia}, {"lim_mes", mes}});
    HttpReply w;
    vtPanelPlusHandler(w, r);
    ASSERT_EQ(w.status, 200) << w.body;
  }
  static vtUsoFila fila(const std::string& id) {
    for (auto& f : vtUsoResumen())
      if (f.id == id) return f;
    ADD_FAILURE() << "sin fila " << id;
    return {};
  }
};

const std::string kId = "generativelanguage.googleapis.com";

TEST_F(Uso, DailyLimitLetsNCallsThroughAndRefusesTheNextUntilTheNextLocalDay) {
  ASSERT_TRUE(permitir());  // makes the record
  limites(kId, 3, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(llamar()) << i;
  auto s = llamar();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg,
            "llegaste al límite diario de Gemini (Google) (3 llamadas). Puedes subirlo en el panel, en Uso de API");
  EXPECT_EQ(fila(kId).bloqueadas, 1);
  EXPECT_EQ(fila(kId).hoy, 3);
  // Saved at the refusal, and the key never reaches the file.
  EXPECT_EQ(archivo()[kId]["bloqueadas"], 1);
  EXPECT_EQ(readFile(vtUsoArchivo())->find("secreta"), std::string::npos);
  // 23:59 local is still the same day; 00:00 local of the next is not.
  reloj = local(2026, 3, 10, 23, 59);
  EXPECT_FALSE(llamar());
  reloj = local(2026, 3, 11, 0, 0);
  EXPECT_TRUE(llamar());
  EXPECT_EQ(fila(kId).bloqueadas, 2);
  EXPECT_EQ(fila(kId).mes, 4);
}

TEST_F(Uso, MonthlyLimitStopsTheEleventhCallOfTheMonth) {
  ASSERT_TRUE(permitir());
  limites(kId, 0, 10);
  for (int i = 0; i < 10; ++i) {
    reloj = local(2026, 3, 1 + i * 3);
    ASSERT_TRUE(llamar()) << i;
  }
  reloj = local(2026, 3, 31, 23, 30);
  auto s = llamar();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg,
            "llegaste al límite del mes de Gemini (Google) (10 llamadas). Puedes subirlo en el panel, en Uso de API");
  reloj = local(2026, 4, 1, 0, 10);
  EXPECT_TRUE(llamar());
}

TEST_F(Uso, DayBoundaryFollowsLocalTimeAcrossDaylightSaving) {
  // Madrid went from +01:00 to +02:00 on 29 March 2026: 00:30 local on the 30th is 22:30 UTC of the 29th.
  reloj = local(2026, 3, 29, 23, 50);
  ASSERT_TRUE(llamar());
  reloj = local(2026, 3, 30, 0, 30);
  ASSERT_TRUE(llamar());
  Json f = archivo()[kId];
  EXPECT_EQ(f["dias"], (Json{{"2026-03-29", 1}, {"2026-03-30", 1}}));
  EXPECT_EQ(f["ultima"], "2026-03-30T00:30:00+02:00");
  EXPECT_EQ(fila(kId).ultima, "2026-03-30 00:30");
}

TEST_F(Uso, TokensAddUpAndOddTokenCountsAreClamped) {
  struct Caso {
    std::string reply;
    int64_t tokens;
  } casos[] = {
      {kRespuesta, 7},
      {R"({"choices":[]})", 0},                       // no usage: one call, no tokens
      {"no es json", 0},
      {R"({"usage":{"total_tokens":-40}})", 0},
      {R"({"usage":{"total_tokens":2.9}})", 2},
      {R"({"usage":{"total_tokens":"9"}})", 0},
      {R"({"usage":{"total_tokens":1e300}})", std::numeric_limits<int64_t>::max()},
  };
  int64_t suma = 0;
  int n = 0;
  for (const auto& c : casos) {
    registrar(kBase, c.reply);
    ++n;
    suma = suma > std::numeric_limits<int64_t>::max() - c.tokens ? std::numeric_limits<int64_t>::max() : suma + c.tokens;
    EXPECT_EQ(fila(kId).tok_hoy, suma) << c.reply;
    EXPECT_EQ(fila(kId).hoy, n) << c.reply;
  }
  EXPECT_EQ(fila(kId).tok_mes, suma);
}

TEST_F(Uso, KeepsTheNewest62DaysAnd24Months) {
  auto dia0 = local(2024, 1, 1);
  for (int i = 0; i < 63; ++i) {
    reloj = dia0 + std::chrono::hours(24 * i);
    registrar();
  }
  Json f = archivo()[kId];
  EXPECT_EQ(f["dias"].size(), 62u);
  EXPECT_EQ(f["tok_dias"].size(), 62u);
  EXPECT_FALSE(f["dias"].contains("2024-01-01"));
  EXPECT_TRUE(f["dias"].contains("2024-01-02"));
  for (int m = 0; m < 25; ++m) {
    reloj = local(2024 + (m + 2) / 12, (m + 2) % 12 + 1, 15);
    registrar();
  }
  f = archivo()[kId];
  EXPECT_EQ(f["meses"].size(), 24u);
  EXPECT_EQ(f["tok_meses"].size(), 24u);
  EXPECT_FALSE(f["meses"].contains("2024-01"));
  EXPECT_FALSE(f["meses"].contains("2024-02"));
  EXPECT_FALSE(f["meses"].contains("2024-03"));
  EXPECT_TRUE(f["meses"].contains("2024-04"));
}

TEST_F(Uso, ProviderKeysAndNames) {
  struct Caso {
    std::string base, kind, id, nombre;
    bool local;
  } casos[] = {
      {kBase, "internet", kId, "Gemini (Google)", false},
      {"https://generativelanguage.googleapis.com/otra/ruta", "internet", kId, "Gemini (Google)", false},
      {"https://API.OpenAI.com/v1", "internet", "api.openai.com", "OpenAI", false},
      {"https://openrouter.ai/api/v1", "internet", "openrouter.ai", "OpenRouter", false},
      {"https://api.groq.com/openai/v1", "internet", "api.groq.com", "Groq", false},
      {"https://api.deepseek.com", "internet", "api.deepseek.com", "DeepSeek", false},
      {"http://127.0.0.1:11434/v1", "local", "127.0.0.1:11434", "Ollama (en tu PC, gratis)", true},
      {"http://127.0.0.1:8080/v1", "internet", "127.0.0.1:8080", "Ollama (en tu PC, gratis)", true},
      {"http://localhost:11434/v1", "internet", "localhost:11434", "Ollama (en tu PC, gratis)", true},
      {"http://miservidor.lan:8000/v1", "local", "miservidor.lan:8000", "miservidor.lan:8000", true},
      {"sin esquema", "internet", "sin esquema", "sin esquema", false},
  };
  for (const auto& c : casos) {
    ASSERT_TRUE(permitir(c.base, c.kind)) << c.base;
    auto f = fila(c.id);
    EXPECT_EQ(f.nombre, c.nombre) << c.base;
    EXPECT_EQ(f.local, c.local) << c.base;
    EXPECT_EQ(f.hoy, 0) << c.base;
    EXPECT_EQ(f.ultima, "") << c.base;
  }
  // Two paths of one host share a record; two ports make two.
  EXPECT_EQ(vtUsoResumen().size(), 10u);
  auto filas = vtUsoResumen();
  EXPECT_TRUE(std::is_sorted(filas.begin(), filas.end(), [](auto& a, auto& b) { return a.nombre < b.nombre; }));
}

TEST_F(Uso, FileIsReadOnceAndADamagedOneIsKeptAside) {
  ASSERT_TRUE(permitir());
  limites(kId, 5, 50);
  ASSERT_TRUE(llamar());
  struct stat st{};
  ASSERT_EQ(::stat(vtUsoArchivo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(vtUsoArchivo())->substr(0, 3), "{\n ");
  // A restart reads the limits back.
  vtUsoReiniciarParaPruebas();
  EXPECT_EQ(fila(kId).lim_dia, 5);
  EXPECT_EQ(fila(kId).lim_mes, 50);
  EXPECT_EQ(fila(kId).hoy, 1);
  // Hand edits are not seen during the run.
  ASSERT_TRUE(writeFile(vtUsoArchivo(), "{}"));
  EXPECT_EQ(fila(kId).lim_dia, 5);
  // A damaged file is moved aside, not overwritten by the next save.
  ASSERT_TRUE(writeFile(vtUsoArchivo(), R"({"x":{"lim_dia":"cinco"}} roto)"));
  vtUsoReiniciarParaPruebas();
  EXPECT_TRUE(vtUsoResumen().empty());
  bool aparte = false;
  for (auto& e : std::filesystem::directory_iterator(cfgDir()))
    if (e.path().filename().string().rfind("uso_api.json.danado-", 0) == 0) {
      aparte = true;
      EXPECT_EQ(*readFile(e.path().string()), R"({"x":{"lim_dia":"cinco"}} roto)");
    }
  EXPECT_TRUE(aparte);
}

// ---- the real cloud loop, through the hooks the start-up step fills ----

class UsoNube : public Uso {
 protected:
  FakeChat chat;
  void SetUp() override {
    Uso::SetUp();
    resetRegistryForTests();
    std::unique_lock l(cfgMu);
    cfg = Config{};
  }
  void TearDown() override {
    Uso::TearDown();
    EXPECT_TRUE(chat.problems().empty()) << ::testing::PrintToString(chat.problems());
  }
  Result<std::string> preguntar() {
    VtRunner nada = [](const std::string&, const Json&) { return ToolResult{}; };
    return vtAgenteHerramientas(chat.base(), "m", "k", "internet", nada, "sistema", {}, "hola", 3);
  }
};

TEST_F(UsoNube, LoopStopsAtTheLimitAndCountsOnly200Replies) {
  panelplusInicio();
  const std::string id = vtUsoClave(chat.base(), "", "", "").first;
  ASSERT_EQ(id.rfind("127.0.0.1:", 0), 0u);
  chat.push(FakeResponse{429, R"({"error":"despacio"})"});
  auto r = preguntar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.substr(0, 8), "HTTP 429");
  EXPECT_EQ(fila(id).hoy, 0);  // the record stands, nothing counted
  limites(id, 2, 0);
  chat.pushAnswer("uno");
  chat.pushAnswer("dos");
  ASSERT_TRUE(preguntar());
  ASSERT_TRUE(preguntar());
  EXPECT_EQ(fila(id).hoy, 2);
  EXPECT_EQ(fila(id).tok_hoy, 84);
  auto s = preguntar();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "llegaste al límite diario de Ollama (en tu PC, gratis) (2 llamadas). Puedes subirlo en el "
                           "panel, en Uso de API");
  EXPECT_EQ(chat.bodies().size(), 3u);  // the refused call never reached the service
}

// ---- the route ----

class UsoRuta : public Uso {
 protected:
  void SetUp() override {
    Uso::SetUp();
    if (panelToken.empty()) panelToken = randHex(16);
    std::unique_lock l(cfgMu);
    cfg = Config{};
    cfg.port = 9000;
  }
  void TearDown() override {
    Uso::TearDown();
    std::unique_lock l(cfgMu);
    cfg = Config{};
  }
  static HttpReply serve(const std::string& method, const std::string& body = "", bool token = true) {
    HttpRequest r;
    r.method = method;
    r.target = r.path = "/panel/plus";
    r.headers = {{"Host", "127.0.0.1:9000"}, {"Content-Type", "application/json"}};
    if (token) r.headers.emplace_back("X-Panel-Token", panelToken);
    r.body = body;
    r.remoteAddr = "127.0.0.1:40000";
    HttpReply w;
    std::vector<Route> tabla = {{"/panel/plus", Guard::panel, vtPanelPlusHandler, kBody64KiB, {"POST"}}};
    serveRequest(tabla, r, w);
    return w;
  }
  static Json cuerpo(const HttpReply& w) {
    auto j = parseJSON(w.body);
    return j ? *j : Json();
  }
};

TEST_F(UsoRuta, GetGivesNullsAndTheAddressesOnTheConfiguredPort) {
  HttpReply w = serve("GET");
  ASSERT_EQ(w.status, 200) << w.body;
  Json j = cuerpo(w);
  EXPECT_TRUE(j["uso"].is_null());
  EXPECT_TRUE(j["candados"].is_null());
  EXPECT_EQ(j["conectar"]["mcp_local"], "http://127.0.0.1:9000/mcp");
  EXPECT_EQ(j["conectar"]["api_local"], "http://127.0.0.1:9000/api/");
  EXPECT_EQ(j["conectar"]["funciones"], "http://127.0.0.1:9000/api/funciones");
  EXPECT_EQ(j["conectar"]["openapi"], "http://127.0.0.1:9000/api/openapi.json");
  EXPECT_EQ(j["conectar"]["remoto"], false);
  EXPECT_NE(serve("GET", "", false).status, 200);
  ASSERT_TRUE(llamar());
  j = cuerpo(serve("GET"));
  ASSERT_EQ(j["uso"].size(), 1u);
  EXPECT_EQ(j["uso"][0]["id"], kId);
  EXPECT_EQ(j["uso"][0]["hoy"], 1);
  EXPECT_EQ(j["uso"][0]["tok_mes"], 7);
}

TEST_F(UsoRuta, PostActionsAndTheirErrors) {
  ASSERT_TRUE(permitir());
  struct Caso {
    std::string body;
    int status;
    std::string error;
    int64_t dia = -1, mes = -1;
  } casos[] = {
      {"no es json", 400, "datos no válidos"},
      {"[1,2]", 400, "datos no válidos"},
      {std::string(70000, ' ') + "{}", 400, "datos no válidos"},
      {R"({"accion":"borrar"})", 400, "acción desconocida"},
      {R"({"accion":" limites","id":"generativelanguage.googleapis.com"})", 400, "acción desconocida"},
      {R"({"accion":"limites","id":"nadie","lim_dia":1,"lim_mes":1})", 404, "no encontré esa API"},
      {R"({"accion":"limites","id":"generativelanguage.googleapis.com","lim_dia":-5,"lim_mes":2.9})", 200, "", 0, 2},
      {R"({"accion":"limites","id":"generativelanguage.googleapis.com","lim_dia":"7","lim_mes":1e300})", 200, "", 0,
       2147483647},
      {R"({"accion":"limites","id":"generativelanguage.googleapis.com","lim_dia":4})", 200, "", 4, 0},
      {R"({"accion":"liberar","app":"NADIE.EXE"})", 200, ""},
  };
  for (const auto& c : casos) {
    HttpReply w = serve("POST", c.body);
    EXPECT_EQ(w.status, c.status) << c.body.substr(0, 80);
    Json j = cuerpo(w);
    EXPECT_EQ(j["ok"], c.status == 200) << c.body.substr(0, 80);
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.error) << c.body.substr(0, 80);
    }
    if (c.dia >= 0) {
      EXPECT_EQ(fila(kId).lim_dia, c.dia) << c.body;
      EXPECT_EQ(fila(kId).lim_mes, c.mes) << c.body;
      EXPECT_EQ(archivo()[kId]["lim_mes"], c.mes) << c.body;
    }
  }
}

TEST_F(UsoRuta, StartUpStepPlacesTheThreeCards) {
  panelOlvidarParaPruebas();
  panelplusInicio();
  std::string page = panelPagina();
  for (const char* t : {"<h2>Conectar una IA</h2>", "<h2>Uso de API</h2>", "<h2>Apps en uso por IA</h2>"})
    EXPECT_NE(page.find(t), std::string::npos) << t;
  EXPECT_LT(page.find("Conectar una IA</h2>"), page.find("Uso de API</h2>"));
  EXPECT_LT(page.find("Uso de API</h2>"), page.find("Apps en uso por IA</h2>"));
}

}  // namespace
