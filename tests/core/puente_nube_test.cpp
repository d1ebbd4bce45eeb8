// The cloud tool loop against a fake chat-completions service on the loopback address.
#include "core/puente_nube.h"

#include <gtest/gtest.h>

#include "core/main.h"
#include "tests/core/test_util.h"
#include "tests/fakes/fake_chat.h"

namespace {

TEST(QuitarPiensa, RemovesThinkingSections) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Listo.", "Listo."},
      {"<think>plan</think>  Abrí el bloc de notas. ", "Abrí el bloc de notas."},
      {"Uno <think>a</think>dos<think>b</think> tres", "Uno dos tres"},
      {"Hecho. <think>sin cerrar", "Hecho."},
      {"<think>todo</think>", ""},
      {"fin </think> suelto", "fin </think> suelto"},
      {"\n\t <think>x</think>\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vtQuitarPiensa(c.in), c.want) << c.in;
}

struct RunnerCall {
  std::string name;
  Json args;
};

class CloudLoop : public ::testing::Test {
 protected:
  TempHome home;
  FakeChat chat;
  std::vector<RunnerCall> ran;
  std::map<std::string, ToolResult> canned;
  std::vector<std::string> permitted, registered;

  void SetUp() override {
    resetRegistryForTests();
    auto noop = [](Json&) -> Result<ToolResult> { return txt(""); };
    reg(Tool{"captura_pantalla", "Captura la pantalla.", "pantalla", schema({}), noop});
    reg(Tool{"vanto_orden", "Orden al asistente.", "sistema", schema({{"texto", pStr("orden")}}), noop});
    reg(Tool{"eco", "Repite.", "sistema", Json{{"properties", {{"texto", pStr("t")}}}, {"required", {"texto"}}}, noop});
    reg(Tool{"apagar", "Apaga.", "energia", schema({}), noop});
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
      cfg.disabled["energia"] = true;
    }
    ganchos.usoPermitir = [this](const std::string& base, const std::string& model, const std::string& key,
                               const std::string& kind) {
      permitted.push_back(base + "|" + model + "|" + key + "|" + kind);
      return ok();
    };
    ganchos.usoRegistrar = [this](const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::string& reply) { registered.push_back(reply); };
  }
  void TearDown() override {
    ganchos.usoPermitir = nullptr;
    ganchos.usoRegistrar = nullptr;
    std::unique_lock l(cfgMu);
    cfg = Config{};
    EXPECT_TRUE(chat.problems().empty()) << ::testing::PrintToString(chat.problems());
  }

  VtRunner runner() {
    return [this](const std::string& name, const Json& args) {
      ran.push_back({name, args});
      auto it = canned.find(name);
      return it == canned.end() ? txt(sArg(args, "texto", "")) : it->second;
    };
  }
  Result<std::string> run(const std::string& key = "clave-ia", int steps = 10, std::string base = "") {
    if (base.empty()) base = chat.base();
    return vtAgenteHerramientas(base, "modelo-x", key, "internet", runner(), "Eres VANTO.",
                                {Json{{"role", "user"}, {"content", "antes"}}, Json{{"role", "assistant"}, {"content", "ok"}}},
                                "abre el bloc", steps);
  }
};

TEST_F(CloudLoop, AnAnswerAtOnceIsItsTextWithoutThinking) {
  chat.pushAnswer("<think>pienso</think>  Listo, lo abrí. ");
  auto r = run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Listo, lo abrí.");
  auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& b = bodies[0];
  EXPECT_EQ(b["model"], "modelo-x");
  EXPECT_EQ(encodeJSON(b["messages"]),
            R"([{"content":"Eres VANTO.","role":"system"},{"content":"antes","role":"user"},)"
            R"({"content":"ok","role":"assistant"},{"content":"abre el bloc","role":"user"}])");
  // Every enabled tool but the assistant's own order tool, in the chat-completions layout.
  EXPECT_EQ(encodeJSON(b["tools"]),
            R"([{"function":{"description":"Captura la pantalla.","name":"captura_pantalla",)"
            R"("parameters":{"properties":{},"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"Repite.","name":"eco","parameters":{"properties":{"texto":)"
            R"({"description":"t","type":"string"}},"required":["texto"],"type":"object"}},"type":"function"}])");
  EXPECT_EQ(chat.auths(), (std::vector<std::string>{"Bearer clave-ia"}));
  EXPECT_EQ(permitted, (std::vector<std::string>{chat.base() + "|modelo-x|clave-ia|internet"}));
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_NE(registered[0].find("total_tokens"), std::string::npos);
}

TEST_F(CloudLoop, NoKeyMeansNoAuthorizationAndATrailingSlashIsDropped) {
  chat.pushAnswer("uno");
  chat.pushAnswer("dos");
  EXPECT_EQ(run("", 10, chat.base() + "/").value_or("?"), "uno");
  EXPECT_EQ(run("", 10, chat.base()).value_or("?"), "dos");
  EXPECT_EQ(chat.auths(), (std::vector<std::string>{"(ninguna)", "(ninguna)"}));
}

TEST_F(CloudLoop, ToolRoundsGrowTheConversation) {
  chat.pushCalls({
      {{"id", "c1"}, {"name", "eco"}, {"arguments", R"({"texto":"a"})"}},
      {{"id", "c2"}, {"name", "eco"}, {"arguments", {{"texto", "a"}}}},
      {{"id", "c3"}, {"name", "vanto_orden"}, {"arguments", R"({"texto":"apaga"})"}},
      {{"id", "c4"}, {"name", "eco"}, {"arguments", "esto no es json"}},
      {{"id", "c5"}, {"name", ""}, {"arguments", "{}"}},
  });
  canned["falla"] = ToolResult{{textItem("no se pudo"), textItem("segunda línea")}, true};
  chat.pushCalls({{{"id", "c6"}, {"name", "falla"}, {"arguments", 7}}});
  chat.pushAnswer("Hecho.");
  auto r = run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Hecho.");

  ASSERT_EQ(ran.size(), 4u);  // vanto_orden and the nameless call never run
  EXPECT_EQ(ran[0].args, ran[1].args);
  EXPECT_EQ(ran[0].args, (Json{{"texto", "a"}}));
  EXPECT_EQ(ran[2].args, Json::object());
  EXPECT_EQ(ran[3].name, "falla");
  EXPECT_EQ(ran[3].args, Json::object());

  auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const Json& m2 = bodies[1]["messages"];
  ASSERT_EQ(m2.size(), 10u);
  EXPECT_EQ(m2[4]["role"], "assistant");  // the model's message, its role set
  EXPECT_EQ(m2[4]["tool_calls"].size(), 5u);
  std::vector<std::pair<std::string, std::string>> tools;
  for (size_t i = 5; i < 10; ++i) tools.emplace_back(m2[i]["tool_call_id"], m2[i]["content"]);
  EXPECT_EQ(tools, (std::vector<std::pair<std::string, std::string>>{
                       {"c1", "a"},
                       {"c2", "a"},
                       {"c3", "ERROR: herramienta no disponible"},
                       {"c4", ""},
                       {"c5", "ERROR: herramienta no disponible"}}));
  for (size_t i = 5; i < 10; ++i) EXPECT_EQ(m2[i]["role"], "tool");
  const Json& m3 = bodies[2]["messages"];
  ASSERT_EQ(m3.size(), 12u);
  EXPECT_EQ(m3[11]["content"], "ERROR: no se pudo\nsegunda línea");
}

TEST_F(CloudLoop, ThreeCapturesInOneExchangeAttachTheFirstTwo) {
  int shot = 0;
  auto capture = [&shot] {
    ++shot;
    return ToolResult{{textItem("captura " + std::to_string(shot)), imageItem("QUJD" + std::to_string(shot), "image/jpeg")}, false};
  };
  chat.pushCalls({{{"id", "a"}, {"name", "captura_pantalla"}, {"arguments", "{}"}},
                  {{"id", "b"}, {"name", "captura_pantalla"}, {"arguments", "{}"}},
                  {{"id", "c"}, {"name", "captura_pantalla"}, {"arguments", "{}"}}});
  chat.pushAnswer("Veo el escritorio.");
  auto r = vtAgenteHerramientas(chat.base(), "m", "", "internet",
                                [&](const std::string&, const Json&) { return capture(); }, "s", {}, "mira", 10);
  ASSERT_TRUE(r) << r.error().msg;
  auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& m = bodies[1]["messages"];
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[3]["content"], "captura 1\n(imagen adjunta en el siguiente mensaje)");
  EXPECT_EQ(m[4]["content"], "captura 2\n(imagen adjunta en el siguiente mensaje)");
  EXPECT_EQ(m[5]["content"], "captura 3");
  EXPECT_EQ(m[6]["role"], "user");
  EXPECT_EQ(encodeJSON(m[6]["content"]),
            R"([{"text":"Esto es lo que devolvió la herramienta (captura):","type":"text"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,QUJD1"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,QUJD2"},"type":"image_url"}])");
}

TEST_F(CloudLoop, LongResultsAreCutAt6000Bytes) {
  canned["eco"] = txt(std::string(7000, 'x'));
  canned["captura_pantalla"] = ToolResult{{textItem(std::string(5990, 'y') + "ñññññññ")}, true};
  chat.pushCalls({{{"id", "1"}, {"name", "eco"}, {"arguments", "{}"}},
                  {{"id", "2"}, {"name", "captura_pantalla"}, {"arguments", "{}"}}});
  chat.pushAnswer("ok");
  ASSERT_TRUE(run());
  auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& m = bodies[1]["messages"];
  EXPECT_EQ(m[5]["content"], std::string(6000, 'x') + "…");
  // "ERROR: " counts too, and the cut never splits a character.
  EXPECT_EQ(m[6]["content"], "ERROR: " + std::string(5990, 'y') + "ñ" + "…");
}

TEST_F(CloudLoop, TheStepLimitEndsTheLoopWithoutAnEleventhRequest) {
  FakeResponse again{200, encodeJSON(Json{{"choices", {{{"message", {{"tool_calls", {{{"id", "x"}, {"function", {{"name", "eco"}, {"arguments", "{}"}}}}}}}}}}}})};
  chat.setDefault(again);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "la tarea necesitó demasiados pasos");
  EXPECT_EQ(chat.bodies().size(), 10u);
  EXPECT_EQ(permitted.size(), 10u);
  EXPECT_EQ(chat.bodies()[9]["messages"].size(), 4u + 9 * 2);
}

TEST_F(CloudLoop, FailuresEndTheLoop) {
  std::string longBody(300, 'z');
  FakeResponse hang;
  hang.hangUp = true;
  struct Case {
    FakeResponse res;
    std::string error;  // "" = any non-empty error
    bool counted;
  } cases[] = {
      {{429, "  demasiadas peticiones \n"}, "HTTP 429: demasiadas peticiones", false},
      {{500, longBody}, "HTTP 500: " + std::string(200, 'z'), false},
      {{200, "esto no es JSON"}, "respuesta vacía de la IA", true},
      {{200, R"({"choices":[]})"}, "respuesta vacía de la IA", true},
      {{200, R"({"error":"x"})"}, "respuesta vacía de la IA", true},
      {{200, R"({"choices":[{"message":{"content":)" + encodeJSON(Json(std::string(9u << 20, 'a'))) + "}}]}"},
       "respuesta vacía de la IA", true},
      {hang, "", false},
  };
  for (auto& c : cases) {
    registered.clear();
    chat.push(c.res);
    auto r = run();
    ASSERT_FALSE(r) << c.res.body.substr(0, 40);
    if (c.error.empty()) EXPECT_FALSE(r.error().msg.empty());
    else EXPECT_EQ(r.error().msg, c.error);
    EXPECT_EQ(r.error().msg.find("clave-ia"), std::string::npos);
    EXPECT_EQ(registered.size(), c.counted ? 1u : 0u) << c.res.status;
  }
}

TEST_F(CloudLoop, AUsageRefusalEndsTheLoopBeforeAnyRequest) {
  ganchos.usoPermitir = [](const std::string&, const std::string&, const std::string&, const std::string&) -> Status {
    return fail("llegaste al límite diario de Prueba (5 llamadas). Puedes subirlo en el panel, en Uso de API");
  };
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "llegaste al límite diario de Prueba (5 llamadas). Puedes subirlo en el panel, en Uso de API");
  EXPECT_TRUE(chat.bodies().empty());
}

TEST_F(CloudLoop, TheKeyIsNotSentInClearToAnOpenNetwork) {
  // Refused before any connection is made.
  auto r = run("clave-ia", 10, "http://api.vanto.invalid/v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "la clave de la IA solo se envía por https (o a un servidor de esta PC o de la red local)");
  EXPECT_TRUE(permitted.empty());
}

}  // namespace
