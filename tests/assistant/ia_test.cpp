// The brain against a scripted fake model server on loopback: model lists and their caches, the
// choice of a cloud model, the destinations, the chat client's requests, the planner's roads, the
// AI mode by voice and the models route.
#include "assistant/asistente_ia.h"
#include "assistant/vanto_texto.h"
#include "core/main_servidor.h"
#include "tests/assistant/vanto_fixture.h"
#include "tests/fakes/fake_chat.h"

namespace {

constexpr int64_t GB = 1000000000;

class IA : public VantoBase {
 protected:
  void SetUp() override {
    VantoBase::SetUp();
    vtIAReiniciarParaPruebas();
    savedT_ = vtTiemposIA;
    vtTiemposIA = VtTiemposIA{clk::Ms(2000), clk::Ms(2000), clk::Ms(3000), clk::Ms(3000), clk::Ms(5000)};
    savedReloj_ = vtRelojIA;
    vtRelojIA = [this] { return ahora_; };
  }
  void TearDown() override {
    vtTiemposIA = savedT_;
    vtRelojIA = savedReloj_;
    vtIAReiniciarParaPruebas();
    EXPECT_TRUE(srv.problems().empty()) << srv.problems().front();
    VantoBase::TearDown();
  }
  // Only the local model on the fake server (no agent road).
  void local(const std::string& model = "llama3") {
    std::string b = srv.base();
    vtUpdate([&](vantoCfg& c) {
      c.ai_enabled = true;
      c.ai_mode = "local";
      c.local_on = true;
      c.ai_base_url = b;
      c.ai_model = model;
    });
  }
  void nube(const std::string& model = "x-flash") {
    std::string b = srv.base();
    vtUpdate([&](vantoCfg& c) {
      c.ai_enabled = true;
      c.ai_mode = "internet";
      c.cloud_base_url = b;
      c.cloud_model = model;
      c.cloud_key = "sk-secreta";
    });
  }
  std::vector<std::string> herramientas() {
    std::vector<std::string> out;
    for (auto& l : llamadas()) out.push_back(l.tool);
    return out;
  }
  std::string ordenar(const std::string& t) { return vantoHandle(t, "panel").texto; }

  FakeModelos srv;
  clk::MonoTime ahora_ = clk::MonoTime(std::chrono::hours(1000));
  VtTiemposIA savedT_;
  decltype(vtRelojIA) savedReloj_;
};

// ---- model lists ----------------------------------------------------------------------------

TEST_F(IA, LocalModelListTable) {
  struct Caso {
    const char* nombre;
    std::function<void(FakeModelos&)> preparar;
    std::string base;  // "" = the server's /v1
    std::vector<std::string> ids;
    std::string error;  // expected error prefix
    int modelsPedidos;
  };
  std::vector<Caso> casos = {
      {"sizes sort known first, smallest first",
       [](FakeModelos& s) { s.setTagsList({{"grande", 5 * GB}, {"sin-tam", 0}, {"chico", 1 * GB}}); }, "",
       {"chico", "grande", "sin-tam"}, "", 0},
      {"embedding models are dropped, and an all-embed list stays empty",
       [](FakeModelos& s) {
         s.setTagsList({{"nomic-Embed-text", 1}, {"mxbai-embed", 2}});
         s.setModelsList({"no-debe"});
       },
       "", {}, "", 0},
      {"no tags route: the OpenAI list in its order",
       [](FakeModelos& s) { s.setModelsList({"b", "a"}); }, "", {"b", "a"}, "", 1},
      {"an empty tags list tries the OpenAI list",
       [](FakeModelos& s) {
         s.setTagsList({});
         s.setModelsList({"m1"});
       },
       "", {"m1"}, "", 1},
      {"both fail: the first error",
       [](FakeModelos& s) { s.setModels(FakeResponse{500, "roto"}); }, "", {}, "HTTP 404: 404 page not found", 1},
      {"an empty tags list and a failing second route: the second's error",
       [](FakeModelos& s) {
         s.setTagsList({});
         s.setModels(FakeResponse{503, "  ocupado  "});
       },
       "", {}, "HTTP 503: ocupado", 1},
      {"non-JSON tags: decoding error, then the second route",
       [](FakeModelos& s) {
         s.setTags(FakeResponse{200, "<html>", "text/html"});
         s.setModelsList({"z"});
       },
       "", {"z"}, "", 1},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    FakeModelos s;
    c.preparar(s);
    auto r = vtListarLocales(s.base(), "", true);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      std::vector<std::string> ids;
      for (auto& m : *r) ids.push_back(m.id);
      EXPECT_EQ(ids, c.ids);
    }
    EXPECT_EQ(s.count("/api/tags"), 1);
    EXPECT_EQ(s.count("/v1/models"), c.modelsPedidos);
    EXPECT_TRUE(s.problems().empty());
  }
}

TEST_F(IA, LocalRootDropsV1AndTheKeyIsABearerHeader) {
  srv.setTagsList({{"m", 1}});
  ASSERT_TRUE(vtListarLocales(srv.base() + "/", "k1", true));
  ASSERT_TRUE(vtListarLocales(" " + srv.root() + "/ ", "", true));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/tags");
  EXPECT_EQ(reqs[0].auth, "Bearer k1");
  EXPECT_EQ(reqs[1].path, "/api/tags");
  EXPECT_EQ(reqs[1].auth, "(ninguna)");
  EXPECT_EQ(vtOllamaRaiz(" http://h:1/v1/ "), "http://h:1");
  EXPECT_EQ(vtOllamaRaiz("http://h:1/api"), "http://h:1/api");
}

TEST_F(IA, ListCachesAgeOutAndForceRefreshes) {
  srv.setTagsList({{"m", 1}});
  ASSERT_TRUE(vtListarLocales(srv.base(), "", false));
  ahora_ += std::chrono::seconds(299);
  ASSERT_TRUE(vtListarLocales(srv.base(), "", false));
  EXPECT_EQ(srv.count("/api/tags"), 1);
  ASSERT_TRUE(vtListarLocales(srv.base(), "", true));  // forced: fetched and stored again
  EXPECT_EQ(srv.count("/api/tags"), 2);
  ahora_ += std::chrono::seconds(299);
  ASSERT_TRUE(vtListarLocales(srv.base(), "", false));
  EXPECT_EQ(srv.count("/api/tags"), 2);
  ahora_ += std::chrono::seconds(2);
  ASSERT_TRUE(vtListarLocales(srv.base(), "", false));
  EXPECT_EQ(srv.count("/api/tags"), 3);
  // The cache key is the base exactly as passed.
  ASSERT_TRUE(vtListarLocales(srv.base() + "/", "", false));
  EXPECT_EQ(srv.count("/api/tags"), 4);

  // An empty list is never served from the cache.
  srv.setTagsList({{"e-embed", 1}});
  ASSERT_TRUE(vtListarLocales(srv.root(), "", true));
  ASSERT_TRUE(vtListarLocales(srv.root(), "", false));
  EXPECT_EQ(srv.count("/api/tags"), 6);

  // Cloud: 1800 s, keyed by base and the key's length.
  srv.setModelsList({"x-flash"});
  ASSERT_TRUE(vtListarNube(srv.base(), "abc", false));
  ASSERT_TRUE(vtListarNube(srv.base(), "xyz", false));  // same length: the same entry
  EXPECT_EQ(srv.count("/v1/models"), 1);
  ASSERT_TRUE(vtListarNube(srv.base(), "abcd", false));
  EXPECT_EQ(srv.count("/v1/models"), 2);
  ahora_ += std::chrono::seconds(1801);
  ASSERT_TRUE(vtListarNube(srv.base(), "abc", false));
  EXPECT_EQ(srv.count("/v1/models"), 3);
}

TEST_F(IA, CloudListStripsThePrefixAndNeedsOneModel) {
  srv.setModelsList({"models/x-flash-lite", "models/", "x-pro"});
  auto r = vtListarNube(srv.base() + "/", "clave", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"x-flash-lite", "x-pro"}));
  EXPECT_EQ(srv.requests().back().auth, "Bearer clave");
  srv.setModelsList({"models/"});
  auto v = vtListarNube(srv.base(), "clave", true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().msg, "el servidor no devolvió ningún modelo");
  // Past 4 MiB nothing more is read: the cut body does not decode.
  std::string enorme = "{\"data\":[{\"id\":\"" + std::string(5u << 20, 'a') + "\"}]}";
  srv.setModels(FakeResponse{200, enorme});
  auto grande = vtListarNube(srv.base(), "clave", true);
  ASSERT_FALSE(grande);
  EXPECT_EQ(grande.error().msg, "la respuesta del servidor no es JSON válido");
  srv.setModels(FakeResponse{401, std::string(300, 'x')});
  auto e = vtListarNube(srv.base(), "clave", true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "HTTP 401: " + std::string(160, 'x'));
}

TEST_F(IA, CloudChoiceTable) {
  struct Caso {
    std::vector<std::string> ids;
    std::string elegido;
  };
  std::vector<Caso> casos = {
      {{"x-flash-lite", "x-flash-preview", "x-flash", "x-pro"}, "x-flash"},
      {{"x-flash-lite", "x-pro"}, "x-flash-lite"},
      {{"x-pro", "x-embedding"}, "x-pro"},
      {{"x-embedding", "tts-1", "whisper", "gemini-live-flash", "x-search", "veo-2"}, ""},
      {{"X-FLASH-EXP", "x-Flash-2"}, "x-Flash-2"},
      {{}, ""},
  };
  for (auto& c : casos) EXPECT_EQ(vtElegirNube(c.ids), c.elegido);
}

// ---- destinations ---------------------------------------------------------------------------

TEST_F(IA, DestinationTable) {
  srv.setTagsList({{"grande", 5 * GB}, {"chico", 1 * GB}});
  srv.setModelsList({"models/x-pro", "models/x-flash"});
  const std::string faltaClave =
      "falta la clave de tu IA con internet: ponla tú en el panel, en «IA con internet» (se guarda solo en tu PC)";
  const std::string apagado = "el modelo sin internet está apagado (se prende en el panel, en IA sin internet)";
  struct Caso {
    std::string modo;
    bool clave, localOn;
    std::vector<std::string> esperado;  // "kind/model"
    std::string error;
  };
  std::vector<Caso> casos = {
      {"auto", true, true, {"internet/x-flash", "local/chico"}, ""},
      {"auto", true, false, {"internet/x-flash"}, ""},
      {"auto", false, true, {"local/chico"}, ""},
      {"auto", false, false, {}, faltaClave},
      {"cualquiera", true, true, {"internet/x-flash", "local/chico"}, ""},
      {"internet", true, true, {"internet/x-flash"}, ""},
      {"internet", false, true, {}, faltaClave},
      {"local", true, true, {"local/chico"}, ""},
      {"local", true, false, {}, apagado},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.modo + (c.clave ? " key" : " nokey") + (c.localOn ? " local" : " nolocal"));
    vantoCfg s;
    s.ai_mode = c.modo;
    s.cloud_key = c.clave ? "k" : "";
    s.cloud_base_url = srv.base();
    s.local_on = c.localOn;
    s.ai_base_url = srv.base();
    auto r = vtDestinos(s);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    std::vector<std::string> got;
    for (auto& d : *r) got.push_back(d.Donde + "/" + d.Modelo);
    EXPECT_EQ(got, c.esperado);
  }
  // Errors of several candidates are joined; set models are used without asking the server.
  vantoCfg s;
  s.ai_mode = "auto";
  s.local_on = true;
  auto r = vtDestinos(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, faltaClave + "; no hay servidor de IA local en el panel");
  srv.clear();
  s.cloud_key = "k";
  s.cloud_model = "mio";
  s.ai_base_url = "http://127.0.0.1:9/v1";
  s.ai_model = "qwen3:4b";
  r = vtDestinos(s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Base, vtNubeBaseDefecto);
  EXPECT_EQ((*r)[0].Clave, "k");
  EXPECT_EQ((*r)[1].Modelo, "qwen3:4b");
  EXPECT_TRUE(srv.requests().empty());
  // A local server that answers nothing, and one with only embedding models.
  s.ai_model.clear();
  s.ai_mode = "local";
  r = vtDestinos(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().msg, "mi cerebro sin internet (Ollama) no responde: ")) << r.error().msg;
  srv.setTagsList({{"nomic-embed-text", 1}});
  vtIAReiniciarParaPruebas();  // the list of the table above is still cached
  s.ai_base_url = srv.base();
  r = vtDestinos(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no hay modelos instalados en Ollama");
}

// ---- the chat client ------------------------------------------------------------------------

TEST_F(IA, ChatRequestShape) {
  Json msgs = Json::array({Json{{"role", "system"}, {"content", "S"}}, Json{{"role", "user"}, {"content", "hola"}}});
  srv.pushAnswer("<think>a ver</think> Hola <think>otra</think>jefe ");
  auto r = vtChatIA(srv.base() + "/", "qwen3:4b", "k", "local", true, msgs, 350);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Hola jefe");
  srv.pushAnswer("<think>sin cerrar");
  r = vtChatIA(srv.base(), "Qwen3", "", "internet", true, msgs, 200);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  Json ya = msgs;
  ya[1]["content"] = "/no_think hola";
  srv.pushAnswer("ok");
  ASSERT_TRUE(vtChatIA(srv.base(), "qwen3", "", "local", false, ya, 250));
  srv.pushAnswer("ok");
  ASSERT_TRUE(vtChatIA(srv.base(), "llama3", "", "local", false, msgs, 300));

  auto c = srv.chats();
  ASSERT_EQ(c.size(), 4u);
  // qwen3: a copy with "/no_think " once before the last text; the caller's list unchanged.
  EXPECT_EQ(c[0].body["messages"][1], (Json{{"role", "user"}, {"content", "/no_think hola"}}));
  EXPECT_EQ(msgs[1]["content"], "hola");
  EXPECT_EQ(c[0].body["messages"][0]["content"], "S");
  EXPECT_EQ(c[0].body["model"], "qwen3:4b");
  EXPECT_EQ(c[0].body["max_tokens"], 350);
  EXPECT_EQ(c[0].auth, "Bearer k");
  EXPECT_EQ(c[1].auth, "(ninguna)");
  EXPECT_EQ(c[2].body["messages"][1]["content"], "/no_think hola");
  EXPECT_EQ(c[3].body["messages"][1]["content"], "hola");
  // response_format only for a local request in JSON mode.
  EXPECT_EQ(c[0].body["response_format"], (Json{{"type", "json_object"}}));
  for (int i : {1, 2, 3}) EXPECT_FALSE(c[i].body.contains("response_format")) << i;
}

TEST_F(IA, ChatErrors) {
  Json msgs = Json::array({Json{{"role", "user"}, {"content", "hola"}}});
  std::string enes;
  for (int i = 0; i < 150; ++i) enes += "ñ";  // 300 bytes: the cut must not split a letter
  struct Caso {
    FakeResponse res;
    std::string error;
  };
  std::vector<Caso> casos = {
      {FakeResponse{429, "  " + enes + "  "}, "HTTP 429: " + enes.substr(0, 200)},
      {FakeResponse{500, "{\"error\":\"interno\"}"}, "HTTP 500: {\"error\":\"interno\"}"},
      {FakeResponse{200, "esto no es JSON", "text/plain"}, "respuesta vacía del servidor de IA"},
      {FakeResponse{200, "{\"choices\":[]}"}, "respuesta vacía del servidor de IA"},
  };
  for (auto& c : casos) {
    srv.push(c.res);
    auto r = vtChatIA(srv.base(), "m", "", "local", false, msgs, 200);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }
  // A slow answer past the whole-request time-out.
  vtTiemposIA.chatLocal = clk::Ms(300);
  srv.push(FakeModelos::answer("tarde", 2000));
  auto t0 = std::chrono::steady_clock::now();
  auto r = vtChatIA(srv.base(), "m", "", "local", false, msgs, 200);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // A key never goes over plain http off this PC or the LAN: nothing is sent.
  auto k = vtChatIA("http://example.com/v1", "m", "k", "internet", false, msgs, 200);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().msg,
            "la clave de la IA solo se envía por https (o a un servidor de esta PC o de la red local)");
  auto g = vtListarNube("http://example.com/v1", "k", true);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().msg, k.error().msg);
}

// ---- prompts --------------------------------------------------------------------------------

TEST_F(IA, PersonaAndDate) {
  vantoCfg s;
  s.trato = "  patrón ";
  std::string p = vtPersona("internet", s);
  EXPECT_TRUE(startsWith(p, "Eres Vanto, el asistente personal de tu usuario en su computadora con Windows, al "
                            "estilo de Jarvis. Le hablas de tú y a veces le dices «patrón». Hablas español"));
  EXPECT_NE(p.find("máximo dos frases cortas, sin listas"), std::string::npos);
  EXPECT_NE(p.find("cuarentena de VANTO"), std::string::npos);
  EXPECT_TRUE(endsWith(p, "y desde sus memorias. Ahora es jueves 31 de diciembre de 2026, 00:05."));
  std::string l = vtPersona("local", vantoCfg{});
  EXPECT_NE(l.find("le dices «jefe»"), std::string::npos);
  EXPECT_TRUE(endsWith(l, "00:05. Ahora trabajas SIN internet: si te pide noticias, clima o datos de hoy que no "
                          "sabes, díselo y ofrécele buscarlo en Google."));
  reloj_ = utc(2027, 3, 7, 9, 4);
  EXPECT_EQ(vtFechaHora(), "domingo 7 de marzo de 2027, 09:04");
}

TEST_F(IA, CatalogueOnlyShowsItsToolsInRegistryOrder) {
  reg(Tool{"boveda", "guarda secretos", "sistema", schema(Json::object()), [](Json&) -> Result<ToolResult> {
             return txt("x");
           }});
  regFake("listar_carpeta");
  std::string largo;
  for (int i = 0; i < 60; ++i) largo += "é";  // 120 bytes
  reg(Tool{"ejecutar_comando", largo, "sistema", schema(Json::object()), [](Json&) -> Result<ToolResult> {
             return txt("x");
           }});
  std::string c = vtAICatalog();
  EXPECT_EQ(c.find("boveda"), std::string::npos);
  EXPECT_EQ(c.find("- energia: doble de prueba Args: {\"accion\": \"apagar|reiniciar|suspender|hibernar|bloquear|"
                   "cerrar_sesion|apagar_pantalla|cancelar\"}\n"),
            0u);
  EXPECT_NE(c.find("- buscar_archivos: doble de prueba Args: {\"carpeta\": \"C:\\\\Users\\\\Tuvel\", \"patron\": "
                   "\"*texto*\", \"limite\": 20}\n"),
            std::string::npos);
  EXPECT_NE(c.find("- ejecutar_comando: " + largo.substr(0, 110) + " Args:"), std::string::npos);
  // Registration order: energia was registered first in the fixture, listar_carpeta late.
  EXPECT_LT(c.find("- abrir:"), c.find("- listar_carpeta:"));
}

// ---- the planner ----------------------------------------------------------------------------

TEST_F(IA, PlanWithThinkBlockRunsItsStepAndSpeaksTheAnswer) {
  local();
  vtAddHist("10:00:00", "panel", "hola", "Hola, jefe.", "");
  vtAddHist("10:00:01", "panel", "  ", "sin usuario", "");
  srv.pushAnswer(
      "<think>Quiere el bloc</think>{\"pasos\":[{\"herramienta\":\"abrir\",\"args\":{\"objetivo\":\"el bloc de "
      "notas\"}}],\"respuesta\":\"Listo, ya tienes el bloc de notas abierto.\"}");
  EXPECT_EQ(ordenar("ponme algo para escribir notas"), "Listo, ya tienes el bloc de notas abierto.");
  auto l = llamadas();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].tool, "abrir");
  EXPECT_EQ(l[0].args, (Json{{"objetivo", "notepad"}}));  // the program table's target
  EXPECT_EQ(l[0].origen, "vanto panel");
  auto c = srv.chats();
  ASSERT_EQ(c.size(), 1u);
  Json m = c[0].body["messages"];
  ASSERT_EQ(m.size(), 4u);  // system, the memory (one line with its reply), the order
  std::string sys = m[0]["content"];
  EXPECT_TRUE(startsWith(sys, vtPersona("local", vtSettings()) + "\n\nPuedes usar estas HERRAMIENTAS de la PC:\n- "));
  EXPECT_NE(sys.find("\nResponde SOLO con un JSON válido, sin texto extra ni marcas de código, así:\n{\"pasos\":"),
            std::string::npos);
  EXPECT_NE(sys.find("Reglas: máximo 5 pasos en orden; si solo platica o pregunta algo general, "), std::string::npos);
  EXPECT_NE(sys.find("https://www.youtube.com/results?search_query=texto"), std::string::npos);
  EXPECT_TRUE(endsWith(sys, "NUNCA contestes \"te diré en un momento\": usa la herramienta y el dato real se lo digo "
                            "yo."));
  EXPECT_EQ(m[1], (Json{{"role", "user"}, {"content", "hola"}}));
  EXPECT_EQ(m[2], (Json{{"role", "assistant"}, {"content", "Hola, jefe."}}));
  EXPECT_EQ(m[3], (Json{{"role", "user"}, {"content", "ponme algo para escribir notas"}}));
  EXPECT_EQ(c[0].body["max_tokens"], 350);
  EXPECT_EQ(c[0].body["response_format"], (Json{{"type", "json_object"}}));
  bool pensó = false;
  for (auto& e : logSnapshot())
    if (e.origen == "vanto ia" && startsWith(e.accion, "pensó con local (llama3) en ")) pensó = true;
  EXPECT_TRUE(pensó);
}

TEST_F(IA, PlanScenarios) {
  regFake("listar_carpeta");
  reg(Tool{"boveda", "guarda secretos", "sistema", schema(Json::object()), [](Json&) -> Result<ToolResult> {
             return txt("secreto");
           }});
  struct Caso {
    const char* nombre;
    std::vector<FakeResponse> guion;
    std::string respuesta;
    std::vector<std::string> herramientas;
    size_t pedidos;
  };
  auto paso = [](const std::string& h, Json a = Json::object()) { return Json{{"herramienta", h}, {"args", a}}; };
  auto plan = [](Json pasos, const std::string& r) {
    return FakeModelos::answer(encodeJSON(Json{{"pasos", pasos}, {"respuesta", r}}));
  };
  std::vector<Caso> casos = {
      {"a code fence around the plan",
       {FakeModelos::answer("```json\n{\"pasos\":[{\"herramienta\":\"volumen\",\"args\":{\"accion\":\"subir\"}}],"
                            "\"respuesta\":\"Subí el volumen.\"}\n```")},
       "Subí el volumen.", {"volumen"}, 1},
      {"seven steps run the first five; vanto_orden is skipped and the rest still run",
       {plan(Json::array({paso("hablar"), paso("vanto_orden"), paso("notificar"), paso(""), paso("volumen"),
                          paso("abrir"), paso("energia")}),
             "Hecho.")},
       "Hecho.", {"hablar", "notificar", "volumen"}, 1},
      {"a failing step stops the plan",
       {plan(Json::array({paso("leer_archivo", {{"ruta", "x"}}), paso("hablar")}), "nunca")},
       "Lo intenté pero falló: no existe la ruta", {"leer_archivo"}, 1},
      {"a deferred answer becomes info_sistema and a second request",
       {plan(Json::array(), "Déjame revisar tu equipo"), FakeModelos::answer("Tienes 16 GB de RAM.")},
       "Tienes 16 GB de RAM.", {"info_sistema"}, 2},
      {"a read-only step feeds the second request; its failure keeps the plan's answer",
       {plan(Json::array({paso("listar_carpeta", {{"ruta", "Descargas"}})}), "Ahí están tus descargas."),
        FakeResponse{500, "caído"}},
       "Ahí están tus descargas.", {"listar_carpeta"}, 2},
      {"steps without an answer: Listo and the form of address",
       {plan(Json::array({paso("volumen")}), "")}, "Listo, jefe.", {"volumen"}, 1},
      {"a tool outside the catalogue is never run",
       {plan(Json::array({paso("hablar"), paso("boveda"), paso("volumen")}), "ok")},
       "Lo intenté pero falló: esa herramienta no la uso desde un plan (boveda)", {"hablar"}, 1},
      {"a plain reply loses its quotes and backticks",
       {FakeModelos::answer("  \"`Claro que sí, jefe.`\"  ")}, "Claro que sí, jefe.", {}, 1},
      {"braces that are not JSON stay a plain reply",
       {FakeModelos::answer("La fórmula es {x + 1}")}, "La fórmula es {x + 1}", {}, 1},
      {"a broken plan is not read out as JSON",
       {FakeModelos::answer("{\"pasos\": [{\"herramienta\": \"abrir\", \"args\": \"notepad\"}], \"respuesta\": \"x\"}")},
       "Ahorita no puedo pensar eso: la IA devolvió un plan que no se pudo leer.", {}, 1},
      {"a failing server: the reply names the error",
       {FakeResponse{500, "sin memoria"}}, "Ahorita no puedo pensar eso: HTTP 500: sin memoria.", {}, 1},
      {"an empty plan and no answer: the interpreter's own reply",
       {plan(Json::array(), "")}, "Eso no lo tengo en la lista.", {}, 1},
  };
  respuestas_["info_sistema"] = "{\"ram_gb\": 16}";
  respuestas_["listar_carpeta"] = "foto.jpg\nnotas.txt";
  falla_["leer_archivo"] = "no existe la ruta";
  local();
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    limpiar();
    srv.clear();
    for (auto& g : c.guion) srv.push(g);
    EXPECT_EQ(ordenar("hazme el favor xyz"), c.respuesta);
    EXPECT_EQ(herramientas(), c.herramientas);
    auto ch = srv.chats();
    ASSERT_EQ(ch.size(), c.pedidos);
    if (c.pedidos == 2) {
      // The second request: no memory, JSON mode off, 200 tokens, the collected lines.
      Json m = ch[1].body["messages"];
      ASSERT_EQ(m.size(), 2u);
      EXPECT_TRUE(endsWith(m[0]["content"].get<std::string>(),
                           " Da la respuesta final en UNA o dos frases cortas, con el dato concreto que pidió. Sin JSON."));
      std::string tool = c.herramientas.front();
      EXPECT_EQ(m[1]["content"], "Lo que pidió: hazme el favor xyz\nResultados reales de la PC:\n" + tool + ": " +
                                     respuestas_[tool]);
      EXPECT_EQ(ch[1].body["max_tokens"], 200);
      EXPECT_FALSE(ch[1].body.contains("response_format"));
    }
  }
}

TEST_F(IA, CloudAgentFirstThenThePlan) {
  nube();
  // The agent asks for a catalogue tool and a tool it may not run, then answers.
  srv.pushCalls({Json{{"id", "c1"}, {"name", "volumen"}, {"arguments", "{\"accion\":\"subir\"}"}},
                 Json{{"id", "c2"}, {"name", "boveda"}, {"arguments", Json::object()}}});
  srv.pushAnswer("<think>x</think> Ya subí el volumen. ");
  reg(Tool{"boveda", "guarda secretos", "sistema", schema(Json::object()), [](Json&) -> Result<ToolResult> {
             return txt("secreto");
           }});
  EXPECT_EQ(ordenar("sube tantito el sonido porfa"), "Ya subí el volumen.");
  EXPECT_EQ(herramientas(), (std::vector<std::string>{"volumen"}));
  auto c = srv.chats();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].auth, "Bearer sk-secreta");
  std::string sys = c[0].body["messages"][0]["content"];
  EXPECT_TRUE(endsWith(sys, "\n\nTienes las herramientas de la PC como funciones: úsalas cuando hagan falta (puedes "
                            "encadenar varias, ver la pantalla y corregir). Al terminar contesta en una o dos frases "
                            "cortas lo que hiciste o el dato que pidió; eso se dice en voz alta."));
  Json tm = c[1].body["messages"];
  EXPECT_EQ(tm[tm.size() - 1]["content"], "ERROR: herramienta no disponible");
  auto log = logSnapshot();
  bool hizo = false;
  for (auto& e : log) {
    if (e.origen == "vanto ia" && startsWith(e.accion, "hizo la tarea con funciones (x-flash) en ")) hizo = true;
    EXPECT_EQ(e.accion.find("sk-secreta"), std::string::npos);
    EXPECT_EQ(e.res.find("sk-secreta"), std::string::npos);
  }
  EXPECT_TRUE(hizo);

  // The agent fails: logged, and the plan goes to the same server without response_format.
  limpiar();
  srv.clear();
  srv.push(FakeResponse{429, "{\"error\":\"cuota\"}"});
  srv.pushAnswer("{\"pasos\":[],\"respuesta\":\"Son las doce.\"}");
  EXPECT_EQ(ordenar("qué onda con la hora allá"), "Son las doce.");
  c = srv.chats();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].body.contains("tools"));
  EXPECT_FALSE(c[1].body.contains("tools"));
  EXPECT_FALSE(c[1].body.contains("response_format"));
  EXPECT_EQ(c[1].body["max_tokens"], 350);
  bool cayo = false;
  for (auto& e : logSnapshot())
    if (e.accion == "el modo con funciones falló; uso el plan normal" && e.res == "HTTP 429: {\"error\":\"cuota\"}")
      cayo = true;
  EXPECT_TRUE(cayo);
}

TEST_F(IA, FallbackWithoutAUsableBrain) {
  // AI off: the interpreter's own reply, and nothing is asked.
  vtUpdate([](vantoCfg& c) { c.ai_enabled = false; });
  EXPECT_EQ(ordenar("hazme el favor xyz"), "Eso no lo tengo en la lista.");
  vtUpdate([](vantoCfg& c) {
    c.ai_enabled = true;
    c.ai_mode = "auto";
  });
  EXPECT_EQ(ordenar("hazme el favor xyz"),
            "Ahorita no puedo pensar eso: falta la clave de tu IA con internet: ponla tú en el panel, en «IA con "
            "internet» (se guarda solo en tu PC).");
  vtUpdate([](vantoCfg& c) { c.ai_mode = "local"; });
  EXPECT_EQ(ordenar("hazme el favor xyz"),
            "Ahorita no puedo pensar eso: el modelo sin internet está apagado (se prende en el panel, en IA sin "
            "internet).");
  EXPECT_TRUE(srv.requests().empty());
  // Both destinations fail: the last error; auto tries internet (agent, then plan) and then local.
  std::string b = srv.base();
  vtUpdate([&](vantoCfg& c) {
    c.ai_mode = "auto";
    c.local_on = true;
    c.ai_base_url = b;
    c.ai_model = "llama3";
    c.cloud_base_url = b;
    c.cloud_model = "x-flash";
    c.cloud_key = "k";
  });
  srv.push(FakeResponse{500, "a"});
  srv.push(FakeResponse{500, "b"});
  srv.push(FakeResponse{502, "c"});
  EXPECT_EQ(ordenar("hazme el favor xyz"), "Ahorita no puedo pensar eso: HTTP 502: c.");
  auto c = srv.chats();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].body["model"], "llama3");
  EXPECT_EQ(c[2].body["response_format"], (Json{{"type", "json_object"}}));
}

// ---- mode by voice, helpers ------------------------------------------------------------------

TEST_F(IA, ModeOrders) {
  struct Caso {
    std::string orden;
    std::string respuesta;
    std::string modo;  // the mode afterwards
  };
  std::vector<Caso> casos = {
      {"en que modo estas", "Estoy en modo automático. Todavía no tengo la clave de internet, así que pienso sin "
                            "internet.", "auto"},
      {"trabaja sin internet", "Listo, ahora trabajo en modo sin internet.", "local"},
      {"estas con internet", "Estoy en modo sin internet.", "local"},
      {"usa internet", "Listo, ahora trabajo en modo con internet. Para pensar con internet ponme la clave en el "
                       "panel; mientras, sigo sin internet.", "internet"},
      {"pon el modo automatico", "Listo, ahora trabajo en modo automático. Para pensar con internet ponme la clave "
                                 "en el panel; mientras, sigo sin internet.", "auto"},
  };
  for (auto& c : casos) {
    auto m = vtOrdenModo(c.orden, true);
    EXPECT_TRUE(m.manejada) << c.orden;
    EXPECT_EQ(m.respuesta, c.respuesta);
    EXPECT_EQ(vtSettings().ai_mode, c.modo);
  }
  vtUpdate([](vantoCfg& c) { c.cloud_key = "k"; });
  EXPECT_EQ(vtOrdenModo("modo internet", true).respuesta, "Listo, ahora trabajo en modo con internet.");
  EXPECT_EQ(vtOrdenModo("en que modo trabajas", true).respuesta, "Estoy en modo con internet.");
  // An order from outside may ask but never change the mode.
  EXPECT_EQ(vtOrdenModo("modo local", false).respuesta, vtSoloDueno);
  EXPECT_EQ(vtSettings().ai_mode, "internet");
  EXPECT_FALSE(vtOrdenModo("abre chrome", true).manejada);
  // Through the interpreter, before the families.
  EXPECT_EQ(ordenar("Vanto, modo local por favor"), "Listo, ahora trabajo en modo sin internet.");
}

TEST_F(IA, DurationsAndShortErrors) {
  std::vector<std::pair<int64_t, std::string>> d = {{0, "0s"},       {40, "0s"},        {650, "700ms"},
                                                    {999, "1s"},     {2340, "2.3s"},    {60000, "1m0s"},
                                                    {65170, "1m5.2s"}, {3723400, "1h2m3.4s"}};
  for (auto& [ms, s] : d) EXPECT_EQ(vtDuracion(clk::Ms(ms)), s) << ms;
  EXPECT_EQ(vtErrCorto(nullptr), "algo falló");
  std::string enes;
  for (int i = 0; i < 80; ++i) enes += "ñ";
  Error e{"x" + enes};
  EXPECT_EQ(vtErrCorto(&e), "x" + enes.substr(0, 138));  // 139 bytes: never half a letter
  EXPECT_TRUE(vtRespuestaDiferida("Permíteme, ENSEGUIDA TE digo"));
  EXPECT_FALSE(vtRespuestaDiferida("Tienes 16 GB."));
}

TEST_F(IA, StepAdjustment) {
  vantoCfg s = vtSettings();
  s.programs["hoja"] = vtProg{"excel.exe", "EXCEL"};
  struct Caso {
    vtAIStep in;
    Json out;
  };
  std::vector<Caso> casos = {
      {{"abrir", {{"objetivo", "La Hoja"}}}, {{"objetivo", "excel.exe"}}},
      {{"abrir", {{"objetivo", "youtube"}}}, {{"objetivo", vtSitio("youtube")->url}}},
      {{"abrir", {{"objetivo", "C:\\x.txt"}}}, {{"objetivo", "C:\\x.txt"}}},
      {{"abrir", {{"objetivo", 3}}}, {{"objetivo", 3}}},
      {{"cerrar_app", {{"nombre", "la hoja"}}}, {{"nombre", "EXCEL"}}},
      {{"cerrar_app", {{"nombre", "youtube"}}}, {{"nombre", "youtube"}}},
      {{"hablar", {{"texto", "hoja"}}}, {{"texto", "hoja"}}},
  };
  for (auto& c : casos) {
    vtAjustarPaso(c.in, s);
    EXPECT_EQ(c.in.args, c.out);
  }
}

// ---- the route ------------------------------------------------------------------------------

TEST_F(IA, ModelsRoute) {
  vtIAInicio();
  auto pedir = [](const std::string& target, const std::string& method = "GET") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.remoteAddr = "127.0.0.1:5000";
    r.headers = {{"Host", "127.0.0.1:8765"}, {"X-Panel-Token", panelToken}};
    HttpReply w;
    serveRequest(mux(), r, w);
    return w;
  };
  auto json = [](const HttpReply& w) { return parseJSON(w.body).value_or(Json()); };

  auto w = pedir("/panel/vanto/modelos?cual=nube");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json(w), (Json{{"ok", false}, {"error", "primero guarda la clave de la IA con internet"}}));
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");

  std::string b = srv.base();
  vtUpdate([&](vantoCfg& c) {
    c.cloud_key = "k";
    c.cloud_base_url = b;
    c.ai_base_url = b;
  });
  srv.setModelsList({"models/x-pro", "models/x-flash"});
  w = pedir("/panel/vanto/modelos?cual=nube", "POST");
  EXPECT_EQ(json(w), (Json{{"ok", true}, {"modelos", {"x-pro", "x-flash"}}, {"sugerido", "x-flash"}}));
  EXPECT_EQ(w.body.find("\"k\""), std::string::npos);
  srv.setModels(FakeResponse{403, "clave mala"});
  w = pedir("/panel/vanto/modelos?cual=nube");
  EXPECT_EQ(json(w), (Json{{"ok", false}, {"error", "HTTP 403: clave mala"}}));

  // Local: forced fetches; an empty list is null; failures name the server.
  srv.setTagsList({{"grande", 5 * GB}, {"chico", 1 * GB}});
  w = pedir("/panel/vanto/modelos");
  EXPECT_EQ(json(w), (Json{{"ok", true}, {"modelos", {"chico", "grande"}}, {"sugerido", "chico"}}));
  pedir("/panel/vanto/modelos?cual=local");
  EXPECT_EQ(srv.count("/api/tags"), 2);
  srv.setTagsList({{"solo-embed", 1}});
  w = pedir("/panel/vanto/modelos");
  EXPECT_EQ(w.body, "{\"modelos\":null,\"ok\":true,\"sugerido\":\"\"}\n");
  srv.setTags(FakeResponse{500, "no"});
  srv.setModels(FakeResponse{500, "no"});
  w = pedir("/panel/vanto/modelos");
  EXPECT_EQ(json(w), (Json{{"ok", false}, {"error", "el servidor local no responde: HTTP 500: no"}}));
  // Behind the panel guard.
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = "/panel/vanto/modelos";
  r.remoteAddr = "127.0.0.1:5000";
  r.headers = {{"Host", "127.0.0.1:8765"}};
  HttpReply f;
  serveRequest(mux(), r, f);
  EXPECT_EQ(f.status, 403);
}

}  // namespace
